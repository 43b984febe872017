/*
 * Converts scalar text to typed values, testing the kind before the text so that a quoted value is
 * refused whatever it contains. IntegerText checks the shape alone; the ParseInteger template
 * calls it and then applies the range of the target type.
 */
#include "core/conf/scalar.h"

#include <cmath>

namespace tav::conf {
namespace {

std::string Shown(std::string_view text, ScalarKind kind) {
  return Node::Scalar(std::string(text), kind).Describe();
}

bool IsDecimalInteger(std::string_view s) {
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  // A sign on its own is not a number.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

errors::Result<std::string_view> IntegerText(std::string_view text, ScalarKind kind) {
  // The result is a view of the caller's text, which must outlive it.
  if ((kind == ScalarKind::kInt || kind == ScalarKind::kPlain) && IsDecimalInteger(text)) return text;
  return errors::Fail(fmt::format("expected an integer, got {}", Shown(text, kind)));
}

errors::Result<bool> ParseBool(std::string_view text, ScalarKind kind) {
  if (kind == ScalarKind::kBool || kind == ScalarKind::kPlain) {
    if (text == "true" || text == "True" || text == "TRUE") return true;
    if (text == "false" || text == "False" || text == "FALSE") return false;
  }
  return errors::Fail(fmt::format("expected true or false, got {}", Shown(text, kind)));
}

errors::Result<double> ParseFloat(std::string_view text, ScalarKind kind) {
  if (kind == ScalarKind::kInt || kind == ScalarKind::kFloat || kind == ScalarKind::kPlain) {
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Comparing end refuses leftovers, as in "1.5x"; isfinite refuses "inf" and "nan", which
    // from_chars itself accepts.
    if (ec == std::errc() && end == text.data() + text.size() && std::isfinite(v)) return v;
  }
  return errors::Fail(fmt::format("expected a number, got {}", Shown(text, kind)));
}

}  // namespace tav::conf
