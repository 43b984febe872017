#pragma once
// What a handler answers, and the reply kinds every route uses.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/json/writer.h"

namespace tav::http {

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

struct Response {
  int status = 200;
  // In the order they are sent. A reply without "Content-Type" gets one inferred from its body.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  Response& SetHeader(std::string_view name, std::string_view value);
  // The value of a header (names compared without regard to case), empty when absent.
  std::string_view Header(std::string_view name) const;
};

// JSON record: 200 with already-encoded JSON.
Response JsonBody(std::string encoded);
// JSON record: 200; the record is written by the caller's function into a Writer.
template <class F>
  requires std::is_invocable_v<F, json::Writer&>
Response Json(F&& write) {
  std::string body;
  json::Writer w(body);
  std::forward<F>(write)(w);
  return JsonBody(std::move(body));
}
// JSON string: 200 with text encoded as one JSON string.
Response JsonString(std::string_view text);
// Raw text with a status and no Content-Type: the server infers one from the first bytes.
Response Text(int status, std::string body);

// The common error reply: the error's text and a line end, plain text, nosniff, and the status of
// the RPC status the error carries itself (see HttpStatusOfRpcCode), else 400.
Response ErrorReply(const errors::Error& err);
// The HTTP status answering an RPC status code (grpc::StatusCode numbering).
int HttpStatusOfRpcCode(int code);

// The Content-Type a body gets when its handler sets none, after the first 512 bytes as browsers
// sniff them: HTML starts give "text/html; charset=utf-8", "<?xml" "text/xml; charset=utf-8",
// a few binary signatures (PDF, PNG, JPEG, GIF, gzip, zip) their types, text without binary
// control bytes (JSON-looking text too, and an empty body) "text/plain; charset=utf-8", anything
// else "application/octet-stream".
std::string_view DetectContentType(std::string_view body);

}  // namespace tav::http
