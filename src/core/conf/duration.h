#pragma once
// Durations in configuration files and requests are written as decimal numbers with unit letters,
// possibly several in a row: "10s", "5m", "1h30m", "1.5s", "300ms", "-2m". A bare "0" is allowed.
// Units: ns, us (or µs), ms, s, m, h.
#include <chrono>
#include <string_view>

#include "core/errors/error.h"

namespace tav::conf {

errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace tav::conf
