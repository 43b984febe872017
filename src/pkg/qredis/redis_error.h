#pragma once
// The errors the Redis client returns besides plain texts: the missing-value result ("redis: nil"),
// error replies of the server (their text as the server wrote it, "NOSCRIPT ...", "WRONGTYPE ..."),
// and failures of the connection itself, which the client may retry on a fresh connection.
#include <string>

#include "core/errors/error.h"

namespace tav::qredis {

inline constexpr const char* kNilText = "redis: nil";

// Payloads, recoverable with errors::Find<T>.
struct NilTag {};
struct ServerErrorTag {};
struct ConnErrorTag {
  bool timeout = false;
};
struct DeadlineTag {};

// The missing-value result: GET of an absent key, HGET of an absent field, ...
errors::Error NilError();
bool IsNil(const errors::Error& err);

// An error reply of the server; the text is the server's own.
errors::Error ServerError(std::string text);
bool IsServerError(const errors::Error& err);

// The connection failed (refused, reset, closed, timed out): nothing is known of the command's fate.
errors::Error ConnError(std::string text);
bool IsConnError(const errors::Error& err);
// A connection that stopped answering within `Timeout`: "i/o timeout".
errors::Error TimeoutError();
bool IsTimeout(const errors::Error& err);
// The caller's deadline passed first: "context deadline exceeded"; the connection stays in use.
errors::Error DeadlineError();
bool IsCallerDeadline(const errors::Error& err);

}  // namespace tav::qredis
