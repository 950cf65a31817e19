# The desktop shell on GTK 3 + WebKitGTK 4.1, linked into the `tarnwick` app only.
#
# - `tarnwick-embed-assets` (a build-time tool) compiles ui/dist into the program: every file
#   Brotli-compressed into one blob, a table of paths, and the SHA-256 hashes of the script files
#   that the page's security policy lists.
# - `tarnwick_gtk` holds src/shell/gtk/ and the generated asset table.
# - The desktop test (label `desktop`) runs the real program under Xvfb and a private D-Bus
#   session and drives it through WebKitWebDriver.

pkg_check_modules(TARNWICK_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 libbrotlidec)
pkg_check_modules(TARNWICK_BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)

add_executable(tarnwick-embed-assets ${CMAKE_SOURCE_DIR}/src/shell/gtk/embed/embed_assets.cpp)
target_compile_options(tarnwick-embed-assets PRIVATE ${TARNWICK_WARNINGS})
target_link_libraries(tarnwick-embed-assets PRIVATE PkgConfig::TARNWICK_BROTLIENC PkgConfig::OPENSSL)

set(TARNWICK_UI_DIST "${CMAKE_SOURCE_DIR}/ui/dist" CACHE PATH "The interface build to embed")
tarnwick_glob(TARNWICK_UI_DIST_FILES ROOT "${TARNWICK_UI_DIST}" PATTERNS * RECURSE)
if(NOT EXISTS "${TARNWICK_UI_DIST}/index.html")
  message(WARNING "No interface build in ${TARNWICK_UI_DIST} (run `npm run build` in ui/); "
                  "the app will show a placeholder page")
endif()
set(TARNWICK_EMBED_CPP "${TARNWICK_GENERATED_DIR}/embedded_assets.cpp")
set(TARNWICK_EMBED_BIN "${TARNWICK_GENERATED_DIR}/embedded_assets.bin")
add_custom_command(
  OUTPUT "${TARNWICK_EMBED_CPP}" "${TARNWICK_EMBED_BIN}"
  COMMAND tarnwick-embed-assets "${TARNWICK_UI_DIST}" "${TARNWICK_EMBED_CPP}" "${TARNWICK_EMBED_BIN}"
  DEPENDS tarnwick-embed-assets ${TARNWICK_UI_DIST_FILES}
  COMMENT "Embedding the interface build"
  VERBATIM)
set_source_files_properties("${TARNWICK_EMBED_CPP}" PROPERTIES OBJECT_DEPENDS "${TARNWICK_EMBED_BIN}")

tarnwick_glob(TARNWICK_GTK_SOURCES ROOT ${CMAKE_SOURCE_DIR}/src/shell/gtk PATTERNS *.cpp)
add_library(tarnwick_gtk STATIC ${TARNWICK_GTK_SOURCES} "${TARNWICK_EMBED_CPP}")
target_compile_options(tarnwick_gtk PRIVATE ${TARNWICK_WARNINGS})
target_link_libraries(tarnwick_gtk PUBLIC tarnwick_lib PkgConfig::TARNWICK_GTK)
target_link_libraries(tarnwick PRIVATE tarnwick_gtk)

