/*
 * Finds the host's internal IPv4 address and reduces an address to a 16-bit machine number.
 * InternalIP takes the interface order from if_nameindex and the addresses from getifaddrs, then
 * searches the address list once per name until one matches.
 */
#include "pkg/quuid/machine_id.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <string>
#include <vector>

namespace tav::quuid {

errors::Result<std::string> InternalIP() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return errors::Fail("can't parse ip address");
  // getifaddrs groups entries by address family; the interfaces' own order is their index order.
  std::vector<std::string> order;
  if (struct if_nameindex* names = if_nameindex()) {
    for (struct if_nameindex* n = names; n->if_index != 0 && n->if_name != nullptr; ++n)
      order.emplace_back(n->if_name);
    if_freenameindex(names);
  }
  // A null name matches any interface. The address is returned as a string, so it stays valid
  // after the list is freed.
  auto first_of = [&](const std::string* name) -> std::string {
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
      if (name != nullptr && *name != a->ifa_name) continue;
      if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      // An address of 127/8 on a non-loopback interface is still a loopback address.
      if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
      char text[INET_ADDRSTRLEN] = {};
      if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) return text;
    }
    return {};
  };
  std::string found;
  for (const std::string& name : order) {
    found = first_of(&name);
    if (!found.empty()) break;
  }
  // Still empty when if_nameindex failed or none of its names matched, so take the first usable
  // entry in list order.
  if (found.empty()) found = first_of(nullptr);
  freeifaddrs(list);
  if (found.empty()) return errors::Fail("can't parse ip address");
  return found;
}

uint16_t MachineIDFromIP(std::string_view ip) {
  in_addr addr{};
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(ip);
  if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return 0;
  // Last bytes 1 and 20 give 1 * 256 + 20 = 276.
  return static_cast<uint16_t>(ntohl(addr.s_addr) & 0xFFFF);
}

}  // namespace tav::quuid
