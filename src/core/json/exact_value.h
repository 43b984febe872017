#pragma once
// JSON documents that pass through the gateway without losing anything on the way: numbers keep the
// text they were written with (a double would change integers beyond 2^53 and drop digits of long
// fractions), strings keep every byte, and objects keep their members in document order, duplicates
// included, for a reader that wants them so. Written out again, objects are sorted by key (the last
// of equal keys wins), as a value decoded into a generic object is written.
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace tav::json {

struct ExactMember;

struct ExactValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;                  // a number as written, or a string's decoded bytes
  std::vector<ExactValue> items;     // an array's elements
  std::vector<ExactMember> members;  // an object's members in document order

  bool IsNull() const { return kind == Kind::kNull; }
  bool IsObject() const { return kind == Kind::kObject; }
  bool IsArray() const { return kind == Kind::kArray; }
  bool IsString() const { return kind == Kind::kString; }
  bool IsBool() const { return kind == Kind::kBool; }
  // "null", "bool", "number", "string", "array" or "object".
  std::string_view KindName() const;
};

struct ExactMember {
  std::string key;
  ExactValue value;
};

// Nesting deeper than this is refused.
inline constexpr size_t kMaxExactDepth = 512;

// One whole document. Invalid UTF-8 inside strings is kept (and replaced when written).
errors::Result<ExactValue> ParseExact(std::string_view text);

// The value as compact JSON: members sorted bytewise by key with the last of equal keys kept,
// numbers in their own text, strings escaped as AppendString does.
void AppendExact(std::string& out, const ExactValue& v);
std::string EncodeExact(const ExactValue& v);

}  // namespace tav::json
