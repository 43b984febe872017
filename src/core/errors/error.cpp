/*
 * Builds errors as a text plus the errors they wrap, and searches the resulting tree. Both sit in
 * a node held by shared pointer; an error without a node reads as empty text with nothing wrapped.
 * RPC statuses and bad-request marks travel as typed values attached to an error, which callers
 * query instead of parsing the text.
 */
#include "core/errors/error.h"

namespace tav::errors {

namespace {
// Text() and Wrapped() return references, so the node-less case needs objects that outlive the
// call.
const std::string kEmpty;
const std::vector<Error> kNone;
}  // namespace

Error Error::New(std::string text) {
  Error e;
  e.node_ = std::make_shared<Node>();
  e.node_->text = std::move(text);
  return e;
}

Error Error::Wrapping(std::string text, std::initializer_list<Error> wrapped) {
  return Wrapping(std::move(text), std::vector<Error>(wrapped));
}

Error Error::Wrapping(std::string text, std::vector<Error> wrapped) {
  Error e = New(std::move(text));
  for (auto& w : wrapped) {
    // Empty errors are dropped, so callers may pass optional causes unchecked.
    if (w) e.node_->wrapped.push_back(std::move(w));
  }
  return e;
}

const std::string& Error::Text() const { return node_ ? node_->text : kEmpty; }

const std::vector<Error>& Error::Wrapped() const { return node_ ? node_->wrapped : kNone; }

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return false;
  if (err.Is(target)) return true;
  // Depth first, in wrapping order, stopping at the first match.
  for (const Error& w : err.Wrapped()) {
    if (Is(w, target)) return true;
  }
  return false;
}

Error Wrap(const Error& inner, std::string_view outer) {
  // Wrapping no error stays no error, so a success is never turned into a failure.
  if (!inner) return inner;
  return Error::Wrapping(fmt::format("{}: {}", outer, inner.Text()), {inner});
}

std::string_view RpcCodeName(int code) {
  static constexpr std::string_view kNames[] = {
      "OK",           "Canceled",         "Unknown",           "InvalidArgument",    "DeadlineExceeded",
      "NotFound",     "AlreadyExists",    "PermissionDenied",  "ResourceExhausted",  "FailedPrecondition",
      "Aborted",      "OutOfRange",       "Unimplemented",     "Internal",           "Unavailable",
      "DataLoss",     "Unauthenticated"};
  // Codes run 0 to 16; -1 or 17 reads "Unknown", just as code 2 does.
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return "Unknown";
}

Error NewRpcError(int code, std::string message) {
  // Formatted before message is moved into the status below.
  std::string text = fmt::format("rpc error: code = {} desc = {}", RpcCodeName(code), message);
  return Error::Of(RpcStatus{code, std::move(message)}, std::move(text));
}

std::optional<RpcStatus> RpcStatusOf(const Error& err) {
  if (const RpcStatus* s = err.As<RpcStatus>()) return *s;
  return std::nullopt;
}

Error NewBadRequest(std::string text) { return Error::Of(BadRequestTag{}, std::move(text)); }

bool IsBadRequest(const Error& err) { return Find<BadRequestTag>(err).has_value(); }

}  // namespace tav::errors
