# File lists for a source tree whose path may hold any character a folder name can (`c++`,
# `a+b`, `[draft]`, a checkout under `…/src/app/`): a glob reads `*`, `?` and `[` in the path
# as wildcards, and a regular expression over absolute paths reads the whole path, so the
# lists glob under the escaped path and match only paths relative to their tree.

# `path` with its glob wildcards matched literally (each as a bracket of one), into `out`.
function(tarnwick_glob_escape out path)
  string(REGEX REPLACE "([][*?])" "[\\1]" escaped "${path}")
  set(${out} "${escaped}" PARENT_SCOPE)
endfunction()

# tarnwick_glob(<out> ROOT <folder> PATTERNS <pattern>... [RECURSE] [EXCLUDE <regex>...])
# The files under ROOT that match a pattern (relative to ROOT), as absolute paths, in order,
# less those whose path relative to ROOT matches an EXCLUDE expression (e.g. "^app/"). In a
# project the list is read again when the build starts, so a new file is picked up.
function(tarnwick_glob out)
  cmake_parse_arguments(PARSE_ARGV 1 arg "RECURSE" "ROOT" "PATTERNS;EXCLUDE")
  if(NOT arg_ROOT OR NOT arg_PATTERNS OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tarnwick_glob(<out> ROOT <folder> PATTERNS <pattern>... [RECURSE] [EXCLUDE <regex>...])")
  endif()
  tarnwick_glob_escape(root "${arg_ROOT}")
  list(TRANSFORM arg_PATTERNS PREPEND "${root}/")
  if(arg_RECURSE)
    set(mode GLOB_RECURSE)
  else()
    set(mode GLOB)
  endif()
  # A script (cmake -P) has no build to read the list again.
  if(CMAKE_SCRIPT_MODE_FILE)
    set(depends)
  else()
    set(depends CONFIGURE_DEPENDS)
  endif()
  file(${mode} files ${depends} LIST_DIRECTORIES false RELATIVE "${arg_ROOT}" ${arg_PATTERNS})
  foreach(expression IN LISTS arg_EXCLUDE)
    list(FILTER files EXCLUDE REGEX "${expression}")
  endforeach()
  list(TRANSFORM files PREPEND "${arg_ROOT}/")
  set(${out} ${files} PARENT_SCOPE)
endfunction()
