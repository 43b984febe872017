#pragma once
// Networks of an allow-list and the address of a connection's peer, for checks on who is calling.
#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace tav::net {

class IpNetwork {
 public:
  // "10.0.0.0/8", "2001:db8::/32", or a single address ("192.0.2.7", "::1") for itself alone.
  // Host bits after the prefix are dropped: "10.1.2.3/8" is 10.0.0.0/8.
  static errors::Result<IpNetwork> Parse(std::string_view text);

  // An IPv4 address seen through an IPv6 listener (::ffff:a.b.c.d) counts as that IPv4 address.
  bool Contains(const boost::asio::ip::address& addr) const;
  // "10.0.0.0/8".
  std::string Text() const;

 private:
  boost::asio::ip::address base_;
  unsigned prefix_ = 0;
};

// The address of a peer written "ip:port" or "[ipv6]:port", as the HTTP server names it.
errors::Result<boost::asio::ip::address> PeerIp(std::string_view peer);

}  // namespace tav::net
