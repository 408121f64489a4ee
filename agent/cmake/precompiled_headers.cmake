# Precompiled headers: the C++ library, fmt and (for the tests) GoogleTest and GoogleMock are parsed once
# per build tree instead of once per source file, which is most of the compile time of the small sources.
#
# Only headers from outside the project go into a PCH: an agent header in it would let every library see
# that header whether or not it links its library (scripts/check_includes.sh could not see it either).
# Boost.Asio and nlohmann-json stay out: two sources include Asio and one nlohmann-json, and a header in a
# PCH is loaded by every source that uses it.
#
# Each PCH is built once, in a target of its own, and reused by every library (or test program) of the
# tree. g++ falls back to the plain headers for a source whose flags do not fit the PCH, and clang takes a
# macro defined on the command line but not in the PCH, so each carrier target has exactly the macros all
# of its users share (fmt's; for the tests also GoogleTest's).
option(QX_PRECOMPILED_HEADERS "Precompile the C++ library, fmt, GoogleTest and GoogleMock headers" ON)

set(QX_PCH_LIBRARY_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdlib> <cstring> <exception> <filesystem>
  <functional> <future> <map> <memory> <mutex> <optional> <set> <stdexcept> <string> <string_view>
  <system_error> <thread> <utility> <vector>
  <fmt/format.h>)
set(QX_PCH_TEST_HEADERS ${QX_PCH_LIBRARY_HEADERS} <fstream> <sstream> <gtest/gtest.h> <gmock/gmock.h>)

# The carrier of a PCH: an object library of one empty source that links only <links>.
function(qx_pch_carrier carrier headers links)
  if(TARGET ${carrier})
    return()
  endif()
  set(anchor "${CMAKE_BINARY_DIR}/${carrier}.cpp")
  if(NOT EXISTS "${anchor}")
    file(WRITE "${anchor}" "// The source of the target that builds the precompiled header its users share.\n")
  endif()
  add_library(${carrier} OBJECT "${anchor}")
  target_link_libraries(${carrier} PRIVATE ${links})
  target_precompile_headers(${carrier} PRIVATE ${headers})
endfunction()

# qx_precompile_library(<target>): <target>, which links qx_foundation (and through it fmt), uses the
# libraries' PCH.
function(qx_precompile_library target)
  if(NOT QX_PRECOMPILED_HEADERS)
    return()
  endif()
  qx_pch_carrier(qx_pch_library "${QX_PCH_LIBRARY_HEADERS}" fmt::fmt)
  target_precompile_headers(${target} REUSE_FROM qx_pch_library)
endfunction()

# qx_precompile_test(<target>): <target>, which links GoogleTest, GoogleMock and fmt, uses the tests' PCH.
function(qx_precompile_test target)
  if(NOT QX_PRECOMPILED_HEADERS)
    return()
  endif()
  qx_pch_carrier(qx_pch_test "${QX_PCH_TEST_HEADERS}" "fmt::fmt;GTest::gtest;GTest::gmock")
  target_precompile_headers(${target} REUSE_FROM qx_pch_test)
endfunction()
