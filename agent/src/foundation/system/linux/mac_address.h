// The hardware address of the network interface that carries a given local IPv4 address; the server
// connection reports it after connecting.
//
// Threads: any thread.
// Errors:  nothing raises; every failure gives the empty text.
#pragma once

#include <string>

namespace qxagent {

// "aa:bb:cc:dd:ee:ff" (lower case, the order the interface reports) of the first interface whose IPv4
// address, in dotted decimal, equals `local_ip`; "" when none does (an IPv6 address never does).
std::string GetMacAddress(const std::string& local_ip);

}  // namespace qxagent
