/*
 * Checks the ready-made replies handlers return: ErrorReply's status and body for an error, the
 * JSON and plain text builders, and the guess of a content type from the first bytes of a body.
 * The tests need no server or request, as each function turns its input directly into a value to
 * compare.
 */
#include <gtest/gtest.h>

#include "core/errors/error.h"
#include "core/http/response.h"

namespace tav::http {
namespace {

TEST(ErrorReply, StatusFollowsTheCarriedRpcCode) {
  // Maps gRPC status codes to HTTP. Several codes share a status, such as 3, 9 and 11 with 400, or
  // 6 and 10 with 409. A code outside the known set, here 99, falls back to 500.
  const struct {
    int code;
    int status;
  } table[] = {
      {0, 200},  {1, 408},  {2, 500},  {3, 400},  {4, 504},  {5, 404},  {6, 409},  {7, 403},  {8, 429},
      {9, 400},  {10, 409}, {11, 400}, {12, 501}, {13, 500}, {14, 503}, {15, 500}, {16, 401}, {99, 500},
  };
  for (const auto& row : table) {
    const auto err = errors::NewRpcError(row.code, "backend says no");
    const Response r = ErrorReply(err);
    EXPECT_EQ(r.status, row.status) << "code " << row.code;
    EXPECT_EQ(r.body, err.Text() + "\n");
  }
}

TEST(ErrorReply, PlainAndWrappedErrorsAreBadRequests) {
  // The same error alone would give 503. Once wrapped or formatted into another error it gives
  // 400, because the status follows only an error that is itself an RPC error. Adding context to
  // an error therefore changes the status the client sees.
  const auto rpc = errors::NewRpcError(14, "unavailable");
  for (const auto& err : {errors::Error::New("field \"data\" is not set"), errors::Wrap(rpc, "get user"),
                          errors::Errorf("lookup failed: {}", rpc)}) {
    const Response r = ErrorReply(err);
    EXPECT_EQ(r.status, 400) << err.Text();
    EXPECT_EQ(r.body, err.Text() + "\n");
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
}

TEST(Replies, JsonKindsSetTheirTypeAndTextLeavesItToTheServer) {
  const Response rec = Json([](json::Writer& w) { w.BeginObject().Member("status", int64_t{0}).EndObject(); });
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.body, R"({"status":0})");
  EXPECT_EQ(rec.Header("Content-Type"), "application/json; charset=utf-8");

  const Response str = JsonString("a<b\n");
  EXPECT_EQ(str.body, R"("a\u003cb\n")");
  EXPECT_EQ(str.Header("Content-Type"), "application/json; charset=utf-8");

  const Response text = Text(403, "Forbidden\n");
  EXPECT_EQ(text.status, 403);
  EXPECT_TRUE(text.headers.empty());
}

TEST(DetectContentType, CommonStarts) {
  // JSON has no signature of its own here and counts as plain text. Bodies with a zero byte are
  // built with an explicit length, since a bare literal would end at that byte. "abc\x00" and
  // "def" are separate literals because the hex escape would otherwise swallow the letters of
  // "def".
  const struct {
    std::string body;
    std::string_view want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"ok", "text/plain; charset=utf-8"},
      {R"({"a":1})", "text/plain; charset=utf-8"},
      {"403", "text/plain; charset=utf-8"},
      {"  <html><body>x</body></html>", "text/html; charset=utf-8"},
      {"<!DOCTYPE html>", "text/html; charset=utf-8"},
      {"<p>para</p>", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // "<p" must end the tag to count as HTML
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\x89PNG\r\n\x1a\nrest", "image/png"},
      {std::string("\x1f\x8b\x08\x00", 4), "application/x-gzip"},
      {std::string("abc\x00" "def", 7), "application/octet-stream"},
      {"tab\tand\r\nlines\x1b", "text/plain; charset=utf-8"},  // ESC (0x1b) is allowed in text
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.body), c.want) << c.body;
}

}  // namespace
}  // namespace tav::http
