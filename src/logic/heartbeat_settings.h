#pragma once
// What a heartbeat keeps in and reads from Redis besides the backends: the user's login tokens, the
// platform-wide remote-desktop, default-process and USB-approval settings, and the per-terminal
// heartbeat counter. None of these can fail a heartbeat: a Redis failure leaves the reply member at
// its starting value or skips the write.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger/logger.h"
#include "pkg/qredis/redis.h"
#include "pkg/qsync/sync_task_manager.h"

namespace tav::logic {

namespace asio = boost::asio;

// The sorted set of a user's login tokens.
inline constexpr std::string_view kUserLoginTokenPrefix = "userLoginToken:";
inline constexpr std::string_view kHostsOnlineKey = "hostsOnline";
inline constexpr std::string_view kAllowVncAutoKey = "AllowVncAuto";
inline constexpr std::string_view kProcessesKey = "processes";
inline constexpr std::string_view kUsbApprovalKey = "usb_approval";

// The terminals' local account, whatever its letter case.
bool IsLocalAccount(std::string_view username, std::string_view local_user_name);
// A score in the shortest decimal form that reads back to the same value, without an exponent.
std::string ScoreText(double score);

struct LoginTokenInput {
  std::string username;
  std::string token_text;
  std::string register_code;  // as the packet sent it, not trimmed
  double token = 0;
  int64_t limit = 0;  // UserLoginLimit
  std::string local_user_name;
};

// Each of the following sets *failure (when given and not set yet) to the error of a Redis command
// that failed; a missing key or field is no failure.

// Records the terminal's login in the user's set, keeping the newest `limit` logins.
asio::awaitable<void> RecordLoginToken(qredis::Redis& redis, const LoginTokenInput& in,
                                       qredis::Deadline deadline, errors::Error* failure = nullptr);
// The login tokens still valid for the user, newest first (scores as text); the terminal's own token
// alone for the local account or when there is no user name.
asio::awaitable<std::vector<std::string>> ValidTokens(qredis::Redis& redis, const LoginTokenInput& in,
                                                      qredis::Deadline deadline,
                                                      errors::Error* failure = nullptr);
// The remote-desktop auto-accept setting; empty when missing or unreadable.
asio::awaitable<std::string> AllowVncAuto(qredis::Redis& redis, qredis::Deadline deadline,
                                          errors::Error* failure = nullptr);
// The default process list for terminals the platform does not know yet; none when empty or unreadable.
asio::awaitable<std::optional<std::vector<std::string>>> DefaultProcessList(qredis::Redis& redis,
                                                                            qredis::Deadline deadline,
                                                                            errors::Error* failure = nullptr);
// 1 when USB approval requests are allowed, else 0; logs what it read. Its line is written at error
// level on every heartbeat, as the system has it: it counts as a failure only when Redis failed.
asio::awaitable<int64_t> UsbApprovalPermission(qredis::Redis& redis, const logger::Logger& log,
                                               qredis::Deadline deadline, errors::Error* failure = nullptr);
// The synchronous task that counts one heartbeat of the terminal.
qsync::PlainSyncTask HostsOnlineTask(std::shared_ptr<qredis::Redis> redis, std::string devsn);

}  // namespace tav::logic
