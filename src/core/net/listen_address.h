#pragma once
// The address a listener is told to take: "host:port" as the configuration writes it.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace tav::net {

struct ListenAddress {
  std::string
      host;  // a name, an IPv4 address or an IPv6 address without its brackets; empty: every interface
  uint16_t port = 0;
};

// "localhost:9101", "0.0.0.0:80", "[::1]:9101", ":9101" (every interface). The port is decimal, 0
// to 65535 (0: the system picks one). The error says what is wrong with the text, for example
// "address localhost-44091: missing port in address".
errors::Result<ListenAddress> ParseListenAddress(std::string_view text);

// A host to listen on, without a port: a name ("localhost"), an IPv4 or an IPv6 address, or empty
// (every interface).
errors::Error CheckListenHost(std::string_view host);

}  // namespace tav::net
