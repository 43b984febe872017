#pragma once
// Errors are values. An Error is either absent (no error) or carries a text and the errors it wraps,
// so that an outer text can be added while the codes inside stay recoverable with Find<T>.
#include <any>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace tav::errors {

class Error {
 public:
  Error() = default;  // absent

  // A plain error with its text.
  static Error New(std::string text);
  // An error that is a typed value (ErrCode, RemoteError, RpcStatus, ...): Find<T> recovers it.
  template <class T>
  static Error Of(T value, std::string text) {
    Error e = New(std::move(text));
    e.node_->payload = std::move(value);
    return e;
  }
  // An error with its own full text that wraps the given errors (absent ones are skipped).
  static Error Wrapping(std::string text, std::initializer_list<Error> wrapped);
  static Error Wrapping(std::string text, std::vector<Error> wrapped);

  explicit operator bool() const { return node_ != nullptr; }
  bool Ok() const { return node_ == nullptr; }
  // The full text; empty for an absent error.
  const std::string& Text() const;
  // The errors this one wraps directly.
  const std::vector<Error>& Wrapped() const;
  // This error's own typed value, if any (not the wrapped ones').
  const std::any* Payload() const { return node_ ? &node_->payload : nullptr; }

  template <class T>
  const T* As() const {
    return node_ ? std::any_cast<T>(&node_->payload) : nullptr;
  }

  // Identity of the underlying value: two copies of one error are the same error.
  bool Is(const Error& other) const { return node_ && node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> wrapped;
    std::any payload;
  };
  std::shared_ptr<Node> node_;
};

// Walks err and everything it wraps, depth first, and returns the first value of type T.
template <class T>
std::optional<T> Find(const Error& err) {
  if (!err) return std::nullopt;
  if (const T* v = err.As<T>()) return *v;
  for (const Error& w : err.Wrapped()) {
    if (auto found = Find<T>(w)) return found;
  }
  return std::nullopt;
}

// True when target is err or is wrapped anywhere inside it.
bool Is(const Error& err, const Error& target);

// "outer: inner" that keeps inner recoverable.
Error Wrap(const Error& inner, std::string_view outer);

// fmt-style formatting whose Error arguments are printed by their text and wrapped, like a
// %w verb: Errorf("query {} failed: {}", name, err).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args);

// The status of a backend RPC, carried only by the error the RPC client returned itself: an
// error that wraps it in text of its own no longer carries the status.
struct RpcStatus {
  int code = 0;  // grpc::StatusCode value
  std::string message;
};
// Text "rpc error: code = <name> desc = <message>", as backends' clients print a status.
Error NewRpcError(int code, std::string message);
std::string_view RpcCodeName(int code);
std::optional<RpcStatus> RpcStatusOf(const Error& err);

// A well-known bad-request error, recognised through wrapping (for handlers that answer 400).
struct BadRequestTag {};
Error NewBadRequest(std::string text = "bad request");
bool IsBadRequest(const Error& err);

template <class T>
using Result = tl::expected<T, Error>;
using tl::unexpected;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string text) { return tl::unexpected<Error>(Error::New(std::move(text))); }

}  // namespace tav::errors

template <>
struct fmt::formatter<tav::errors::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tav::errors::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Text()) : "<nil>", ctx);
  }
};

namespace tav::errors {
namespace detail {
inline void Collect(std::vector<Error>&) {}
template <class A, class... Rest>
void Collect(std::vector<Error>& out, A&& a, Rest&&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (a) out.push_back(a);
  }
  Collect(out, std::forward<Rest>(rest)...);
}
}  // namespace detail

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> wrapped;
  detail::Collect(wrapped, args...);
  return Error::Wrapping(fmt::format(f, std::forward<Args>(args)...), std::move(wrapped));
}
}  // namespace tav::errors
