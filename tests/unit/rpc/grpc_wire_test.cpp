/*
 * Pins the text and byte forms gRPC uses over HTTP/2: timeouts, percent-encoded messages, status
 * numbers, message prefixes and base64. The functions are called directly, with no connection and
 * no state shared between tests. Where an encoder has a decoder, its output is fed back through
 * it, and literal expected values fix the wire form itself, so a mistake made alike in both halves
 * still shows.
 */
#include "rpc/grpc_wire.h"

#include <gtest/gtest.h>

namespace tav::rpc {
namespace {

using namespace std::chrono_literals;

// A unit is given up for the next coarser one when its count needs nine digits: 100'000'000 ns
// becomes 100000u, and 30000 hours, 108000000 s, becomes 1800000M. Time that has run out is sent
// as 1n.
TEST(GrpcTimeout, EightDigitsAtMostInTheFinestUnitRoundedUp) {
  struct Case {
    std::chrono::nanoseconds left;
    std::string value;
  };
  const std::vector<Case> cases = {
      {1ns, "1n"},
      {99'999'999ns, "99999999n"},
      {100'000'000ns, "100000u"},
      {100'000'001ns, "100001u"},  // rounded up: never less time than the client allows
      {2s, "2000000u"},
      {100s, "100000m"},
      {100'000s, "100000S"},
      {std::chrono::hours(30000), "1800000M"},
      {0ns, "1n"},
      {-5s, "1n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GrpcTimeoutValue(c.left), c.value) << c.left.count();
    auto back = ParseGrpcTimeout(c.value);
    ASSERT_TRUE(back);
    // Rounding can only lengthen the timeout, so the parsed value may exceed the input but not
    // fall below it.
    EXPECT_GE(*back, c.left);
  }
  for (const char* bad : {"", "5", "m", "123456789m", "-1m", "1x", "1.5S"}) {
    EXPECT_FALSE(ParseGrpcTimeout(bad)) << bad;
  }
}

// A tab and the bytes of non-ASCII characters must be escaped, and so must the percent sign, or
// the decoder would take it for the start of an escape. Malformed escapes such as "%zz" or a
// cut-off "%4" are kept as text and do not fail the whole message.
TEST(GrpcMessage, PercentEncodingRoundTripsAndBadEscapesStay) {
  const std::string text = "état 100% – ünïcode\tand a tab";
  const std::string encoded = PercentEncode(text);
  EXPECT_EQ(encoded.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 %-_.~!*'();:@&=+$,/?#[]"),
            std::string::npos)
      << encoded;
  EXPECT_EQ(PercentDecode(encoded), text);
  EXPECT_EQ(PercentEncode("100%"), "100%25");
  EXPECT_EQ(PercentDecode("a%zzb%4"), "a%zzb%4");
  EXPECT_EQ(PercentDecode("%41%62c"), "Abc");
}

// Two separate numberings are mapped to gRPC codes here, HTTP statuses and HTTP/2 stream error
// codes. A status with no mapping of its own, even 200, gives kUnknown.
TEST(GrpcStatus, HttpStatusesAndStreamResetsMapAsGrpcSays) {
  EXPECT_EQ(CodeOfHttpStatus(400), kInternal);
  EXPECT_EQ(CodeOfHttpStatus(401), kUnauthenticated);
  EXPECT_EQ(CodeOfHttpStatus(403), kPermissionDenied);
  EXPECT_EQ(CodeOfHttpStatus(404), kUnimplemented);
  for (int s : {429, 502, 503, 504}) EXPECT_EQ(CodeOfHttpStatus(s), kUnavailable) << s;
  for (int s : {200, 301, 500, 418}) EXPECT_EQ(CodeOfHttpStatus(s), kUnknown) << s;
  EXPECT_EQ(CodeOfResetStream(0x7), kUnavailable);
  EXPECT_EQ(CodeOfResetStream(0x8), kCancelled);
  EXPECT_EQ(CodeOfResetStream(0xb), kResourceExhausted);
  EXPECT_EQ(CodeOfResetStream(0xc), kPermissionDenied);
  EXPECT_EQ(CodeOfResetStream(0x2), kInternal);
  EXPECT_EQ(ParseGrpcStatus("14"), 14);
  EXPECT_FALSE(ParseGrpcStatus(""));
  EXPECT_FALSE(ParseGrpcStatus("1a"));
}

TEST(GrpcWire, MessagePrefixContentTypeAndBase64) {
  uint8_t prefix[5];
  PutMessagePrefix(prefix, false, 0x01020304);
  // The length 5 is passed because the first byte is zero and would otherwise end the string. The
  // prefix is a flag byte, then the size with its highest byte first.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(prefix), 5), std::string("\0\1\2\3\4", 5));
  PutMessagePrefix(prefix, true, 7);
  EXPECT_EQ(prefix[0], 1);
  EXPECT_TRUE(IsGrpcContentType("application/grpc"));
  EXPECT_TRUE(IsGrpcContentType("application/grpc+proto"));
  EXPECT_FALSE(IsGrpcContentType("application/grpcx"));
  EXPECT_FALSE(IsGrpcContentType("text/html"));
  // The lengths 0, 1, 2, 4 and 15 cover each remainder modulo 3, which decides how the last base64
  // group is formed.
  for (std::string bytes : {std::string(), std::string("\0", 1), std::string("\0\1", 2),
                            std::string("\0\1\xfe\xff", 4), std::string("any text at all")}) {
    const std::string b64 = Base64Encode(bytes);
    EXPECT_EQ(b64.find('='), std::string::npos);
    EXPECT_EQ(Base64Decode(b64), bytes);
  }
  EXPECT_EQ(Base64Encode(std::string("\0\1\xfe\xff", 4)), "AAH+/w");
  // Padding is not written but is accepted when read. A lone "A" carries six bits, too few for a
  // byte, and is refused.
  EXPECT_EQ(Base64Decode("AAH+/w=="), std::string("\0\1\xfe\xff", 4));
  EXPECT_FALSE(Base64Decode("A"));
  EXPECT_FALSE(Base64Decode("AA*A"));
}

}  // namespace
}  // namespace tav::rpc
