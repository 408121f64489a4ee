// The outside programs that the test helpers start, by their absolute paths: a test never depends on the
// PATH of whoever runs it.
#pragma once

namespace qxtest {

inline constexpr const char* kPython = "/usr/bin/python3";
inline constexpr const char* kOpenssl = "/usr/bin/openssl";

}  // namespace qxtest
