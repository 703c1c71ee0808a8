# The tests of the Windows build, included by tests/CMakeLists.txt when
# cross-building with cmake/mingw-w64-x86_64.cmake. ctest starts them under
# Wine (CMAKE_CROSSCOMPILING_EMULATOR), each program as one test, since every
# start of a Windows program under Wine costs far more than a test case.
# scripts/test-windows.sh runs them with the local endpoint (built for Linux)
# running natively on 127.0.0.1, and checks the built agent as a whole.
find_package(GTest REQUIRED)

# Paths handed to the programs: Wine's drive Z: is the root of this machine.
set(WINDOWS_TEST_DEFINITIONS
  ZOLVANE_TEST_HELPER_DIR="Z:${CMAKE_CURRENT_BINARY_DIR}"
  ZOLVANE_BINARY="Z:$<TARGET_FILE:zolvane_panel>"
  ZOLVANE_SOURCE_DIR="Z:${PROJECT_SOURCE_DIR}")

set(WINDOWS_TEST_SUPPORT
  ${CMAKE_CURRENT_SOURCE_DIR}/support/test_support_common.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/test_support_windows.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/curl_environment.cpp)

# The unit tests that hold nothing of POSIX, run as they are on Linux, and
# the Windows rules. Left out, each for what it needs that Windows has not:
#   os_test, config_test, storage_test, logging_test,
#   history_readers_test, history_readers_hostile_test  POSIX modes,
#       symbolic links, FIFOs, descriptors (windows_rules_test has the
#       Windows counterparts)
#   storage_process_test, logging_test, agent_run_test, interrupt_test
#       helper processes started with posix_spawn and signalled with kill
#   uploader_test, upload_visits_test, registration_window_test
#       the local endpoint started as a child process (a Linux program)
#   browser_discovery_test, browser_history_pass_test, clean_reads_test,
#   visit_test  HOME, TMPDIR and TZ set with setenv and
#       Linux's browser locations
#   tray_test  the GTK module's PNG checks (zlib) and /proc/self/exe
#   state_power_cut_test  its model of a power cut leaves the cut write's
#       handle open and then shortens the file, which Windows refuses while
#       a handle that does not share writing is open
set(WINDOWS_UNIT_SOURCES
  app/background_loop_test app/cli_test state/json_text_test history/pii_test state/storage_modify_test
  base/text_test upload/track_urls_text_test history/redaction_promise_test)
list(TRANSFORM WINDOWS_UNIT_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/unit/)
list(TRANSFORM WINDOWS_UNIT_SOURCES APPEND .cpp)
add_executable(unit_tests ${WINDOWS_UNIT_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/windows/windows_rules_test.cpp
  ${WINDOWS_TEST_SUPPORT})
target_include_directories(unit_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(unit_tests PRIVATE zolvane_core GTest::gtest GTest::gmock GTest::gtest_main)
target_compile_definitions(unit_tests PRIVATE ${WINDOWS_TEST_DEFINITIONS})
add_test(NAME unit_tests COMMAND unit_tests)
set_tests_properties(unit_tests PROPERTIES LABELS unit TIMEOUT 900)

# The built zolvane_panel.exe run as a whole process.
add_executable(e2e_tests ${CMAKE_CURRENT_SOURCE_DIR}/windows/windows_e2e_test.cpp ${WINDOWS_TEST_SUPPORT})
target_include_directories(e2e_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(e2e_tests PRIVATE zolvane_core GTest::gtest GTest::gmock GTest::gtest_main)
target_compile_definitions(e2e_tests PRIVATE ${WINDOWS_TEST_DEFINITIONS})
add_dependencies(e2e_tests zolvane_panel)
add_test(NAME e2e_tests COMMAND e2e_tests)
set_tests_properties(e2e_tests PROPERTIES LABELS e2e TIMEOUT 900)

# The tray module (zolvane_ui_tray_win32.dll), loaded by the agent's loader
# and driven as the shell drives it. Wine draws windows, pop-up menus and
# its notification area only with a display, so the program runs under a
# private X server (tests/gui/run-gui-test.sh: Xvfb, xauth, mcookie,
# xdpyinfo, dbus-run-session), on a desktop of its own. It has its own main:
# the program is also the handler it registers for the openers' cases.
find_program(WINDOWS_TRAY_XVFB Xvfb)
find_program(WINDOWS_TRAY_XAUTH xauth)
find_program(WINDOWS_TRAY_MCOOKIE mcookie)
find_program(WINDOWS_TRAY_XDPYINFO xdpyinfo)
find_program(WINDOWS_TRAY_DBUS_RUN_SESSION dbus-run-session)
if(ZOLVANE_WINE AND WINDOWS_TRAY_XVFB AND WINDOWS_TRAY_XAUTH AND WINDOWS_TRAY_MCOOKIE AND WINDOWS_TRAY_XDPYINFO
   AND WINDOWS_TRAY_DBUS_RUN_SESSION)
  add_executable(tray_win32_test ${CMAKE_CURRENT_SOURCE_DIR}/windows/tray_win32_test.cpp ${WINDOWS_TEST_SUPPORT})
  target_include_directories(tray_win32_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(tray_win32_test PRIVATE zolvane_core GTest::gtest GTest::gmock user32 shell32 advapi32)
  target_compile_definitions(tray_win32_test PRIVATE ${WINDOWS_TEST_DEFINITIONS})
  add_dependencies(tray_win32_test zolvane_ui_tray_win32)
  add_test(NAME tray_win32_test
    COMMAND ${PROJECT_SOURCE_DIR}/tests/gui/run-gui-test.sh ${ZOLVANE_WINE} $<TARGET_FILE:tray_win32_test>)
  set_tests_properties(tray_win32_test PROPERTIES LABELS gui TIMEOUT 900)
else()
  # Registered all the same, as a test that reports itself skipped (77),
  # and fails under CI=true, where everything it needs is installed.
  message(STATUS "Wine, Xvfb, xauth, mcookie, xdpyinfo or dbus-run-session not found: tray_win32_test is skipped")
  add_test(NAME tray_win32_test
    COMMAND ${PROJECT_SOURCE_DIR}/tests/skip-test.sh tray_win32_test
            "Wine, Xvfb, xauth, mcookie, xdpyinfo or dbus-run-session")
  set_tests_properties(tray_win32_test PROPERTIES LABELS gui)
endif()
set_tests_properties(tray_win32_test PROPERTIES SKIP_RETURN_CODE 77)

# What a shortcut starts, for the installer's test in scripts/test-windows.sh.
add_executable(shortcut_target ${CMAKE_CURRENT_SOURCE_DIR}/windows/shortcut_target.cpp)
target_link_options(shortcut_target PRIVATE -municode)
target_link_libraries(shortcut_target PRIVATE ole32 uuid shell32)
