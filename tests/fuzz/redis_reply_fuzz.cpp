// The Redis reply reader: bytes from the server, in any cuts, give replies or a protocol error, never
// a crash; a reply read back from its own encoding is the same reply, and the conversions callers
// use never fail other than with an error.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "pkg/qredis/reply.h"

namespace {

using tav::qredis::Reply;
using tav::qredis::ReplyParser;

// All replies of bytes fed in pieces of the given sizes (cycled); stops at a protocol error.
std::vector<Reply> ReadAll(std::string_view bytes, const std::vector<size_t>& cuts, bool* failed) {
  ReplyParser parser;
  std::vector<Reply> out;
  size_t at = 0, k = 0;
  *failed = false;
  while (at < bytes.size()) {
    const size_t n = cuts.empty() ? bytes.size() : std::max<size_t>(1, cuts[k++ % cuts.size()]);
    if (auto err = parser.Feed(bytes.substr(at, n))) {
      *failed = true;
      return out;
    }
    at += std::min(n, bytes.size() - at);
    for (;;) {
      auto next = parser.Next();
      if (!next) {
        *failed = true;
        return out;
      }
      if (!*next) break;
      out.push_back(std::move(**next));
    }
  }
  return out;
}

void Convert(const Reply& r) {
  (void)r.AsString();
  (void)r.AsInteger();
  (void)r.AsDouble();
  (void)r.AsBool();
  (void)r.AsStrings();
  (void)r.AsStringMap();
  (void)r.AsError();
  (void)r.Describe();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte chooses how the rest arrives: whole, or cut into pieces of 1 to 8 bytes.
  std::vector<size_t> cuts;
  if (data[0] & 1) {
    for (int i = 1; i < 8; ++i) cuts.push_back(((data[0] >> 1) + i * 3) % 8 + 1);
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  bool failed = false;
  const std::vector<Reply> whole = ReadAll(bytes, {}, &failed);
  bool failed_cut = false;
  const std::vector<Reply> pieces = ReadAll(bytes, cuts, &failed_cut);
  FUZZ_CHECK(whole == pieces && failed == failed_cut, "the cuts changed what was read");
  for (const Reply& r : whole) {
    Convert(r);
    bool again_failed = false;
    const std::vector<Reply> again = ReadAll(r.Encode(), {}, &again_failed);
    FUZZ_CHECK(!again_failed && again.size() == 1 && again[0] == r, "re-encoded reply differs: %s",
               r.Describe().c_str());
  }
  return 0;
}
