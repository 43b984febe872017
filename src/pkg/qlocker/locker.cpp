/*
 * Takes and gives back named locks in Redis by set-if-absent with an expiry. Lock puts the
 * caller's options over the defaults, then tries SetNX with a value made by LockValue; on success
 * it returns a closure holding that value, which later runs the compare-and-delete script. A
 * locker draws its random number once, at construction, and shares its client with the closures it
 * hands out. When blocking, tries repeat on a timer until the block time-out.
 */
#include "pkg/qlocker/locker.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <ctime>
#include <random>

namespace tav::qlocker {

namespace asio = boost::asio;

namespace {

const qredis::Script& ReleaseScript() {
  // GET, compare and DEL in one script so that no other client can take the key in between.
  static const qredis::Script script(
      "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) else return 0 end");
  return script;
}

// Lets a caller await the release whatever the outcome of Lock; an empty function would throw when
// called.
Release Nothing() {
  return []() -> asio::awaitable<void> { co_return; };
}

std::string DrawRandom() {
  auto seed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  std::mt19937_64 gen(static_cast<uint64_t>(seed));
  // Both bounds are inclusive, so the number always has six digits.
  std::uniform_int_distribution<int> dist(100000, 999998);
  return std::to_string(dist(gen));
}

class redisLocker : public Locker {
 public:
  explicit redisLocker(std::shared_ptr<qredis::Redis> client)
      : client_(std::move(client)), random_(DrawRandom()) {}

  asio::awaitable<std::tuple<Release, bool, errors::Error>> Lock(std::string name,
                                                                 std::vector<Option> opts) override {
    options o = options::Defaults();
    o.Apply(opts);
    const bool block = o.Get(kOptionBlock, false);
    const auto expiry =
        std::chrono::duration_cast<std::chrono::milliseconds>(o.Get(kOptionTimeout, Duration()));
    const auto retry = o.Get(kOptionRetryInterval, Duration());
    const auto block_until = std::chrono::steady_clock::now() + o.Get(kOptionBlockTimeout, Duration());
    const std::string key = kKeyPrefix + name;

    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
      // Made anew for each try, so the time in it is that of the try that won.
      std::string value = LockValue(random_);
      auto set = co_await client_->SetNX(key, value, expiry);
      if (!set) co_return std::make_tuple(Nothing(), false, set.error());
      if (*set) {
        // The closure keeps the client alive, but its coroutine reads the captures in place: the
        // Release object must live until the awaited call ends.
        Release release = [client = client_, key, value]() -> asio::awaitable<void> {
          std::vector<std::string> keys{key};
          std::vector<std::string> args{value};
          co_await client->RunScript(ReleaseScript(), std::move(keys), std::move(args));
        };
        co_return std::make_tuple(std::move(release), true, errors::Error());
      }
      if (!block) co_return std::make_tuple(Nothing(), false, errors::Error());
      auto now = std::chrono::steady_clock::now();
      if (now >= block_until) break;
      auto next_try = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(retry);
      // With blocking on and the default times, a try failing at 4.9 s gives a next_try of 5.1 s:
      // the wait is cut at 5 s and the loop ends without another try.
      pause.expires_at(std::min(next_try, block_until));
      co_await pause.async_wait(asio::use_awaitable);
      if (next_try > block_until) break;
    }
    co_return std::make_tuple(Nothing(), false, errors::Error::New("block timeout"));
  }

 private:
  std::shared_ptr<qredis::Redis> client_;
  std::string random_;
};

}  // namespace

std::string LockValue(const std::string& random) {
  auto now = std::chrono::system_clock::now();
  auto since = now.time_since_epoch();
  std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Only the part below one second, padded to nine digits in the text: 5 ms gives 005000000.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000;
  std::tm local{};
  localtime_r(&secs, &local);
  char date[32];
  char zone[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z %Z", &local);
  return fmt::format("{}|{}.{:09d} {}", random, date, nanos, zone);
}

std::shared_ptr<Locker> NewRedisLocker(std::shared_ptr<qredis::Redis> client) {
  return std::make_shared<redisLocker>(std::move(client));
}

}  // namespace tav::qlocker
