#pragma once
// The process's Redis client. One object is shared by every request and background task; each call
// is a coroutine on the io_context and takes an optional deadline (the request's), besides the
// `Timeout` that bounds every exchange with the server.
//
// Results: an error reply of the server becomes an error carrying the server's text ("NOSCRIPT ...",
// "WRONGTYPE ..."); a missing value (GET of an absent key, HGET of an absent field) is the nil result,
// recognised with IsNil(err).
//
// GCC 12 rejects a braced list inside a co_await expression ("array used as initializer"): build a
// list of keys, fields or members in a statement of its own, or call first and co_await the result:
//   auto del = redis.Del({"a", "b"});  auto n = co_await std::move(del);
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "pkg/qredis/client_kind.h"
#include "pkg/qredis/command.h"
#include "pkg/qredis/config.h"
#include "pkg/qredis/redis_error.h"
#include "pkg/qredis/reply.h"
#include "pkg/qredis/router.h"
#include "pkg/qredis/script.h"

namespace tav::qredis {

namespace asio = boost::asio;
template <class T>
using Task = asio::awaitable<errors::Result<T>>;

// Commands sent together in one round trip; Redis::Exec gives their replies in the order added.
class Pipeline {
 public:
  Pipeline& Add(Command c) {
    cmds_.push_back(std::move(c));
    return *this;
  }
  size_t Size() const { return cmds_.size(); }
  bool Empty() const { return cmds_.empty(); }
  const std::vector<Command>& Commands() const { return cmds_; }

 private:
  std::vector<Command> cmds_;
};

// The first error reply among a pipeline's replies (nil replies are not errors); absent if none.
errors::Error FirstError(const std::vector<Reply>& replies);

struct ScanPage {
  std::vector<std::string> Keys;
  uint64_t Cursor = 0;  // 0: the scan is complete
};

// The [cursor, keys] reply of SCAN.
errors::Result<ScanPage> ReadScanPage(const Reply& r);

class Redis {
 public:
  explicit Redis(std::unique_ptr<Router> router, ClientKind kind = ClientKind::kSingle);
  ~Redis();
  Redis(const Redis&) = delete;
  Redis& operator=(const Redis&) = delete;

  // Any command. An error reply is returned as the error; a nil reply stays a reply (IsNil()).
  Task<Reply> Do(std::vector<std::string> args, Deadline deadline = {});
  Task<Reply> Do(Command c, Deadline deadline = {});
  // The replies of a pipeline, error replies included; the error result means it could not be run.
  Task<std::vector<Reply>> Exec(const Pipeline& pipe, Deadline deadline = {});

  Task<std::string> Ping(Deadline deadline = {});
  Task<std::string> Get(std::string key, Deadline deadline = {});
  // expiry zero: the key does not expire.
  Task<void> Set(std::string key, std::string value, std::chrono::milliseconds expiry = {},
                 Deadline deadline = {});
  // True when the key was set (it did not exist).
  Task<bool> SetNX(std::string key, std::string value, std::chrono::milliseconds expiry = {},
                   Deadline deadline = {});
  Task<int64_t> Del(std::vector<std::string> keys, Deadline deadline = {});
  Task<int64_t> Exists(std::vector<std::string> keys, Deadline deadline = {});
  // True when the key exists and now has the expiry.
  Task<bool> Expire(std::string key, std::chrono::milliseconds expiry, Deadline deadline = {});
  // Remaining lifetime; -1s for a key without expiry, -2s for a missing key, as the server says.
  Task<std::chrono::seconds> TTL(std::string key, Deadline deadline = {});
  Task<int64_t> Incr(std::string key, Deadline deadline = {});
  Task<int64_t> IncrBy(std::string key, int64_t by, Deadline deadline = {});

  Task<std::string> HGet(std::string key, std::string field, Deadline deadline = {});
  // Number of fields that were new.
  Task<int64_t> HSet(std::string key, std::vector<std::pair<std::string, std::string>> fields,
                     Deadline deadline = {});
  Task<bool> HSetNX(std::string key, std::string field, std::string value, Deadline deadline = {});
  // A missing key gives an empty map.
  Task<std::map<std::string, std::string>> HGetAll(std::string key, Deadline deadline = {});
  Task<int64_t> HIncrBy(std::string key, std::string field, int64_t by, Deadline deadline = {});
  Task<int64_t> HDel(std::string key, std::vector<std::string> fields, Deadline deadline = {});

  Task<int64_t> SAdd(std::string key, std::vector<std::string> members, Deadline deadline = {});
  Task<std::vector<std::string>> SMembers(std::string key, Deadline deadline = {});
  Task<bool> SIsMember(std::string key, std::string member, Deadline deadline = {});
  Task<int64_t> SRem(std::string key, std::vector<std::string> members, Deadline deadline = {});

  Task<int64_t> ZAdd(std::string key, std::vector<ZMember> members, Deadline deadline = {});
  // min and max in the server's notation: "0", "(5", "-inf", "+inf", "1700000000.500000".
  Task<int64_t> ZCount(std::string key, std::string min, std::string max, Deadline deadline = {});
  Task<int64_t> ZRemRangeByRank(std::string key, int64_t start, int64_t stop, Deadline deadline = {});
  Task<int64_t> ZRemRangeByScore(std::string key, std::string min, std::string max, Deadline deadline = {});
  // Highest scores first.
  Task<std::vector<ZMember>> ZRevRangeWithScores(std::string key, int64_t start, int64_t stop,
                                                 Deadline deadline = {});
  Task<std::vector<std::string>> ZRange(std::string key, int64_t start, int64_t stop, Deadline deadline = {});
  Task<int64_t> ZCard(std::string key, Deadline deadline = {});

  // A script's reply as it is; an error raised by the script is the error.
  Task<Reply> Eval(std::string script, std::vector<std::string> keys, std::vector<std::string> args,
                   Deadline deadline = {});
  // "NOSCRIPT ..." when the server does not hold the script.
  Task<Reply> EvalSha(std::string sha1, std::vector<std::string> keys, std::vector<std::string> args,
                      Deadline deadline = {});
  Task<std::string> ScriptLoad(std::string script, Deadline deadline = {});
  // EVALSHA, and EVAL when the server answers NOSCRIPT (it loads the script for the next time). On a
  // cluster both go to the node of the first key.
  Task<Reply> RunScript(const Script& script, std::vector<std::string> keys, std::vector<std::string> args,
                        Deadline deadline = {});

  // One SCAN step; an empty match matches every key, count 0 leaves the server's default.
  Task<ScanPage> Scan(uint64_t cursor, std::string match, int64_t count, Deadline deadline = {});
  Task<void> FlushDB(Deadline deadline = {});

  Router& router() { return *router_; }
  ClientKind Kind() const { return kind_; }

 private:
  std::unique_ptr<Router> router_;
  ClientKind kind_;
};

// Builds the client the block asks for (ChooseKind: single node, sentinel failover or cluster) and
// proves the server answers PING with "PONG"; otherwise the error "unreachable redis host" (wrapping
// the cause). For a cluster, the slot map is loaded first; for sentinels, the master is looked up.
asio::awaitable<errors::Result<std::shared_ptr<Redis>>> NewRedis(Config conf, asio::any_io_executor ex);

// Start-up form of NewRedis, for a thread that is not running the io_context (it waits for the
// result): on error it writes the error text to standard error with a date and time prefix and ends
// the process with status 1.
std::shared_ptr<Redis> MustRedis(const Config& conf, asio::any_io_executor ex);

}  // namespace tav::qredis
