/*
 * Finds a network interface by its IPv4 address and formats its hardware address. The list from
 * getifaddrs supplies only names; for each one a short-lived datagram socket asks the kernel for
 * the address and, if that matches, for the hardware address. Empty text stands for both a
 * mismatch and a failure, so the walk simply goes on to the next entry.
 */
#include "foundation/system/linux/mac_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <memory>

namespace qxagent {
namespace {

struct InterfaceListFree {
  void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

struct SocketCloser {
  explicit SocketCloser(int descriptor) : fd(descriptor) {}
  ~SocketCloser() {
    // A failed socket() leaves -1 here, which must not reach close.
    if (fd >= 0) {
      ::close(fd);
    }
  }
  SocketCloser(const SocketCloser&) = delete;
  SocketCloser& operator=(const SocketCloser&) = delete;
  const int fd;
};

// The MAC text of the named interface when its IPv4 address is `local_ip`; "" otherwise.
std::string MacOfInterfaceWithAddress(const char* name, const std::string& local_ip) {
  const SocketCloser socket_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket_fd.fd < 0) {
    return std::string();
  }
  ifreq request{};
  // The zeroed request and the limit of IFNAMSIZ - 1 keep the name terminated.
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(socket_fd.fd, SIOCGIFADDR, &request) != 0) {
    return std::string();
  }
  sockaddr_in address{};
  std::memcpy(&address, &request.ifr_addr, sizeof(address));
  // inet_ntop rather than inet_ntoa: the latter writes to one buffer shared by all threads.
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)) == nullptr || local_ip != text) {
    return std::string();
  }
  // This reply overwrites the address, which shares a union with it; the name lies outside and
  // still selects the interface.
  if (::ioctl(socket_fd.fd, SIOCGIFHWADDR, &request) != 0) {
    return std::string();
  }
  // As numbers: a char would print as a character.
  const auto* bytes = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", static_cast<unsigned>(bytes[0]),
                     static_cast<unsigned>(bytes[1]), static_cast<unsigned>(bytes[2]),
                     static_cast<unsigned>(bytes[3]), static_cast<unsigned>(bytes[4]),
                     static_cast<unsigned>(bytes[5]));
}

}  // namespace

std::string GetMacAddress(const std::string& local_ip) {
  ifaddrs* raw_list = nullptr;
  if (::getifaddrs(&raw_list) != 0) {
    return std::string();
  }
  // Owned only once getifaddrs has succeeded; each return below then frees the list.
  const std::unique_ptr<ifaddrs, InterfaceListFree> list(raw_list);
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) {
      continue;
    }
    std::string mac = MacOfInterfaceWithAddress(entry->ifa_name, local_ip);
    if (!mac.empty()) {
      return mac;
    }
  }
  return std::string();
}

}  // namespace qxagent
