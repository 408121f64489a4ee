# Run after each build of a test program (cmake -P, from qx_add_gtest_suites in gtest_suites.cmake): lists
# the program's tests and writes the ctest entries of its suites to `entries`.
#   program   the test program
#   settings  the file of test_timeout, working_directory, one_per_test_suites and entry_properties
#   entries   the file written, read by ctest
cmake_minimum_required(VERSION 3.25)
include("${settings}")
list(JOIN entry_properties " " entry_properties)

execute_process(COMMAND "${program}" --gtest_list_tests
  WORKING_DIRECTORY "${working_directory}"
  TIMEOUT 120
  RESULT_VARIABLE result
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  file(REMOVE "${entries}")
  message(FATAL_ERROR "${program} --gtest_list_tests failed (${result}):\n${listing}${errors}")
endif()

# The listing: a suite's line ("Suite." or "Prefix/Suite.", then perhaps "  # TypeParam = ..."), then a line
# per test, indented by two spaces ("  Test" or "  Test/0", then perhaps "  # GetParam() = ...").
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(tests_of_${suite})
  elseif(line MATCHES "^  ([^ ]+)" AND NOT suite STREQUAL "")
    set(test "${CMAKE_MATCH_1}")
    # A DISABLED_ test or suite is left out, as ctest would not run it; a suite of them gets no entry.
    if(NOT test MATCHES "^DISABLED_" AND NOT suite MATCHES "(^|/)DISABLED_")
      list(APPEND tests_of_${suite} "${test}")
    endif()
  endif()
endforeach()

# A suite's entry is skipped only when every one of its tests was: no test passed, and nothing but the
# skipped tests' lines follows the count of them (a failure or a leak report would).
set(all_skipped
    "\\\\[  PASSED  \\\\] 0 tests\\\\.[\\r\\n]+\\\\[  SKIPPED \\\\] [0-9]+ tests?, listed below:[\\r\\n]+(\\\\[  SKIPPED \\\\] [^\\r\\n]*[\\r\\n]+)*$")
set(text "# Written by ${CMAKE_CURRENT_LIST_FILE} from the test listing of ${program}.\n")
foreach(suite IN LISTS suites)
  list(LENGTH tests_of_${suite} count)
  if(count EQUAL 0)
    continue()
  endif()
  if(suite IN_LIST one_per_test_suites)
    foreach(test IN LISTS tests_of_${suite})
      string(APPEND text "add_test([==[${suite}.${test}]==] [==[${program}]==] [==[--gtest_filter=${suite}.${test}]==])\n")
      string(APPEND text "set_tests_properties([==[${suite}.${test}]==] PROPERTIES TIMEOUT ${test_timeout}"
                         " SKIP_REGULAR_EXPRESSION \"\\\\[  SKIPPED \\\\]\"")
      string(APPEND text " WORKING_DIRECTORY [==[${working_directory}]==] ${entry_properties})\n")
    endforeach()
  else()
    math(EXPR timeout "${test_timeout} + (${count} - 1) * ${test_timeout} / 10")
    string(APPEND text "add_test([==[${suite}]==] [==[${program}]==] [==[--gtest_filter=${suite}.*]==])\n")
    string(APPEND text "set_tests_properties([==[${suite}]==] PROPERTIES TIMEOUT ${timeout}"
                       " SKIP_REGULAR_EXPRESSION \"${all_skipped}\"")
    string(APPEND text " WORKING_DIRECTORY [==[${working_directory}]==] ${entry_properties})\n")
  endif()
endforeach()
# Written beside and renamed, so that ctest never reads half a file.
file(WRITE "${entries}.new" "${text}")
file(RENAME "${entries}.new" "${entries}")
