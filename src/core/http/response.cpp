/*
 * Builds the replies handlers return, translates errors into HTTP statuses and infers a content
 * type from a body's first bytes. The builders fill a plain Response through SetHeader, which
 * keeps a name from appearing twice. Text sets no Content-Type, leaving the type to inference,
 * whereas JSON and error replies state theirs. Nothing here sends anything or keeps state between
 * calls.
 */
#include "core/http/response.h"

#include <algorithm>
#include <cctype>

#include "core/strings/strings.h"

namespace tav::http {
namespace {

using strings::EqualFold;

// Vertical tab (0x0B) is not among these; DetectContentType treats it as a binary byte.
bool IsWhiteSpace(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// An HTML start: the tag, case-insensitively, followed by a space or '>'.
bool MatchesHtmlTag(std::string_view data, std::string_view tag) {
  // One byte beyond the tag is required, so a body of just "<b" is not HTML while "<b>" is.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    char c = data[i];
    // Folds case just where the tag has a letter; '<', '!', '-' and digits must match exactly. The
    // cast to unsigned char is needed because toupper is undefined for negative values.
    if (tag[i] >= 'A' && tag[i] <= 'Z') c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c != tag[i]) return false;
  }
  const char end = data[tag.size()];
  // Without this check "<B" would also match the start of "<Button>".
  return end == ' ' || end == '>';
}

}  // namespace

Response& Response::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers) {
    if (EqualFold(k, name)) {
      // Replaces in place: the header keeps its position and the spelling of its first name.
      v = value;
      return *this;
    }
  }
  headers.emplace_back(name, value);
  return *this;
}

std::string_view Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The view points into headers, so it is valid until that header is changed or the list grows.
    if (EqualFold(k, name)) return v;
  }
  return {};
}

Response JsonBody(std::string encoded) {
  Response r;
  r.SetHeader("Content-Type", kJsonContentType);
  r.body = std::move(encoded);
  return r;
}

Response JsonString(std::string_view text) { return JsonBody(json::EncodeString(text)); }

Response Text(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

int HttpStatusOfRpcCode(int code) {
  // Codes 2, 13 and 15, and any number outside the list, fall to the default.
  switch (code) {
    case 0:  // OK
      return 200;
    case 1:  // Canceled
      return 408;
    case 3:   // InvalidArgument
    case 9:   // FailedPrecondition
    case 11:  // OutOfRange
      return 400;
    case 4:  // DeadlineExceeded
      return 504;
    case 5:  // NotFound
      return 404;
    case 6:   // AlreadyExists
    case 10:  // Aborted
      return 409;
    case 7:  // PermissionDenied
      return 403;
    case 8:  // ResourceExhausted
      return 429;
    case 12:  // Unimplemented
      return 501;
    case 14:  // Unavailable
      return 503;
    case 16:  // Unauthenticated
      return 401;
    default:  // Unknown, Internal, DataLoss and codes no backend sends
      return 500;
  }
}

Response ErrorReply(const errors::Error& err) {
  Response r;
  // Only the error the RPC client returned itself carries the status: wrapping it in text of
  // one's own turns it into an ordinary bad request.
  const auto rpc = errors::RpcStatusOf(err);
  // An RPC NotFound (5) answers 404; the same error wrapped in other text carries no status and
  // answers 400.
  r.status = rpc ? HttpStatusOfRpcCode(rpc->code) : 400;
  r.SetHeader("Content-Type", kTextContentType);
  // Stops browsers from sniffing the body, so markup inside an error text is not rendered as HTML.
  r.SetHeader("X-Content-Type-Options", "nosniff");
  // An empty error still gives a valid body: the line end alone.
  r.body = err ? err.Text() : std::string();
  r.body += '\n';
  return r;
}

std::string_view DetectContentType(std::string_view body) {
  // Bounds the work for large bodies; a control byte at offset 600 has no influence.
  std::string_view data = body.substr(0, std::min<size_t>(body.size(), 512));
  size_t ws = 0;
  while (ws < data.size() && IsWhiteSpace(static_cast<unsigned char>(data[ws]))) ++ws;
  // Leading white space is skipped for the HTML and XML tests, but the binary signatures below
  // must stand at the very first byte and so use data.
  const std::string_view rest = data.substr(ws);

  static constexpr std::string_view kHtmlTags[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (std::string_view tag : kHtmlTags) {
    if (MatchesHtmlTag(rest, tag)) return "text/html; charset=utf-8";
  }
  if (rest.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (data.starts_with("%PDF-")) return "application/pdf";
  if (data.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (data.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "image/gif";
  if (data.starts_with("\x1f\x8b\x08")) return "application/x-gzip";
  if (data.starts_with(std::string_view("PK\x03\x04", 4))) return "application/zip";
  // Byte order marks come before the control byte scan, because UTF-16 text is usually full of
  // zero bytes and would otherwise be called binary.
  if (data.starts_with("\xfe\xff")) return "text/plain; charset=utf-16be";
  if (data.starts_with("\xff\xfe")) return "text/plain; charset=utf-16le";
  if (data.starts_with("\xef\xbb\xbf")) return "text/plain; charset=utf-8";
  for (unsigned char b : rest) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) pass, as do all bytes from 0x20
    // up, so UTF-8 text without a mark stays text.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace tav::http
