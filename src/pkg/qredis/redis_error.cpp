/*
 * Makes and recognises the client's errors by an attached tag, not by their text: a maker stores
 * the tag with errors::Error::Of, and the matching test looks for it with errors::Find.
 */
#include "pkg/qredis/redis_error.h"

namespace tav::qredis {

errors::Error NilError() { return errors::Error::Of(NilTag{}, kNilText); }
bool IsNil(const errors::Error& err) { return errors::Find<NilTag>(err).has_value(); }

errors::Error ServerError(std::string text) { return errors::Error::Of(ServerErrorTag{}, std::move(text)); }
bool IsServerError(const errors::Error& err) { return errors::Find<ServerErrorTag>(err).has_value(); }

errors::Error ConnError(std::string text) { return errors::Error::Of(ConnErrorTag{}, std::move(text)); }
bool IsConnError(const errors::Error& err) { return errors::Find<ConnErrorTag>(err).has_value(); }

// Carries the connection tag with its flag set, so IsConnError is true for a time-out too; retry
// code must also ask IsTimeout.
errors::Error TimeoutError() { return errors::Error::Of(ConnErrorTag{true}, "i/o timeout"); }
bool IsTimeout(const errors::Error& err) {
  auto tag = errors::Find<ConnErrorTag>(err);
  return tag && tag->timeout;
}

// Has a tag of its own, so IsConnError is false and NodeRouter does not retry it.
errors::Error DeadlineError() { return errors::Error::Of(DeadlineTag{}, "context deadline exceeded"); }
bool IsCallerDeadline(const errors::Error& err) { return errors::Find<DeadlineTag>(err).has_value(); }

}  // namespace tav::qredis
