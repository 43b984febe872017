/*
 * Splits a listen address into host and port and checks both before anything is bound.
 * ParseListenAddress cuts at the last colon, takes off any brackets and hands the bare host to
 * CheckListenHost, which also serves hosts configured without a port. Names are not resolved here,
 * so an accepted host may still fail to bind.
 */
#include "core/net/listen_address.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "core/strings/strings.h"

namespace tav::net {

namespace {

bool NameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

errors::Error CheckListenHost(std::string_view host) {
  if (host.empty()) return {};
  // Names and IPv4 addresses hold no colon, so one means IPv6. "localhost:80" ends up here too,
  // hence the hint about the port.
  if (host.find(':') != std::string_view::npos) {
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address_v6(host, ec);
    if (ec) return errors::Errorf("host {}: neither a name nor an IP address (a port goes apart)", host);
    return {};
  }
  for (char c : host) {
    if (!NameCharacter(c)) return errors::Errorf("host {}: neither a name nor an IP address", host);
  }
  return {};
}

errors::Result<ListenAddress> ParseListenAddress(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return errors::Fail(errors::Errorf("address {}: missing port in address", text));
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.starts_with('[')) {
    // With both brackets present the host has at least two characters, so size() - 2 below cannot
    // wrap.
    if (!host.ends_with(']')) return errors::Fail(errors::Errorf("address {}: missing ']' in address", text));
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) {
      return errors::Fail(errors::Errorf("address {}: only an IPv6 address goes in brackets", text));
    }
  } else if (host.find(':') != std::string_view::npos) {
    return errors::Fail(
        errors::Errorf("address {}: too many colons in address (an IPv6 address goes in brackets)", text));
  }
  if (auto err = CheckListenHost(host))
    return errors::Fail(errors::Wrap(err, fmt::format("address {}", text)));
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The value is read into a wider type than the port's, so 70000 is refused here instead of being
  // cut to 4464 by the cast.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return errors::Fail(errors::Errorf("address {}: invalid port {}", text, strings::Quote(port)));
  }
  return ListenAddress{std::string(host), static_cast<uint16_t>(value)};
}

}  // namespace tav::net
