#pragma once
// A backend's failure as it reported it: its own code (a text such as "10400") and message. The
// value travels as an Error whose text is "remote error: <code> - <msg>"; AsRemoteErr gets it back
// from the error, from anything that wraps it, or from such a text alone when the value was lost
// on the way (for example after crossing a process boundary as text).
#include <optional>
#include <string>

#include "core/errors/error.h"

namespace tav::qerror {

class RemoteError {
 public:
  RemoteError() = default;
  RemoteError(std::string code, std::string msg) : code_(std::move(code)), msg_(std::move(msg)) {}

  const std::string& Code() const { return code_; }
  const std::string& Message() const { return msg_; }
  // "remote error: " + code + " - " + msg
  std::string Error() const;

  friend bool operator==(const RemoteError&, const RemoteError&) = default;

 private:
  std::string code_;
  std::string msg_;
};

inline constexpr std::string_view kRemoteErrorPrefix = "remote error: ";

errors::Error NewRemoteError(std::string code, std::string msg);

// The remote error carried by err or any error it wraps; else, when err's own text starts with
// "remote error: ", the code and message read from the rest of the text, split at the first " - "
// (nothing when there is no " - "); else nothing.
std::optional<RemoteError> AsRemoteErr(const errors::Error& err);

}  // namespace tav::qerror
