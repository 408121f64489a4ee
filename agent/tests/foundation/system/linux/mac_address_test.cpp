/*
 * Checks GetMacAddress, which takes an IP address as text and gives the hardware address of the
 * interface that carries it, or empty text when there is none. Fixed inputs cover the misses and
 * loopback. The last test takes its cases from the running machine and compares each address the
 * ip program lists with what sysfs holds for the same interface.
 */
#include "foundation/system/linux/mac_address.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/shell_command.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

TEST(MacAddressTest, AddressesThatNoInterfaceCarriesGiveNothing) {
  for (const char* address : {"", "192.0.2.254.1", "203.0.113.77", "::1", "not an address", "127.0.0.01"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(GetMacAddress(address), "");
  }
}

TEST(MacAddressTest, LoopbackHasAnAllZeroHardwareAddress) {
  EXPECT_EQ(GetMacAddress("127.0.0.1"), "00:00:00:00:00:00");
}

TEST(MacAddressTest, EveryInterfaceWithAnIpv4AddressGivesTheAddressTheKernelShows) {
  if (!qxtest::HasProgram("ip")) {
    GTEST_SKIP() << "the ip program is not installed";
  }
  // One line per address: "2: eth0    inet 192.0.2.2/24 ...".
  const auto listing = qxtest::RunShell("ip -4 -o addr show");
  ASSERT_EQ(listing.exit_code, 0);
  std::istringstream lines(listing.output);
  int checked = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, name, family, address;
    fields >> index >> name >> family >> address;
    address = address.substr(0, address.find('/'));
    const auto mac_file = std::filesystem::path("/sys/class/net") / name / "address";
    if (name.find('@') != std::string::npos || !std::filesystem::exists(mac_file)) {
      continue;
    }
    std::string expected = qxtest::ReadFile(mac_file);
    expected = expected.substr(0, expected.find('\n'));
    // Six pairs of hex digits and five colons make 17 characters.
    if (expected.size() != 17) {
      continue;  // not an Ethernet-style address
    }
    SCOPED_TRACE(name + " " + address);
    EXPECT_EQ(GetMacAddress(address), expected);
    ++checked;
  }
  // Fails when every line was skipped, as the loop would then have compared nothing.
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace qxagent
