#pragma once
// The machine part of identifiers derived from the host's internal IPv4 address.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace tav::quuid {

// The first IPv4 address of the first interface that is up and not a loopback, in the order the
// system lists its interfaces; "can't parse ip address" when there is none.
errors::Result<std::string> InternalIP();

// The low 16 bits of the address read as a big-endian number (b3 * 256 + b4); 0 for text that is not
// an IPv4 address.
uint16_t MachineIDFromIP(std::string_view ip);

}  // namespace tav::quuid
