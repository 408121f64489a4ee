# Precompiled headers for the test programs: the C++ library, fmt, GoogleTest and GoogleMock parsed once per
# build tree. Off by default: with g++ 12, sanitizers and -g the test PCH is about 120 MiB, and loading it
# costs each test source about as much system time as it saves in parsing (most of a test source's time
# goes to instantiating and generating GoogleTest's templates, which a PCH does not share). Under clang 14
# with AddressSanitizer it costs more than it saves too: the foundation and batch test batches took 312 s of
# CPU with it, 277 s without.
#
# Only headers from outside the project go into the PCH: an agent header in it would let every program see
# that header whether or not it links its library. The PCH is built once, in a target of its own, and
# reused by every test program; g++ refuses (-Winvalid-pch, an error here) a PCH whose macros do not fit a
# user's, so the carrier has exactly the macros all its users share (GoogleTest's).
option(QX_PRECOMPILED_HEADERS "Precompile the C++ library, fmt, GoogleTest and GoogleMock headers of the tests" OFF)

set(QX_PCH_TEST_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdlib> <cstring> <exception> <filesystem>
  <fstream> <functional> <future> <map> <memory> <mutex> <optional> <set> <sstream> <stdexcept> <string>
  <string_view> <system_error> <thread> <utility> <vector>
  <fmt/format.h> <gtest/gtest.h> <gmock/gmock.h>)

# qx_precompile_test(<target>): <target>, which links GoogleTest, GoogleMock and fmt, uses the tests' PCH.
function(qx_precompile_test target)
  if(NOT QX_PRECOMPILED_HEADERS)
    return()
  endif()
  if(NOT TARGET qx_pch_test)
    set(anchor "${CMAKE_BINARY_DIR}/qx_pch_test.cpp")
    if(NOT EXISTS "${anchor}")
      file(WRITE "${anchor}" "// The source of the target that builds the tests' precompiled header.\n")
    endif()
    add_library(qx_pch_test OBJECT "${anchor}")
    target_link_libraries(qx_pch_test PRIVATE GTest::gtest GTest::gmock)
    target_precompile_headers(qx_pch_test PRIVATE ${QX_PCH_TEST_HEADERS})
  endif()
  target_precompile_headers(${target} REUSE_FROM qx_pch_test)
endfunction()
