// The tests of this folder run in a program that enters a private network and mount namespace of its own
// before any test runs: only a loopback interface (up, with 127.0.0.0/8 and ::1), and a hosts file that
// gives "localhost" the addresses 127.0.0.1, 127.0.0.2 and ::1. Nothing of it reaches the machine.
#pragma once

#include <string>

namespace qxtest {

// Empty when the program runs in its private namespaces; otherwise why it could not enter them (the tests
// then skip with that text).
const std::string& PrivateNetworkRefusal();

}  // namespace qxtest
