/*
 * Checks how an error value behaves while it is built, wrapped and searched. Errors start from a
 * text or a typed value, gain layers through Errorf or Wrap, and are then searched by type, by
 * identity or as a bad request through those layers. The RPC status is the exception, as it is
 * read from the outermost error alone. A default-built Error stands for "no error" and converts to
 * false.
 */
#include <gtest/gtest.h>

#include "core/errors/error.h"

namespace tav::errors {
namespace {

// Find looks values up by their C++ type, so this local type matches only what these tests put in.
struct Code {
  int value;
};

TEST(CoreErrors, AbsentErrorIsFalseAndHasNoText) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.Ok());
  EXPECT_EQ(none.Text(), "");
  EXPECT_FALSE(Find<Code>(none));
  EXPECT_EQ(fmt::format("{}", none), "<nil>");
}

TEST(CoreErrors, ErrorfWrapsErrorArgumentsSoTheirValuesStayFindable) {
  Error code = Error::Of(Code{7}, "terminal not exist");
  Error once = Errorf("query {} failed: {}", "dev-1", code);
  Error twice = Errorf("heartbeat: {}", once);

  EXPECT_EQ(twice.Text(), "heartbeat: query dev-1 failed: terminal not exist");
  ASSERT_TRUE(Find<Code>(twice));
  EXPECT_EQ(Find<Code>(twice)->value, 7);
  EXPECT_TRUE(Is(twice, code));
  EXPECT_FALSE(Is(twice, Error::New("terminal not exist")));  // same text, another error
}

// The absent error still prints as <nil> but is not kept: three arguments leave two wrapped
// errors.
TEST(CoreErrors, ErrorfSkipsAbsentErrorsAndKeepsSeveral) {
  Error db = Error::New("connection refused");
  Error code = Error::Of(Code{3}, "terminal not exist");
  Error both = Errorf("{} ({}) {}", code, Error(), db);

  EXPECT_EQ(both.Text(), "terminal not exist (<nil>) connection refused");
  ASSERT_EQ(both.Wrapped().size(), 2u);
  EXPECT_TRUE(Is(both, db));
  EXPECT_EQ(Find<Code>(both)->value, 3);
}

TEST(CoreErrors, WrapJoinsTextsAndKeepsTheInnerValue) {
  Error inner = Error::Of(Code{5}, "auth failed");
  Error outer = Wrap(inner, "authorize dev-9");
  EXPECT_EQ(outer.Text(), "authorize dev-9: auth failed");
  EXPECT_EQ(Find<Code>(outer)->value, 5);
  // Wrapping an absent error stays absent, so a success does not turn into a failure.
  EXPECT_FALSE(Wrap(Error(), "nothing"));
}

TEST(CoreErrors, RpcStatusIsCarriedOnlyByTheUnwrappedError) {
  Error rpc = NewRpcError(14, "connection refused");
  EXPECT_EQ(rpc.Text(), "rpc error: code = Unavailable desc = connection refused");
  ASSERT_TRUE(RpcStatusOf(rpc));
  EXPECT_EQ(RpcStatusOf(rpc)->code, 14);
  EXPECT_EQ(RpcStatusOf(rpc)->message, "connection refused");

  EXPECT_FALSE(RpcStatusOf(Wrap(rpc, "query user")));
  EXPECT_FALSE(RpcStatusOf(Errorf("query user: {}", rpc)));
  EXPECT_FALSE(RpcStatusOf(Error::New("plain")));
  EXPECT_FALSE(RpcStatusOf(Error()));
}

// Names exist for 0 to 16; numbers on either side of that range give "Unknown" instead of failing.
TEST(CoreErrors, RpcCodeNames) {
  EXPECT_EQ(RpcCodeName(0), "OK");
  EXPECT_EQ(RpcCodeName(3), "InvalidArgument");
  EXPECT_EQ(RpcCodeName(16), "Unauthenticated");
  EXPECT_EQ(RpcCodeName(17), "Unknown");
  EXPECT_EQ(RpcCodeName(-1), "Unknown");
}

// Recognition rests on what the error carries, not on its words: a plain error with the text "bad
// request" is not one.
TEST(CoreErrors, BadRequestIsRecognisedThroughWrapping) {
  Error bad = NewBadRequest("field devsn is not set");
  EXPECT_TRUE(IsBadRequest(bad));
  EXPECT_TRUE(IsBadRequest(Wrap(Errorf("parse: {}", bad), "handler")));
  EXPECT_EQ(NewBadRequest().Text(), "bad request");
  EXPECT_FALSE(IsBadRequest(Error::New("bad request")));
  EXPECT_FALSE(IsBadRequest(Error()));
}

TEST(CoreErrors, FailMakesAnUnexpectedResult) {
  Result<int> r = Fail("no value");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no value");
}

}  // namespace
}  // namespace tav::errors
