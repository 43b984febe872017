#pragma once
// Numbered business errors. Repositories and services return them bare or wrapped inside a
// formatted error (AsError makes one an Error; Find<ErrCode> recovers it through any wrapping), and
// replies carry the code as 300000 + the value.
#include <cstdint>
#include <optional>
#include <string>

#include "core/errors/error.h"

namespace tav::entity {

class ErrCode {
 public:
  constexpr ErrCode() = default;
  constexpr explicit ErrCode(int64_t value) : value_(value) {}

  constexpr int64_t Value() const { return value_; }
  // The reply code: 0 for success, else 300000 + the value.
  int64_t Int64() const;
  // The English message; values past the known ones read as a server internal error.
  std::string Error() const;
  // The Chinese description; unknown values read "ErrCode(<value>)".
  std::string String() const;

  friend constexpr bool operator==(ErrCode, ErrCode) = default;

 private:
  int64_t value_ = 0;
};

inline constexpr ErrCode ErrSuccess{0};
inline constexpr ErrCode ErrServerInternal{1};
inline constexpr ErrCode ErrBadRequestParameter{2};
inline constexpr ErrCode ErrTerminalNotExist{3};
inline constexpr ErrCode ErrTerminalAlreadyExist{4};
inline constexpr ErrCode ErrAuthFailed{5};
inline constexpr ErrCode ErrApplyExitDomainTokenFailed{6};
inline constexpr ErrCode ErrDatabaseOperatorFailed{7};
inline constexpr ErrCode ErrExitDomainTokenExpired{8};
inline constexpr ErrCode ErrExitDomainTokenNotExist{9};

// The code as an error value with its message as text. Wrap it with errors::Errorf or errors::Wrap
// to add context; the code stays recoverable.
errors::Error AsError(ErrCode code);

// The code carried by err or by any error it wraps.
std::optional<ErrCode> FindErrCode(const errors::Error& err);

}  // namespace tav::entity
