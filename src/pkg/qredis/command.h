#pragma once
// A command as it goes to the server: its arguments and where its key is among them, so that a
// router that spreads keys over nodes can place it. The builders in namespace cmd are shared by the
// typed operations of Redis and by callers composing a Pipeline.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tav::qredis {

// The latest moment by which a call must complete (a request's deadline); none: only the client's
// `Timeout` bounds it.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

struct Command {
  std::vector<std::string> args;
  // Index in args of the (first) key; none for commands without a key (PING, SCAN, SCRIPT LOAD).
  std::optional<size_t> key_index;

  std::string_view Name() const { return args.empty() ? std::string_view() : std::string_view(args[0]); }
  std::optional<std::string_view> Key() const {
    if (!key_index || *key_index >= args.size()) return std::nullopt;
    return std::string_view(args[*key_index]);
  }
};

// A command whose key, if any, is its second argument (the usual layout: GET key, HSET key ...).
Command KeyCommand(std::vector<std::string> args);
// A command without a key.
Command KeylessCommand(std::vector<std::string> args);

struct ZMember {
  double Score = 0;
  std::string Member;
  friend bool operator==(const ZMember&, const ZMember&) = default;
};

// Scores as Redis reads them back exactly: the shortest decimal form, "inf"/"-inf" for infinities.
std::string FormatScore(double score);

namespace cmd {
Command Ping();
Command Get(std::string key);
// expiry zero: no expiry; whole seconds go as EX, anything finer as PX.
Command Set(std::string key, std::string value, std::chrono::milliseconds expiry = {});
Command SetNX(std::string key, std::string value, std::chrono::milliseconds expiry = {});
Command Del(std::vector<std::string> keys);
Command Exists(std::vector<std::string> keys);
Command Expire(std::string key, std::chrono::milliseconds expiry);
Command TTL(std::string key);
Command Incr(std::string key);
Command IncrBy(std::string key, int64_t by);
Command HGet(std::string key, std::string field);
Command HSet(std::string key, std::vector<std::pair<std::string, std::string>> fields);
Command HSetNX(std::string key, std::string field, std::string value);
Command HGetAll(std::string key);
Command HIncrBy(std::string key, std::string field, int64_t by);
Command HDel(std::string key, std::vector<std::string> fields);
Command SAdd(std::string key, std::vector<std::string> members);
Command SMembers(std::string key);
Command SIsMember(std::string key, std::string member);
Command SRem(std::string key, std::vector<std::string> members);
Command ZAdd(std::string key, std::vector<ZMember> members);
Command ZCount(std::string key, std::string min, std::string max);
Command ZRemRangeByRank(std::string key, int64_t start, int64_t stop);
Command ZRemRangeByScore(std::string key, std::string min, std::string max);
Command ZRevRangeWithScores(std::string key, int64_t start, int64_t stop);
Command ZRange(std::string key, int64_t start, int64_t stop);
Command ZCard(std::string key);
Command Eval(std::string script, std::vector<std::string> keys, std::vector<std::string> args);
Command EvalSha(std::string sha1, std::vector<std::string> keys, std::vector<std::string> args);
Command ScriptLoad(std::string script);
Command Scan(uint64_t cursor, std::string match, int64_t count);
Command FlushDB();
}  // namespace cmd

}  // namespace tav::qredis
