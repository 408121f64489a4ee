# Unity builds of the agent's libraries: the sources of a library compiled in batches of eight, one
# compiler run per batch. A source of a library spends most of its compile time generating the same inline
# and template code as its neighbours (the logger, Json, std::function, the containers); in a batch that
# code is generated once. Under AddressSanitizer this takes a library's compile time to about 40 %.
#
# A batch is one translation unit, so two sources of a library with the same name in an anonymous
# namespace cannot share one: such a source goes into QX_UNITY_SKIP (in agent/src/CMakeLists.txt) or one
# of the names changes. The naming check compiles each library as one batch, so outside QX_UNITY_SKIP no
# two sources of a library may share such a name, whatever the batch size. The release tree builds without batches, so each source there still compiles with
# only the headers it includes itself.
option(QX_UNITY_BUILD "Compile each library's sources in batches (unity build)" ON)
set(QX_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch of a unity build")

# qx_unity_build(<target> <folder> <source>...): batches for the library <target> of <folder> (relative to
# agent/src), leaving out the sources that QX_UNITY_SKIP names.
function(qx_unity_build target folder)
  if(NOT QX_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QX_UNITY_BATCH_SIZE})
  foreach(source IN LISTS ARGN)
    if("${folder}/${source}" IN_LIST QX_UNITY_SKIP)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# The test programs in batches too, six sources to a batch. A test source spends most of its compile time
# generating the same GoogleTest, GoogleMock, C++ library and Json code as its neighbours, so a batch takes
# about half the compiler time of its sources alone (six queue tests under AddressSanitizer: 30 s of CPU
# against 62 s). A batch's compiler memory follows its biggest source more than its size: about 0.8 GB under
# AddressSanitizer at six or eight. Eight saves little more (each batch costs a fixed 6 to 8 s), and six
# keeps enough batches for two cores to share and the rebuild after a change to one test short. CMake
# batches in source order, so the sources of one folder stay together. No two sources of a test program
# or of a test support library give one name two meanings, so any grouping of them compiles: the naming
# presets (CMakePresets.json) put every source of a target in one batch (batch size 0) and
# scripts/check_naming.sh fails on a batch that does not parse, so a clash is found there first. A source
# that must stay alone goes into QX_UNITY_TEST_SKIP (in agent/tests/CMakeLists.txt) with the reason.
set(QX_UNITY_TEST_BATCH_SIZE 6 CACHE STRING "Test sources per batch of a unity build")

# qx_unity_build_tests(<target>): batches for the test program <target>, leaving out the sources that
# QX_UNITY_TEST_SKIP names (relative to agent/tests).
function(qx_unity_build_tests target)
  if(NOT QX_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QX_UNITY_TEST_BATCH_SIZE})
  get_target_property(sources ${target} SOURCES)
  get_target_property(folder ${target} SOURCE_DIR)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${folder}" OUTPUT_VARIABLE absolute)
    file(RELATIVE_PATH relative "${folder}" "${absolute}")
    if(relative IN_LIST QX_UNITY_TEST_SKIP)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
