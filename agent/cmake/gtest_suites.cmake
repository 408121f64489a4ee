# One ctest entry per GoogleTest suite of a test program, found after each build of the program by listing
# its tests (agent/cmake/list_gtest_suites.cmake). A process per suite instead of per test: under the
# sanitizers a test process's start-up and its leak scan at exit cost more than most tests do.
#
# qx_add_gtest_suites(<program> [TIMEOUT <seconds>] [ONE_PER_TEST <suite>...] [PROPERTIES <name> <value>...])
#   TIMEOUT is the time of one test (300 s unless given); a suite of n tests gets TIMEOUT + (n - 1) times a
#   tenth of it, so that a hung test still ends its suite's entry in bounded time. The suites named in
#   ONE_PER_TEST keep an entry per test ("Suite.Test"), each with TIMEOUT. PROPERTIES are set on every
#   entry of the program.
set(QX_LIST_GTEST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/list_gtest_suites.cmake")

function(qx_add_gtest_suites program)
  cmake_parse_arguments(arg "" "TIMEOUT" "ONE_PER_TEST;PROPERTIES" ${ARGN})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  set(folder "${CMAKE_CURRENT_BINARY_DIR}")
  set(settings "${folder}/${program}_suite_settings.cmake")
  set(entries "${folder}/${program}_suites.cmake")
  set(include_file "${folder}/${program}_suites_include.cmake")
  # The settings go through a file, so that lists and quoted values need no escaping on a command line; their
  # digest is on the command line, so that a change of them alone lists the suites again.
  set(text "set(test_timeout ${arg_TIMEOUT})\nset(working_directory [==[${folder}]==])\n")
  string(APPEND text "set(one_per_test_suites [==[${arg_ONE_PER_TEST}]==])\n")
  string(APPEND text "set(entry_properties [==[${arg_PROPERTIES}]==])\n")
  file(WRITE "${settings}" "${text}")
  string(MD5 digest "${text}")
  add_custom_command(TARGET ${program} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" "-Dprogram=$<TARGET_FILE:${program}>" "-Dsettings=${settings}"
            "-Dentries=${entries}" "-Dsettings_digest=${digest}" -P "${QX_LIST_GTEST_SUITES_SCRIPT}"
    BYPRODUCTS "${entries}"
    COMMENT "Listing the test suites of ${program}"
    VERBATIM)
  # Read by ctest: an entry that fails names a program never built, rather than its tests going unseen.
  file(WRITE "${include_file}"
    "if(EXISTS [==[${entries}]==])\n"
    "  include([==[${entries}]==])\n"
    "else()\n"
    "  add_test(${program}_NOT_BUILT ${program}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
