#pragma once
// Exit-domain tokens: a token the identity service issued for a terminal to leave the domain on the
// server's initiative, kept per terminal with its expiry until the terminal joins or leaves.
#include <chrono>
#include <string>

namespace tav::entity {

struct TerminalExitDomainToken {
  using TimePoint = std::chrono::system_clock::time_point;
  std::string DevSn;     // "devsn"
  std::string Token;     // "token"
  TimePoint ExpireTime;  // "expire_time"; the zero time (epoch) when the row holds none
  TimePoint CreateTime;  // "create_time"
  TimePoint UpdateTime;  // "update_time"

  // The record as JSON, times in RFC 3339 with nanoseconds (trailing zeros dropped), local offset.
  std::string ToJson() const;
  friend bool operator==(const TerminalExitDomainToken&, const TerminalExitDomainToken&) = default;
};

// Selects the tokens that expire before ExpireTime.
struct TerminalExitDomainTokenFilter {
  std::chrono::system_clock::time_point ExpireTime;  // "expire_time"
};

// tp as RFC 3339 text in the process's local zone with up to nine fraction digits, trailing zeros of
// the fraction dropped, and the numeric zone offset ("Z" for UTC): "2026-12-15T10:04:05.5+08:00".
std::string RFC3339Nano(std::chrono::system_clock::time_point tp);

}  // namespace tav::entity
