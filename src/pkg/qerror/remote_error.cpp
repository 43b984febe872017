/*
 * Packs a backend's code and message into an Error and recovers the pair, preferring the carried
 * value over parsing the text.
 */
#include "pkg/qerror/remote_error.h"

namespace tav::qerror {

namespace {
constexpr std::string_view kSeparator = " - ";
}  // namespace

std::string RemoteError::Error() const {
  std::string text(kRemoteErrorPrefix);
  text.append(code_).append(kSeparator).append(msg_);
  return text;
}

errors::Error NewRemoteError(std::string code, std::string msg) {
  RemoteError remote(std::move(code), std::move(msg));
  // The text is built before remote is moved away, which may empty its strings.
  std::string text = remote.Error();
  return errors::Error::Of(std::move(remote), std::move(text));
}

std::optional<RemoteError> AsRemoteErr(const errors::Error& err) {
  if (!err) return std::nullopt;
  if (auto found = errors::Find<RemoteError>(err)) return found;
  std::string_view text = err.Text();
  if (!text.starts_with(kRemoteErrorPrefix)) return std::nullopt;
  text.remove_prefix(kRemoteErrorPrefix.size());
  const size_t sep = text.find(kSeparator);
  if (sep == std::string_view::npos) return std::nullopt;
  // "remote error: 10400 - a - b" yields code "10400" and message "a - b".
  return RemoteError(std::string(text.substr(0, sep)), std::string(text.substr(sep + kSeparator.size())));
}

}  // namespace tav::qerror
