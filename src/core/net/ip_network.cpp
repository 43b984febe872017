/*
 * Reads networks and peer addresses and tests whether an address lies in a network. Parse clears
 * the host bits once and stores the result, so Contains only has to mask the candidate to the same
 * prefix and compare bytes. Malformed text comes back as an error result.
 */
#include "core/net/ip_network.h"

#include <array>
#include <charconv>
#include <cstdint>

namespace tav::net {

namespace ip = boost::asio::ip;

namespace {

ip::address Unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

errors::Result<ip::address> ParseAddress(std::string_view text) {
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(text), ec);
  // A zone ("fe80::1%eth0") names an interface of this host, which a peer address never carries.
  if (ec || (a.is_v6() && a.to_v6().scope_id() != 0)) {
    return errors::Fail(errors::Errorf("invalid IP address \"{}\"", text));
  }
  return a;
}

// The address's bytes with every bit after the first prefix bits cleared.
template <size_t N>
std::array<unsigned char, N> Masked(std::array<unsigned char, N> bytes, unsigned prefix) {
  for (size_t i = 0; i < N; ++i) {
    const unsigned bit = static_cast<unsigned>(i) * 8;
    if (prefix >= bit + 8) continue;
    const unsigned keep = prefix > bit ? prefix - bit : 0;
    bytes[i] &= static_cast<unsigned char>(0xFF00u >> keep);
  }
  return bytes;
}

}  // namespace

errors::Result<IpNetwork> IpNetwork::Parse(std::string_view text) {
  const size_t slash = text.find('/');
  auto addr = ParseAddress(text.substr(0, slash));
  if (!addr) return errors::Fail(addr.error());
  IpNetwork n;
  const unsigned bits = addr->is_v4() ? 32 : 128;
  n.prefix_ = bits;
  if (slash != std::string_view::npos) {
    const std::string_view len = text.substr(slash + 1);
    unsigned prefix = 0;
    auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), prefix);
    // from_chars stops at the first character that is no digit, so the end must be compared to
    // refuse "8x".
    if (len.empty() || ec != std::errc() || end != len.data() + len.size() || prefix > bits) {
      return errors::Fail(
          errors::Errorf("invalid network \"{}\": the prefix length must be 0 to {}", text, bits));
    }
    n.prefix_ = prefix;
  }
  if (addr->is_v4()) {
    n.base_ = ip::address_v4(Masked(addr->to_v4().to_bytes(), n.prefix_));
  } else {
    n.base_ = ip::address_v6(Masked(addr->to_v6().to_bytes(), n.prefix_));
  }
  return n;
}

bool IpNetwork::Contains(const ip::address& addr) const {
  const ip::address a = Unmapped(addr);
  if (a.is_v4() != base_.is_v4()) return false;
  if (a.is_v4()) return Masked(a.to_v4().to_bytes(), prefix_) == base_.to_v4().to_bytes();
  return Masked(a.to_v6().to_bytes(), prefix_) == base_.to_v6().to_bytes();
}

std::string IpNetwork::Text() const { return base_.to_string() + "/" + std::to_string(prefix_); }

errors::Result<ip::address> PeerIp(std::string_view peer) {
  std::string_view host;
  if (peer.starts_with('[')) {
    const size_t close = peer.find(']');
    if (close == std::string_view::npos)
      return errors::Fail(errors::Errorf("invalid peer address \"{}\"", peer));
    // For "[::1]:80" the bracket closes at 4, and the three characters from 1 are "::1".
    host = peer.substr(1, close - 1);
  } else {
    // Without a colon rfind gives npos, and the whole text is taken as the host.
    host = peer.substr(0, peer.rfind(':'));
  }
  return ParseAddress(host);
}

}  // namespace tav::net
