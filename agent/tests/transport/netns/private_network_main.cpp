// The main of the private-network test program: enters the namespaces, then runs the tests as every test
// program does.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "foundation/system/process_start.h"
#include "support/temp_dir.h"
#include "transport/netns/private_network.h"

namespace qxtest {
namespace {

std::string& Refusal() {
  static std::string refusal = "the private network was not set up";
  return refusal;
}

std::string Failed(const std::string& step) {
  return step + ": " + std::strerror(errno);
}

std::string BringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return Failed("socket");
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string refusal;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    refusal = Failed("SIOCGIFFLAGS lo");
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
      refusal = Failed("SIOCSIFFLAGS lo");
    }
  }
  ::close(fd);
  return refusal;
}

// Empty on success. Must run before any thread starts: a process with threads cannot leave the mount
// namespace that they share.
std::string EnterPrivateNetwork(const std::filesystem::path& hosts_file) {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    return Failed("unshare(CLONE_NEWNET | CLONE_NEWNS)");
  }
  // Without this the bind mount below would travel back to the machine's own mount namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Failed("making / private");
  }
  if (::mount(hosts_file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    return Failed("bind-mounting " + hosts_file.string() + " over /etc/hosts");
  }
  return BringLoopbackUp();
}

}  // namespace

const std::string& PrivateNetworkRefusal() {
  return Refusal();
}

}  // namespace qxtest

int main(int argc, char** argv) {
  qxagent::PrepareProcessStart();
  const qxtest::TempDir folder;
  const std::filesystem::path hosts =
      folder.Write("hosts", "127.0.0.1 localhost\n127.0.0.2 localhost\n::1 localhost\n");
  qxtest::Refusal() = qxtest::EnterPrivateNetwork(hosts);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
