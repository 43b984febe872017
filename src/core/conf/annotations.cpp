/*
 * Turns a field's annotation text into optional, default, options and range settings, and checks
 * values against them. The text is cut into parts first, then each part is matched by its prefix;
 * the first malformed or unknown part fails the whole parse. Blank text yields settings that make
 * the key required. The checks treat an undeclared rule as satisfied and return an empty error on
 * success.
 */
#include "core/conf/annotations.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <cstdlib>
#include <string>

#include "core/strings/strings.h"

namespace tav::conf {
namespace {

std::string_view Trim(std::string_view s) { return strings::TrimBlanks(s); }

// Sees all the text after a comma, so "optional" must end there or be followed by another comma;
// "optionally" does not count.
bool StartsAnnotation(std::string_view s) {
  s = Trim(s);
  return s == "optional" || s.starts_with("optional,") || s.starts_with("default=") ||
         s.starts_with("options=") || s.starts_with("range=");
}

// Splits at the commas that begin another annotation, so that a default value may hold commas.
std::vector<std::string_view> SplitAnnotations(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // In "default=a,b,optional" the comma before b stays in the value, while the one before
    // optional cuts, giving "default=a,b" and "optional".
    if (text[i] == ',' && StartsAnnotation(text.substr(i + 1))) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(text.substr(start));
  return parts;
}

std::optional<long double> ParseBound(std::string_view s) {
  std::string owned(s);
  char* end = nullptr;
  long double v = std::strtold(owned.c_str(), &end);
  // The whole text must be consumed, so "10x" is refused rather than read as 10.
  if (owned.empty() || end != owned.c_str() + owned.size()) return std::nullopt;
  return v;
}

}  // namespace

bool Range::Contains(long double v) const {
  if (v != v) return false;  // NaN lies in no range
  // With (0:1], 0 fails because v <= lo holds, and 1 passes because v > hi does not.
  if (lo && (lo_inclusive ? v < *lo : v <= *lo)) return false;
  if (hi && (hi_inclusive ? v > *hi : v >= *hi)) return false;
  return true;
}

errors::Result<Range> ParseRange(std::string_view text) {
  auto bad = [&] { return errors::Fail(fmt::format("bad range \"{}\": want [lo:hi] or (lo:hi)", text)); };
  std::string_view s = Trim(text);
  // The shortest form is "[:]", with both ends unbounded.
  if (s.size() < 3) return bad();
  Range r;
  r.text = std::string(s);
  if (s.front() == '[') {
    r.lo_inclusive = true;
  } else if (s.front() == '(') {
    r.lo_inclusive = false;
  } else {
    return bad();
  }
  if (s.back() == ']') {
    r.hi_inclusive = true;
  } else if (s.back() == ')') {
    r.hi_inclusive = false;
  } else {
    return bad();
  }
  std::string_view inner = s.substr(1, s.size() - 2);
  size_t colon = inner.find(':');
  if (colon == std::string_view::npos || inner.find(':', colon + 1) != std::string_view::npos) return bad();
  std::string_view lo = Trim(inner.substr(0, colon));
  std::string_view hi = Trim(inner.substr(colon + 1));
  // An empty end leaves its bound unset, and Contains then skips that side.
  if (!lo.empty()) {
    r.lo = ParseBound(lo);
    if (!r.lo) return bad();
  }
  if (!hi.empty()) {
    r.hi = ParseBound(hi);
    if (!r.hi) return bad();
  }
  // Equal ends pass: [5:5] admits just 5.
  if (r.lo && r.hi && *r.lo > *r.hi) return bad();
  return r;
}

errors::Result<Annotations> ParseAnnotations(std::string_view text) {
  Annotations ann;
  if (Trim(text).empty()) return ann;
  for (std::string_view raw : SplitAnnotations(text)) {
    std::string_view part = Trim(raw);
    if (part == "optional") {
      ann.optional = true;
    } else if (part.starts_with("default=")) {
      // A bare "default=" stores an empty string, which still counts as a default, so the key is
      // not required.
      ann.default_value = std::string(part.substr(8));
    } else if (part.starts_with("options=")) {
      std::string_view list = part.substr(8);
      while (true) {
        size_t bar = list.find('|');
        // When no bar is left, bar is npos and substr takes the rest, which is the last option.
        std::string_view opt = Trim(list.substr(0, bar));
        if (opt.empty()) return errors::Fail(fmt::format("empty option in \"{}\"", part));
        ann.options.emplace_back(opt);
        if (bar == std::string_view::npos) break;
        list.remove_prefix(bar + 1);
      }
    } else if (part.starts_with("range=")) {
      auto r = ParseRange(part.substr(6));
      if (!r) return errors::Fail(r.error());
      ann.range = std::move(*r);
    } else {
      return errors::Fail(fmt::format("unknown annotation \"{}\"", part));
    }
  }
  return ann;
}

errors::Error CheckOptions(const Annotations& ann, std::string_view text) {
  if (ann.options.empty()) return {};
  for (const std::string& o : ann.options) {
    if (o == text) return {};
  }
  return errors::Error::New(fmt::format("value \"{}\" is not one of {}", text, fmt::join(ann.options, "|")));
}

errors::Error CheckRange(const Annotations& ann, long double value, std::string_view written) {
  if (!ann.range || ann.range->Contains(value)) return {};
  return errors::Error::New(fmt::format("value {} is out of range {}", written, ann.range->text));
}

}  // namespace tav::conf
