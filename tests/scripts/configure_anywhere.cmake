# Configures a copy of the tree from under FOLDER (a name holding regular-expression or glob
# characters, or a path that looks like one of the tree's own folders) and holds what the
# build files take from the path: the library is found whole and compiled in the same
# per-folder batches as in the reference build (a build of the tree from where it is); then the
# layer check and one batch build.
#
#   cmake -DSOURCE=<tree> -DREFERENCE=<a build of it> -DWORK=<scratch> -DFOLDER=<name>
#         -DGENERATOR=<generator> [-DMAKE_PROGRAM=…] -DC_COMPILER=… -DCXX_COMPILER=…
#         -P configure_anywhere.cmake
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/SourceGlob.cmake")

foreach(input IN ITEMS SOURCE REFERENCE WORK FOLDER GENERATOR C_COMPILER CXX_COMPILER)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "configure_anywhere.cmake needs -D${input}=")
  endif()
endforeach()

# The library's batches of a build of `root` in `build`: one line a batch, its name and its
# files relative to `root`, in order. Fails on a batch that mixes folders. The batches are those
# the build compiles now (a build tree keeps the batch files of folders since gone).
function(library_batches out root build)
  file(READ "${build}/compile_commands.json" commands)
  string(JSON count LENGTH "${commands}")
  set(unity_dir "${build}/CMakeFiles/tarnwick_lib.dir/Unity/")
  string(LENGTH "${unity_dir}" unity_length)
  set(units)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON file GET "${commands}" ${i} file)
    string(SUBSTRING "${file}" 0 ${unity_length} head)
    if(head STREQUAL unity_dir)
      list(APPEND units "${file}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES units)
  list(SORT units)
  if(NOT units)
    message(FATAL_ERROR "${build} compiles the library in no batches")
  endif()
  string(LENGTH "${root}/" prefix_length)
  set(lines)
  foreach(unit IN LISTS units)
    get_filename_component(batch "${unit}" NAME)
    file(STRINGS "${unit}" includes REGEX "^#include \"")
    set(files)
    set(folders)
    foreach(line IN LISTS includes)
      string(LENGTH "${line}" length)
      math(EXPR path_length "${length} - 11")
      string(SUBSTRING "${line}" 10 ${path_length} path)
      string(SUBSTRING "${path}" 0 ${prefix_length} head)
      if(NOT head STREQUAL "${root}/")
        message(FATAL_ERROR "${batch} includes ${path}, outside ${root}")
      endif()
      string(SUBSTRING "${path}" ${prefix_length} -1 file)
      get_filename_component(folder "${file}" DIRECTORY)
      list(APPEND files "${file}")
      list(APPEND folders "${folder}")
    endforeach()
    list(REMOVE_DUPLICATES folders)
    list(LENGTH folders count)
    if(NOT count EQUAL 1)
      message(FATAL_ERROR "${batch} holds files of ${count} folders: ${files}")
    endif()
    list(JOIN files " " files)
    list(APPEND lines "${batch}: ${files}")
  endforeach()
  list(JOIN lines "\n" text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} under ${FOLDER} failed (${status}):\n${output}")
  endif()
endfunction()

set(tree "${WORK}/${FOLDER}/tarnwick")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${tree}")
file(COPY "${SOURCE}/CMakeLists.txt" "${SOURCE}/cmake" "${SOURCE}/src" "${SOURCE}/tools"
  "${SOURCE}/tests" "${SOURCE}/bench" "${SOURCE}/scripts" "${SOURCE}/docs" DESTINATION "${tree}")
# The layer check holds the map's names of the interface's files too.
file(COPY "${SOURCE}/ui/src" DESTINATION "${tree}/ui")

set(options -G "${GENERATOR}" -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0)
if(MAKE_PROGRAM)
  list(APPEND options -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
run("Configuring" "${CMAKE_COMMAND}" -S "${tree}" -B "${tree}/build" ${options})

file(STRINGS "${REFERENCE}/CMakeCache.txt" reference_source REGEX "^CMAKE_HOME_DIRECTORY:")
string(REGEX REPLACE "^[^=]*=" "" reference_source "${reference_source}")
library_batches(expected "${reference_source}" "${REFERENCE}")
library_batches(found "${tree}" "${tree}/build")
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "Under ${FOLDER} the library's batches are\n${found}\n"
                      "where the reference build has\n${expected}")
endif()

# What runs or compiles from the tree's path: the layer check and one batch of the library.
set(targets tarnwick_check_layers)
if(GENERATOR STREQUAL "Ninja")
  string(REGEX MATCH "^[^:]+" first "${found}")
  list(APPEND targets "CMakeFiles/tarnwick_lib.dir/Unity/${first}.o")
endif()
run("Building" "${CMAKE_COMMAND}" --build "${tree}/build" --target ${targets})
file(REMOVE_RECURSE "${WORK}")