if(TARNWICK_BUILD_TESTS)
  find_program(TARNWICK_XVFB_RUN xvfb-run)
  find_program(TARNWICK_DBUS_RUN_SESSION dbus-run-session)
  find_program(TARNWICK_WEBDRIVER WebKitWebDriver)
  tarnwick_glob(TARNWICK_DESKTOP_TEST_SOURCES ROOT ${CMAKE_SOURCE_DIR}/tests/desktop PATTERNS *.cpp)
  if(TARNWICK_DESKTOP_TEST_SOURCES)
    find_package(GTest REQUIRED)
    pkg_check_modules(TARNWICK_DESKTOP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
    add_executable(tarnwick_desktop_tests ${TARNWICK_DESKTOP_TEST_SOURCES})
    tarnwick_test_code(tarnwick_desktop_tests)
    # The fixture and the file manager stand-in use their file's helpers outside its namespace.
    set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/desktop/desktop_fixture.cpp
      ${CMAKE_SOURCE_DIR}/tests/desktop/file_manager_stand_in.cpp
      TARGET_DIRECTORY tarnwick_desktop_tests PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    # The test support library brings the fake update service that the channel check downloads from.
    target_link_libraries(tarnwick_desktop_tests PRIVATE tarnwick_test_support GTest::gtest GTest::gtest_main
      nlohmann_json::nlohmann_json PkgConfig::TARNWICK_DESKTOP_HTTPLIB Threads::Threads)
    target_compile_definitions(tarnwick_desktop_tests PRIVATE
      TARNWICK_APP_BIN="$<TARGET_FILE:tarnwick>"
      TARNWICK_DESKTOP_OUT_DIR="${CMAKE_BINARY_DIR}/desktop"
      TARNWICK_WEBDRIVER_BIN="${TARNWICK_WEBDRIVER}")
    add_dependencies(tarnwick_desktop_tests tarnwick)
    if(TARNWICK_XVFB_RUN AND TARNWICK_DBUS_RUN_SESSION AND TARNWICK_WEBDRIVER)
      # One display and one session bus per suite, one suite at a time: a program that a
      # suite leaves behind cannot take the next suite's launch (single instance) or its
      # driver's port.
      # Room for a suite's cases and, should some fail, their waits for what must happen
      # (180 s each, times the scale).
      tarnwick_scaled_timeout(desktop_timeout 900)
      foreach(suite IN ITEMS Desktop DesktopSettings DesktopShell TaskCenterDesktop BurnInDesktop
                           WorkspacesDesktop CausesDesktop)
        if(suite STREQUAL "Desktop")
          set(test_name desktop)
        else()
          set(test_name "desktop-${suite}")
        endif()
        add_test(NAME ${test_name}
          COMMAND "${TARNWICK_XVFB_RUN}" -a -s "-screen 0 1600x1000x24"
                  "${TARNWICK_DBUS_RUN_SESSION}" -- $<TARGET_FILE:tarnwick_desktop_tests>
                  "--gtest_filter=${suite}.*")
        # A machine with no timings yet (a fresh clone in CI) starts tests in order of cost: the
        # longest first, so that none of them is the run's tail. These run one at a time.
        set_tests_properties(${test_name} PROPERTIES LABELS desktop TIMEOUT ${desktop_timeout} COST 3000
          RESOURCE_GROUPS browsers:1 RESOURCE_LOCK desktop-window ENVIRONMENT "NO_AT_BRIDGE=1;GTK_A11Y=none")
      endforeach()
    endif()
  endif()
endif()

# The interface's own unit tests (vitest), where its packages are installed.
if(TARNWICK_BUILD_TESTS)
  find_program(TARNWICK_NPM npm)
  if(TARNWICK_NPM AND EXISTS "${CMAKE_SOURCE_DIR}/ui/node_modules")
    add_test(NAME ui-unit COMMAND "${CMAKE_SOURCE_DIR}/scripts/ui-unit"
             WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}/ui")
    # Room for the one repeat scripts/ui-unit may make.
    tarnwick_scaled_timeout(ui_unit_timeout 600)
    set_tests_properties(ui-unit PROPERTIES LABELS ui TIMEOUT ${ui_unit_timeout} COST 1500
      RESOURCE_GROUPS browsers:1)
    # On a loaded machine (a scale above 1) vitest gets a worker for every `scale` cores rather
    # than one for each, so that its main process, which takes every worker's reports, is less
    # often starved past the minute a worker waits for it (see scripts/ui-unit).
    if(TARNWICK_TEST_TIME_SCALE MATCHES "^[1-9][0-9]*$" AND TARNWICK_TEST_TIME_SCALE GREATER 1)
      # The cores this process may use (a run may be held to some of them).
      execute_process(COMMAND nproc OUTPUT_VARIABLE ui_unit_cores OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE ui_unit_nproc)
      if(NOT ui_unit_nproc EQUAL 0 OR NOT ui_unit_cores MATCHES "^[1-9][0-9]*$")
        cmake_host_system_information(RESULT ui_unit_cores QUERY NUMBER_OF_LOGICAL_CORES)
      endif()
      math(EXPR ui_unit_workers "${ui_unit_cores} / ${TARNWICK_TEST_TIME_SCALE}")
      if(ui_unit_workers LESS 1)
        set(ui_unit_workers 1)
      endif()
      set_tests_properties(ui-unit PROPERTIES ENVIRONMENT
        "VITEST_MIN_FORKS=1;VITEST_MAX_FORKS=${ui_unit_workers};VITEST_MIN_THREADS=1;VITEST_MAX_THREADS=${ui_unit_workers}")
    endif()
  endif()

  # The page tests: the built page (ui/dist, as embedded) and the component gallery, served from
  # 127.0.0.1 under the policy the app sends, in Debian's chromium through playwright-core.
  add_executable(tarnwick-ui-policy ${CMAKE_SOURCE_DIR}/tests/ui/write_policy.cpp)
  target_compile_options(tarnwick-ui-policy PRIVATE ${TARNWICK_WARNINGS})
  target_link_libraries(tarnwick-ui-policy PRIVATE tarnwick_lib)
  set(TARNWICK_UI_PAGES "${CMAKE_BINARY_DIR}/ui-pages")
  add_custom_command(
    OUTPUT "${TARNWICK_UI_PAGES}/policy.txt"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${TARNWICK_UI_PAGES}"
    COMMAND tarnwick-ui-policy "${TARNWICK_UI_PAGES}/policy.txt"
    DEPENDS tarnwick-ui-policy
    COMMENT "Writing the page policy for the page tests"
    VERBATIM)
  add_custom_target(tarnwick_ui_policy ALL DEPENDS "${TARNWICK_UI_PAGES}/policy.txt")

  find_program(TARNWICK_NODE node)
  find_program(TARNWICK_CHROMIUM chromium)
  tarnwick_glob(TARNWICK_UI_PAGE_TESTS ROOT ${CMAKE_SOURCE_DIR}/tests/ui PATTERNS *.test.mjs)
  if(TARNWICK_NPM AND TARNWICK_NODE AND TARNWICK_CHROMIUM AND TARNWICK_UI_PAGE_TESTS
     AND EXISTS "${CMAKE_SOURCE_DIR}/ui/node_modules")
    add_test(NAME ui-pages-gallery
             COMMAND "${TARNWICK_NPM}" exec --no -- vite build --mode gallery
                     --outDir "${TARNWICK_UI_PAGES}/gallery" --logLevel error
             WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}/ui")
    tarnwick_scaled_timeout(gallery_timeout 300)
    set_tests_properties(ui-pages-gallery PROPERTIES LABELS ui TIMEOUT ${gallery_timeout} COST 2000
      FIXTURES_SETUP ui-pages)
    # One entry per page-test file, so the files run side by side and each has its own limit.
    tarnwick_scaled_timeout(page_timeout 900)
    foreach(page_test IN LISTS TARNWICK_UI_PAGE_TESTS)
      get_filename_component(page_test_name "${page_test}" NAME_WE)
      add_test(NAME ui-pages-${page_test_name}
               COMMAND "${TARNWICK_NODE}" --test --test-concurrency=1 "${page_test}"
               WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}/tests/ui")
      # Their limits are for hangs: beside the other suites, in CI's first minutes, a file takes
      # half again as long as at a quiet end of the run (burn_in: 141 s there, 212 s at the start).
      # Each file drives a browser of several processes. scripts/test bounds how many such
      # suites run at once through the "browsers" resource; a test needing two CTest slots
      # would instead wait until every one-slot test had run, and be the run's tail.
      set_tests_properties(ui-pages-${page_test_name} PROPERTIES LABELS ui TIMEOUT ${page_timeout}
        COST 1500 RESOURCE_GROUPS browsers:1 FIXTURES_REQUIRED ui-pages
        ENVIRONMENT "TARNWICK_UI_ROOT=${CMAKE_SOURCE_DIR}/ui;TARNWICK_UI_DIST=${TARNWICK_UI_DIST};TARNWICK_UI_GALLERY=${TARNWICK_UI_PAGES}/gallery;TARNWICK_UI_POLICY=${TARNWICK_UI_PAGES}/policy.txt;TARNWICK_CHROMIUM=${TARNWICK_CHROMIUM};TARNWICK_HEADLESS=$<TARGET_FILE:tarnwick-headless>")
    endforeach()
  endif()
endif()
