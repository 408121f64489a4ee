// The serial numbers of server certificates that the agent refuses whatever their chain says: certificates
// of the management server that were withdrawn. The list is fixed into the agent; nothing replaces it at
// run time.
//
// Form: 32 hexadecimal digits in lower case, the first byte non-zero, because the serial text that a
// certificate is compared by (BN_bn2hex) drops leading zero bytes: an entry beginning with "00" could never
// match. The comparison ignores letter case.
#pragma once

#include <array>
#include <string_view>

namespace cert_revoke {

inline constexpr std::array<std::string_view, 2> kRevokedServerSerials = {
    "fad7fc1d916f96e28fc4c8eb2f72fae5",
    "c58ef4a65cc870aef88789e640f9ae26",
};

}  // namespace cert_revoke
