#pragma once
// The annotation vocabulary of declared fields, shared by the configuration binder and anything
// else that binds text into records (request binding): a comma-separated list of
//   optional          the key may be left out; the field is then zero, false or empty
//   default=v         v is used when the key is left out (v may itself hold commas)
//   options=a|b|c     only these values are accepted, compared as written
//   range=[lo:hi]     a number within lo..hi; '[' ']' include an end, '(' ')' exclude it; an empty
//                     end is unbounded, e.g. range=[0:]
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace tav::conf {

struct Range {
  std::optional<long double> lo;
  std::optional<long double> hi;
  bool lo_inclusive = true;
  bool hi_inclusive = true;
  std::string text;  // as declared, "[100:9999]", for error texts

  bool Contains(long double v) const;
};

struct Annotations {
  bool optional = false;
  std::optional<std::string> default_value;
  std::vector<std::string> options;
  std::optional<Range> range;

  // A key with neither optional nor default must be given.
  bool Required() const { return !optional && !default_value; }
};

errors::Result<Annotations> ParseAnnotations(std::string_view text);
errors::Result<Range> ParseRange(std::string_view text);

// "value \"x\" is not one of a|b" when options are declared and text is none of them.
errors::Error CheckOptions(const Annotations& ann, std::string_view text);
// "value 50 is out of range [100:9999]" (the value as written).
errors::Error CheckRange(const Annotations& ann, long double value, std::string_view written);

}  // namespace tav::conf
