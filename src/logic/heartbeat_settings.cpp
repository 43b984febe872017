/*
 * Runs the Redis commands a heartbeat needs and turns each failure into a fallback value instead
 * of an early end. The functions that take a `failure` pointer pass their errors through Note and
 * carry on, so the caller sees the first error next to a usable result. RecordLoginToken and
 * ValidTokens share one sorted set per user, scored by token, so a new login shows up in the list
 * only if it was recorded first. HostsOnlineTask works differently: it runs nothing itself but
 * returns a task that reports its own error.
 */
#include "logic/heartbeat_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "core/strings/strings.h"
#include "pkg/qredis/redis_error.h"

namespace tav::logic {

bool IsLocalAccount(std::string_view username, std::string_view local_user_name) {
  return strings::EqualFold(username, local_user_name);
}

// Without a precision, to_chars gives the fewest digits that read back to the same double, and the
// fixed format rules out an exponent: 1e20 becomes "100000000000000000000". The buffer holds even
// the longest such text, a tiny value with over 300 zeros after the point.
std::string ScoreText(double score) {
  char buf[400];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof(buf), score, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", score);
  return std::string(buf, ptr);
}

namespace {

// Keeps the first Redis failure (a missing key or field is none).
void Note(errors::Error* failure, const errors::Error& err) {
  // A null `failure` means the caller does not want the error, and an error already held is not
  // replaced.
  if (failure && !*failure && err && !qredis::IsNil(err)) *failure = err;
}

std::string TokenKey(const std::string& username) {
  std::string key(kUserLoginTokenPrefix);
  key += username;
  return key;
}

}  // namespace

asio::awaitable<void> RecordLoginToken(qredis::Redis& redis, const LoginTokenInput& in,
                                       qredis::Deadline deadline, errors::Error* failure) {
  // Written as !(token > 0) so that a NaN token is turned away along with zero and negative ones.
  if (!(in.token > 0) || in.username.empty() || IsLocalAccount(in.username, in.local_user_name) ||
      in.limit <= 0) {
    co_return;
  }
  const std::string key = TokenKey(in.username);
  // Counts the logins up to and including this token; newer ones are left out. If the count fails,
  // c stays 0, so nothing is trimmed but the login is still added.
  auto counted = co_await redis.ZCount(key, "0", fmt::format("{:.6f}", in.token), deadline);
  if (!counted) Note(failure, counted.error());
  const int64_t c = counted ? *counted : 0;
  // With c = 5 and a limit of 3, ranks 0 to 1 go, the two oldest. The test must stay strict: at c
  // == limit the end rank would be -1, which Redis reads as the last member, and the whole set
  // would be removed.
  if (c > in.limit) {
    // The lowest scores are the oldest logins.
    auto removed = co_await redis.ZRemRangeByRank(key, 0, c - in.limit - 1, deadline);
    if (!removed) Note(failure, removed.error());
  }
  std::vector<qredis::ZMember> members;
  // The member joins token text and register code, so a repeated heartbeat with the same pair
  // updates its entry instead of adding another.
  members.push_back(qredis::ZMember{in.token, in.token_text + ":" + in.register_code});
  auto added = co_await redis.ZAdd(key, std::move(members), deadline);
  if (!added) Note(failure, added.error());
}

asio::awaitable<std::vector<std::string>> ValidTokens(qredis::Redis& redis, const LoginTokenInput& in,
                                                      qredis::Deadline deadline, errors::Error* failure) {
  std::vector<std::string> out;
  const bool local = in.limit < 0 || in.username.empty() || IsLocalAccount(in.username, in.local_user_name);
  if (local) {
    out.push_back(in.token_text);
    co_return out;
  }
  // Ranks count from the highest score, so a limit of 3 asks for ranks 0 to 2. A limit of 0 gives
  // the end rank -1, which Redis takes as the whole set. On failure the list stays empty; the
  // terminal's own token is not put in its place.
  auto members = co_await redis.ZRevRangeWithScores(TokenKey(in.username), 0, in.limit - 1, deadline);
  if (!members) {
    Note(failure, members.error());
    co_return out;
  }
  out.reserve(members->size());
  for (const auto& m : *members) out.push_back(ScoreText(m.Score));
  co_return out;
}

asio::awaitable<std::string> AllowVncAuto(qredis::Redis& redis, qredis::Deadline deadline,
                                          errors::Error* failure) {
  auto v = co_await redis.Get(std::string(kAllowVncAutoKey), deadline);
  if (!v) Note(failure, v.error());
  co_return v ? std::move(*v) : std::string();
}

asio::awaitable<std::optional<std::vector<std::string>>> DefaultProcessList(qredis::Redis& redis,
                                                                            qredis::Deadline deadline,
                                                                            errors::Error* failure) {
  auto v = co_await redis.HGet(std::string(kProcessesKey), "_all_", deadline);
  if (!v) Note(failure, v.error());
  // An empty value has to leave here, since the loop below would turn it into a list holding one
  // empty name.
  if (!v || v->empty()) co_return std::nullopt;
  std::vector<std::string> names;
  size_t start = 0;
  // Splits at each comma without trimming or dropping anything: "a,,b" gives "a", "" and "b", and
  // a trailing comma gives an empty last name.
  for (;;) {
    const size_t comma = v->find(',', start);
    if (comma == std::string::npos) {
      names.push_back(v->substr(start));
      break;
    }
    names.push_back(v->substr(start, comma - start));
    start = comma + 1;
  }
  co_return names;
}

asio::awaitable<int64_t> UsbApprovalPermission(qredis::Redis& redis, const logger::Logger& log,
                                               qredis::Deadline deadline, errors::Error* failure) {
  auto v = co_await redis.HGet(std::string(kUsbApprovalKey), "permission", deadline);
  const errors::Error err = v ? errors::Error{} : v.error();
  if (err && !qredis::IsNil(err)) {
    Note(failure, err);
    log.Errorf("query redis usb_approval.permission: {}, err: {}", std::string(), err);
  } else {
    log.RoutineErrorf("query redis usb_approval.permission: {}, err: {}", v ? *v : std::string(), err);
  }
  if (!v) co_return 0;
  log.Infof("query redis usb_approval.permission err is nil");
  // Only the exact text "True" allows requests; "true" or "1" gives 0.
  const int64_t permission = *v == "True" ? 1 : 0;
  log.Infof("resp ClientConfig.UsbApprovalPermission: {} ", permission);
  co_return permission;
}

qsync::PlainSyncTask HostsOnlineTask(std::shared_ptr<qredis::Redis> redis, std::string devsn) {
  // The coroutine reads `redis` and `devsn` from the closure, so the closure must stay alive until
  // the coroutine has finished.
  return [redis = std::move(redis), devsn = std::move(devsn)]() -> asio::awaitable<errors::Error> {
    auto n = co_await redis->HIncrBy(std::string(kHostsOnlineKey), devsn, 1);
    if (!n) co_return errors::Errorf("add client {}  heartbeat times fail: {}", devsn, n.error());
    co_return errors::Error{};
  };
}

}  // namespace tav::logic
