#pragma once
// Conversion of one scalar's text into a typed value, by the same rules wherever text is bound:
// numbers and bools are accepted from typed values of the format and from untyped text (a YAML plain
// scalar, a form or path value: pass ScalarKind::kPlain), never from quoted text, so that
// `Port: "8080"` is refused as a wrong type. Error texts carry no key path; the caller adds it.
#include <fmt/format.h>

#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

#include "core/conf/node.h"
#include "core/errors/error.h"

namespace tav::conf {

template <class T>
constexpr std::string_view IntegerTypeName() {
  if constexpr (std::is_same_v<T, int8_t>) return "int8";
  if constexpr (std::is_same_v<T, int16_t>) return "int16";
  if constexpr (std::is_same_v<T, int32_t>) return "int32";
  if constexpr (std::is_same_v<T, int64_t>) return "int64";
  if constexpr (std::is_same_v<T, uint8_t>) return "uint8";
  if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
  if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  return "integer";
}

// The text of an integer scalar: an optional sign and decimal digits. A wrong kind or shape gives
// "expected an integer, got ...".
errors::Result<std::string_view> IntegerText(std::string_view text, ScalarKind kind);

template <std::integral T>
requires(!std::is_same_v<T, bool>) errors::Result<T> ParseInteger(std::string_view text, ScalarKind kind) {
  auto digits = IntegerText(text, kind);
  if (!digits) return errors::Fail(digits.error());
  std::string_view s = *digits;
  bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if constexpr (std::is_unsigned_v<T>) {
    if (negative) s.remove_prefix(1);  // "-0" is still zero
  }
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range || (std::is_unsigned_v<T> && negative && value != 0)) {
    return errors::Fail(fmt::format("value {} overflows {}", text, IntegerTypeName<T>()));
  }
  if (ec != std::errc() || end != s.data() + s.size()) {
    return errors::Fail(fmt::format("expected an integer, got {}", text));
  }
  return value;
}

// true/True/TRUE/false/False/FALSE.
errors::Result<bool> ParseBool(std::string_view text, ScalarKind kind);

errors::Result<double> ParseFloat(std::string_view text, ScalarKind kind);

}  // namespace tav::conf
