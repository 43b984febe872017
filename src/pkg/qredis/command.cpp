/*
 * Builds the argument lists of Redis commands and marks which argument, if any, is the key a
 * router places the command by. The builders do no I/O and keep no state: they take their strings
 * by value, turn numbers into text, and return a Command for a caller to send. Those with a key
 * right after the name go through KeyCommand, directly or by way of Multi; the script builders set
 * a later index themselves. Argument order matters throughout, because key_index is a position and
 * the server reads arguments by position.
 */
#include "pkg/qredis/command.h"

#include <fmt/format.h>

#include <cmath>

namespace tav::qredis {

// A list holding only the command name gets no key index, so Key() then yields nothing rather than
// pointing past the end.
Command KeyCommand(std::vector<std::string> args) {
  Command c{std::move(args), std::nullopt};
  if (c.args.size() > 1) c.key_index = 1;
  return c;
}

Command KeylessCommand(std::vector<std::string> args) { return Command{std::move(args), std::nullopt}; }

// Infinities are written by hand to carry an explicit sign; other scores take fmt's shortest text
// that reads back to the same double, so 0.1 gives "0.1".
std::string FormatScore(double score) {
  if (std::isinf(score)) return score > 0 ? "+inf" : "-inf";
  return fmt::format("{}", score);
}

namespace cmd {
namespace {

// Negative durations, like zero, add nothing. 2000 ms becomes EX 2, while 1500 ms becomes PX 1500,
// since dividing would lose the half second.
void AppendExpiry(std::vector<std::string>& args, std::chrono::milliseconds expiry) {
  if (expiry.count() <= 0) return;
  if (expiry.count() % 1000 == 0) {
    args.push_back("EX");
    args.push_back(std::to_string(expiry.count() / 1000));
  } else {
    args.push_back("PX");
    args.push_back(std::to_string(expiry.count()));
  }
}

Command Multi(const char* name, std::string key, std::vector<std::string> rest) {
  std::vector<std::string> args;
  args.reserve(rest.size() + 2);
  args.push_back(name);
  args.push_back(std::move(key));
  for (std::string& r : rest) args.push_back(std::move(r));
  return KeyCommand(std::move(args));
}

// The key count must precede the keys, as the server uses it to tell keys from plain arguments:
// two keys and one argument give name, body, "2", k1, k2, a1.
Command Script(const char* name, std::string body, std::vector<std::string> keys,
               std::vector<std::string> argv) {
  std::vector<std::string> args{name, std::move(body), std::to_string(keys.size())};
  for (std::string& k : keys) args.push_back(std::move(k));
  for (std::string& a : argv) args.push_back(std::move(a));
  Command c = KeylessCommand(std::move(args));
  // Index 3 is the first key, after name, body and count. Without keys that position holds a
  // script argument or nothing, so the command stays keyless. The loop above moved the strings out
  // but left the vector's size, so this test still holds.
  if (!keys.empty()) c.key_index = 3;
  return c;
}

}  // namespace

Command Ping() { return KeylessCommand({"PING"}); }
Command Get(std::string key) { return KeyCommand({"GET", std::move(key)}); }

Command Set(std::string key, std::string value, std::chrono::milliseconds expiry) {
  std::vector<std::string> args{"SET", std::move(key), std::move(value)};
  AppendExpiry(args, expiry);
  return KeyCommand(std::move(args));
}

// Uses SET with NX rather than the SETNX command, so the value and its expiry are set in one
// atomic step.
Command SetNX(std::string key, std::string value, std::chrono::milliseconds expiry) {
  std::vector<std::string> args{"SET", std::move(key), std::move(value), "NX"};
  AppendExpiry(args, expiry);
  return KeyCommand(std::move(args));
}

// Only the first key is recorded for routing; on a cluster the keys must share a slot. An empty
// list leaves a bare DEL without a key index.
Command Del(std::vector<std::string> keys) {
  keys.insert(keys.begin(), "DEL");
  return KeyCommand(std::move(keys));
}

Command Exists(std::vector<std::string> keys) {
  keys.insert(keys.begin(), "EXISTS");
  return KeyCommand(std::move(keys));
}

// Unlike in Set, zero and negative times are sent, and the server then deletes the key. 1500 ms
// goes as PEXPIRE 1500.
Command Expire(std::string key, std::chrono::milliseconds expiry) {
  if (expiry.count() % 1000 == 0)
    return KeyCommand({"EXPIRE", std::move(key), std::to_string(expiry.count() / 1000)});
  return KeyCommand({"PEXPIRE", std::move(key), std::to_string(expiry.count())});
}

Command TTL(std::string key) { return KeyCommand({"TTL", std::move(key)}); }
Command Incr(std::string key) { return KeyCommand({"INCR", std::move(key)}); }
Command IncrBy(std::string key, int64_t by) {
  return KeyCommand({"INCRBY", std::move(key), std::to_string(by)});
}
Command HGet(std::string key, std::string field) {
  return KeyCommand({"HGET", std::move(key), std::move(field)});
}

// Flattens the pairs to field, value, field, value in the given order.
Command HSet(std::string key, std::vector<std::pair<std::string, std::string>> fields) {
  std::vector<std::string> rest;
  rest.reserve(fields.size() * 2);
  for (auto& [f, v] : fields) {
    rest.push_back(std::move(f));
    rest.push_back(std::move(v));
  }
  return Multi("HSET", std::move(key), std::move(rest));
}

Command HSetNX(std::string key, std::string field, std::string value) {
  return KeyCommand({"HSETNX", std::move(key), std::move(field), std::move(value)});
}
Command HGetAll(std::string key) { return KeyCommand({"HGETALL", std::move(key)}); }
Command HIncrBy(std::string key, std::string field, int64_t by) {
  return KeyCommand({"HINCRBY", std::move(key), std::move(field), std::to_string(by)});
}
Command HDel(std::string key, std::vector<std::string> fields) {
  return Multi("HDEL", std::move(key), std::move(fields));
}
Command SAdd(std::string key, std::vector<std::string> members) {
  return Multi("SADD", std::move(key), std::move(members));
}
Command SMembers(std::string key) { return KeyCommand({"SMEMBERS", std::move(key)}); }
Command SIsMember(std::string key, std::string member) {
  return KeyCommand({"SISMEMBER", std::move(key), std::move(member)});
}
Command SRem(std::string key, std::vector<std::string> members) {
  return Multi("SREM", std::move(key), std::move(members));
}

Command ZAdd(std::string key, std::vector<ZMember> members) {
  std::vector<std::string> rest;
  rest.reserve(members.size() * 2);
  for (ZMember& m : members) {
    rest.push_back(FormatScore(m.Score));
    rest.push_back(std::move(m.Member));
  }
  return Multi("ZADD", std::move(key), std::move(rest));
}

// Bounds are text so that callers can pass "-inf" or an exclusive "(5".
Command ZCount(std::string key, std::string min, std::string max) {
  return KeyCommand({"ZCOUNT", std::move(key), std::move(min), std::move(max)});
}
Command ZRemRangeByRank(std::string key, int64_t start, int64_t stop) {
  return KeyCommand({"ZREMRANGEBYRANK", std::move(key), std::to_string(start), std::to_string(stop)});
}
Command ZRemRangeByScore(std::string key, std::string min, std::string max) {
  return KeyCommand({"ZREMRANGEBYSCORE", std::move(key), std::move(min), std::move(max)});
}
Command ZRevRangeWithScores(std::string key, int64_t start, int64_t stop) {
  return KeyCommand({"ZREVRANGE", std::move(key), std::to_string(start), std::to_string(stop), "WITHSCORES"});
}
Command ZRange(std::string key, int64_t start, int64_t stop) {
  return KeyCommand({"ZRANGE", std::move(key), std::to_string(start), std::to_string(stop)});
}
Command ZCard(std::string key) { return KeyCommand({"ZCARD", std::move(key)}); }

Command Eval(std::string script, std::vector<std::string> keys, std::vector<std::string> args) {
  return Script("EVAL", std::move(script), std::move(keys), std::move(args));
}
Command EvalSha(std::string sha1, std::vector<std::string> keys, std::vector<std::string> args) {
  return Script("EVALSHA", std::move(sha1), std::move(keys), std::move(args));
}
Command ScriptLoad(std::string script) { return KeylessCommand({"SCRIPT", "LOAD", std::move(script)}); }

// An empty match or a count of zero or less leaves that option out. A cursor has meaning only for
// the node that returned it, so a continued scan must stay on that node, which a keyless command
// does not ensure by itself.
Command Scan(uint64_t cursor, std::string match, int64_t count) {
  std::vector<std::string> args{"SCAN", std::to_string(cursor)};
  if (!match.empty()) {
    args.push_back("MATCH");
    args.push_back(std::move(match));
  }
  if (count > 0) {
    args.push_back("COUNT");
    args.push_back(std::to_string(count));
  }
  return KeylessCommand(std::move(args));
}

Command FlushDB() { return KeylessCommand({"FLUSHDB"}); }

}  // namespace cmd
}  // namespace tav::qredis
