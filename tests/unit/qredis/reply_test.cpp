#include "pkg/qredis/reply.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "pkg/qredis/redis_error.h"

namespace tav::qredis {
namespace {

// Replies of every type, nested, with bytes that would trip a text-based parser.
std::vector<Reply> Samples() {
  return {
      Reply::Nil(),
      Reply::Status("OK"),
      Reply::Err("NOSCRIPT No matching script. Please use EVAL."),
      Reply::Integer(-42),
      Reply::String(""),
      Reply::String(std::string("a\r\nb\0c", 6)),
      Reply::Array({}),
      Reply::Array({Reply::String("k"), Reply::Integer(7), Reply::Nil(),
                    Reply::Array({Reply::Status("PONG"), Reply::Err("ERR x")})}),
  };
}

TEST(ReplyParser, ReadsBackWhatEncodeWrites) {
  for (const Reply& r : Samples()) {
    ReplyParser parser;
    ASSERT_FALSE(parser.Feed(r.Encode()));
    auto got = parser.Next();
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_TRUE(got->has_value()) << r.Describe();
    EXPECT_EQ(**got, r) << r.Describe();
    auto none = parser.Next();
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
  }
}

TEST(ReplyParser, ByteByByteAndSeveralRepliesInOneChunk) {
  std::string all;
  for (const Reply& r : Samples()) all += r.Encode();

  ReplyParser split;
  std::vector<Reply> got;
  for (char c : all) {
    ASSERT_FALSE(split.Feed(std::string_view(&c, 1)));
    for (;;) {
      auto next = split.Next();
      ASSERT_TRUE(next);
      if (!*next) break;
      got.push_back(std::move(**next));
    }
  }
  EXPECT_EQ(got, Samples());

  ReplyParser whole;
  ASSERT_FALSE(whole.Feed(all));
  got.clear();
  while (auto next = whole.Next()) {
    if (!*next) break;
    got.push_back(std::move(**next));
  }
  EXPECT_EQ(got, Samples());
}

TEST(ReplyParser, ProtocolFaultIsAnError) {
  ReplyParser parser;
  ASSERT_FALSE(parser.Feed("?what\r\n"));
  auto next = parser.Next();
  ASSERT_FALSE(next);
  EXPECT_NE(next.error().Text().find("protocol error"), std::string::npos);
}

// An array's header alone must not make the reader set aside room for a huge number of elements.
TEST(ReplyParser, ArrayOverTheElementLimitIsAnErrorBeforeItsElements) {
  const std::string over = std::to_string(ReplyParser::kMaxElements + 1);
  const std::vector<std::string> headers = {"*922337203\r\n", "*" + over + "\r\n", "*2\r\n:1\r\n*" + over + "\r\n"};
  for (const std::string& header : headers) {
    SCOPED_TRACE(header);
    ReplyParser parser;
    ASSERT_FALSE(parser.Feed(header));
    auto next = parser.Next();
    ASSERT_FALSE(next);
    EXPECT_NE(next.error().Text().find("over the limit of 16777216"), std::string::npos) << next.error().Text();
  }
  // At the limit the header is taken (its elements are still to come).
  ReplyParser at_limit;
  ASSERT_FALSE(at_limit.Feed("*" + std::to_string(ReplyParser::kMaxElements) + "\r\n:1\r\n"));
  auto pending = at_limit.Next();
  ASSERT_TRUE(pending) << pending.error().Text();
  EXPECT_FALSE(*pending);
}

TEST(EncodeCommand, BulkStringsKeepEveryByte) {
  EXPECT_EQ(EncodeCommand({"SET", "k", ""}), "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$0\r\n\r\n");
  std::string binary("x\r\n\0y", 5);
  EXPECT_EQ(EncodeCommand({"GET", binary}), std::string("*2\r\n$3\r\nGET\r\n$5\r\nx\r\n\0y\r\n", 24));
}

TEST(Reply, ConversionsTurnErrorAndNilIntoTheirResults) {
  Reply err = Reply::Err("WRONGTYPE Operation against a key holding the wrong kind of value");
  for (auto result : {err.AsString().error(), err.AsInteger().error(), err.AsStrings().error()}) {
    EXPECT_TRUE(IsServerError(result));
    EXPECT_EQ(result.Text(), err.Str());
  }
  auto nil = Reply::Nil().AsString();
  ASSERT_FALSE(nil);
  EXPECT_TRUE(IsNil(nil.error()));
  EXPECT_EQ(nil.error().Text(), "redis: nil");
  EXPECT_FALSE(IsNil(err.AsString().error()));

  // A nil element inside an array (HMGET of a missing field) is the nil result too.
  EXPECT_TRUE(IsNil(Reply::Array({Reply::String("a"), Reply::Nil()}).AsStrings().error()));

  auto wrong = Reply::Integer(3).AsStrings();
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(IsNil(wrong.error()));
  EXPECT_FALSE(IsServerError(wrong.error()));
}

TEST(Reply, NumbersFromStrings) {
  EXPECT_EQ(Reply::String("-17").AsInteger().value(), -17);
  EXPECT_FALSE(Reply::String("17x").AsInteger());
  EXPECT_FALSE(Reply::String("").AsInteger());
  EXPECT_DOUBLE_EQ(Reply::String("1700000000.5").AsDouble().value(), 1700000000.5);
  EXPECT_EQ(Reply::String("-inf").AsDouble().value(), -std::numeric_limits<double>::infinity());
  EXPECT_FALSE(Reply::String("abc").AsDouble());
}

// Values in Redis are any bytes. Messages that quote them escape what is not UTF-8 instead of
// aborting the process (fmt's "{:?}", with the system's fmt and spdlog, aborts on such a byte; the
// fuzzer found it through Describe).
TEST(Reply, MessagesQuoteAnyBytes) {
  const std::string bytes("4\r\0\xcf" "a\xf5\"\\", 8);
  const std::string quoted = R"("4\r\x00\xcfa\xf5\"\\")";
  auto n = Reply::String(bytes).AsInteger();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "redis: cannot read " + quoted + " as an integer");
  EXPECT_FALSE(Reply::String(bytes).AsDouble());
  EXPECT_EQ(Reply::Err(bytes).Describe(), "error " + quoted);
  EXPECT_EQ(Reply::String("\xe4\xb8\xad").Describe(), "string \"\xe4\xb8\xad\"");  // valid UTF-8 as it is
}

TEST(Reply, FieldValueArrayBecomesMap) {
  auto m = Reply::Array({Reply::String("a"), Reply::String("1"), Reply::String("b"), Reply::String("2")})
               .AsStringMap();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_FALSE(Reply::Array({Reply::String("a")}).AsStringMap());
}

}  // namespace
}  // namespace tav::qredis
