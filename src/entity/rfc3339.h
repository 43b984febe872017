#pragma once
// Instants written in RFC 3339, as the platform sends expiry times: "2026-12-15T10:04:05Z",
// "2026-12-15T18:04:05.5+08:00".
#include <chrono>
#include <string_view>

#include "core/errors/error.h"

namespace tav::entity {

// Date, "T", time with an optional fraction (up to nine digits are kept), then "Z" or a numeric
// offset "+hh:mm" / "-hh:mm". Fields out of range (month 13, February 30, hour 24, second 60) are
// refused; the error quotes the text and says what is wrong.
errors::Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

}  // namespace tav::entity
