/*
 * Turns typed Redis calls into commands, sends them through the router that the client owns, and
 * converts the replies to the caller's types. Methods for a single command go through Run, which
 * pairs the command with a conversion; Exec hands a whole pipeline to the router and returns the
 * replies unconverted. NewRedis builds the router for the configured kind, wraps it in a client,
 * checks it with PING and then warms idle connections. Tasks use the router by reference, so a
 * Redis object must outlive the calls made on it.
 */
#include "pkg/qredis/redis.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "core/logger/logger.h"
#include "core/proc/fatal.h"
#include "pkg/qredis/cluster_router.h"
#include "pkg/qredis/node_router.h"
#include "pkg/qredis/sentinel_router.h"
#include "core/strings/strings.h"

namespace tav::qredis {

namespace {

// Runs one command and converts its reply; error replies and nil come back through the conversion.
template <class T, class Convert>
Task<T> Run(Router& router, Command c, Deadline deadline, Convert convert) {
  // The router takes batches, so a single command travels as a batch of one. The command, deadline
  // and conversion live in the coroutine frame, while router is a reference that must stay valid
  // until the task ends.
  std::vector<Command> cmds;
  cmds.push_back(std::move(c));
  auto replies = co_await router.Exec(std::move(cmds), deadline);
  // A router error means there is nothing to convert. Past this check, front() relies on the
  // router giving a reply for the one command sent.
  if (!replies) co_return errors::Fail(replies.error());
  co_return convert(replies->front());
}

// These conversions are what Run applies to a reply. The first four leave error replies and nil to
// the Reply accessors, while ToOk and ToReply test for an error reply themselves.
errors::Result<int64_t> ToInt(const Reply& r) { return r.AsInteger(); }
errors::Result<bool> ToBool(const Reply& r) { return r.AsBool(); }
errors::Result<std::string> ToString(const Reply& r) { return r.AsString(); }
errors::Result<std::vector<std::string>> ToStrings(const Reply& r) { return r.AsStrings(); }

// Success means only that the reply is not an error; its text is not compared with "OK".
errors::Result<void> ToOk(const Reply& r) {
  if (r.IsError()) return errors::Fail(r.AsError());
  return {};
}

// Shared by Do, Eval, EvalSha and RunScript. Nil passes through as a value, so their callers test
// IsNil() on the reply, not on the error.
errors::Result<Reply> ToReply(const Reply& r) {
  if (r.IsError()) return errors::Fail(r.AsError());
  return r;
}

}  // namespace

// Meant for the result of Exec, which succeeds even if single commands were refused. The search
// goes in order: for the replies OK, error A, error B it returns A. An empty list gives the absent
// error too.
errors::Error FirstError(const std::vector<Reply>& replies) {
  for (const Reply& r : replies) {
    if (r.IsError()) return r.AsError();
  }
  return {};
}

// The error test comes first so that the server's text is kept and not replaced by the message
// about an unexpected shape. A reply with cursor 17 and keys a and b gives Keys {a, b} and Cursor
// 17. A page can have no keys while its cursor is not 0, so loops must end on Cursor, not on an
// empty Keys.
errors::Result<ScanPage> ReadScanPage(const Reply& r) {
  if (r.IsError()) return errors::Fail(r.AsError());
  if (!r.IsArray() || r.Elements().size() != 2) {
    return errors::Fail("redis: unexpected SCAN reply " + r.Describe());
  }
  auto next = r.Elements()[0].AsInteger();
  if (!next) return errors::Fail(next.error());
  auto keys = r.Elements()[1].AsStrings();
  if (!keys) return errors::Fail(keys.error());
  return ScanPage{std::move(*keys), static_cast<uint64_t>(*next)};
}

// router must not be null: the destructor and the command methods dereference it without a test.
Redis::Redis(std::unique_ptr<Router> router, ClientKind kind) : router_(std::move(router)), kind_(kind) {}
// Closes the router while it is still whole. NodeRouter's own destructor calls Close again, which
// then finds no connections.
Redis::~Redis() { router_->Close(); }

Task<Reply> Redis::Do(std::vector<std::string> args, Deadline deadline) {
  return Do(KeyCommand(std::move(args)), deadline);
}

// Not a coroutine itself: the command is moved into Run's task at once, but nothing is sent until
// that task is awaited.
Task<Reply> Redis::Do(Command c, Deadline deadline) {
  return Run<Reply>(*router_, std::move(c), deadline, ToReply);
}

Task<std::vector<Reply>> Redis::Exec(const Pipeline& pipe, Deadline deadline) {
  // The router takes its list by value, so the commands are copied here and pipe may be changed or
  // destroyed before the task is awaited.
  return router_->Exec(pipe.Commands(), deadline);
}

Task<std::string> Redis::Ping(Deadline deadline) {
  return Run<std::string>(*router_, cmd::Ping(), deadline, ToString);
}

Task<std::string> Redis::Get(std::string key, Deadline deadline) {
  return Run<std::string>(*router_, cmd::Get(std::move(key)), deadline, ToString);
}

Task<void> Redis::Set(std::string key, std::string value, std::chrono::milliseconds expiry,
                      Deadline deadline) {
  return Run<void>(*router_, cmd::Set(std::move(key), std::move(value), expiry), deadline, ToOk);
}

Task<bool> Redis::SetNX(std::string key, std::string value, std::chrono::milliseconds expiry,
                        Deadline deadline) {
  // Nil is tested first, so a key that already exists gives a plain false and not an error.
  return Run<bool>(*router_, cmd::SetNX(std::move(key), std::move(value), expiry), deadline,
                   [](const Reply& r) -> errors::Result<bool> {
                     // SET ... NX answers OK when it set the key and nil when the key was there.
                     if (r.IsNil()) return false;
                     return r.AsBool();
                   });
}

Task<int64_t> Redis::Del(std::vector<std::string> keys, Deadline deadline) {
  return Run<int64_t>(*router_, cmd::Del(std::move(keys)), deadline, ToInt);
}

// The server counts a key once for each mention: {"a", "a"} gives 2 when a exists, whereas Del on
// the same list gives 1.
Task<int64_t> Redis::Exists(std::vector<std::string> keys, Deadline deadline) {
  return Run<int64_t>(*router_, cmd::Exists(std::move(keys)), deadline, ToInt);
}

Task<bool> Redis::Expire(std::string key, std::chrono::milliseconds expiry, Deadline deadline) {
  return Run<bool>(*router_, cmd::Expire(std::move(key), expiry), deadline, ToBool);
}

Task<std::chrono::seconds> Redis::TTL(std::string key, Deadline deadline) {
  return Run<std::chrono::seconds>(*router_, cmd::TTL(std::move(key)), deadline,
                                   [](const Reply& r) -> errors::Result<std::chrono::seconds> {
                                     // The number is wrapped unchanged: 42 becomes 42s, and the
                                     // markers -1 and -2 become negative durations, so test the
                                     // sign before using the result as a waiting time.
                                     auto n = r.AsInteger();
                                     if (!n) return errors::Fail(n.error());
                                     return std::chrono::seconds(*n);
                                   });
}

Task<int64_t> Redis::Incr(std::string key, Deadline deadline) {
  return Run<int64_t>(*router_, cmd::Incr(std::move(key)), deadline, ToInt);
}

Task<int64_t> Redis::IncrBy(std::string key, int64_t by, Deadline deadline) {
  return Run<int64_t>(*router_, cmd::IncrBy(std::move(key), by), deadline, ToInt);
}

Task<std::string> Redis::HGet(std::string key, std::string field, Deadline deadline) {
  return Run<std::string>(*router_, cmd::HGet(std::move(key), std::move(field)), deadline, ToString);
}

// A result of 0 is still a success: it means that the given fields existed and were overwritten.
Task<int64_t> Redis::HSet(std::string key, std::vector<std::pair<std::string, std::string>> fields,
                          Deadline deadline) {
  return Run<int64_t>(*router_, cmd::HSet(std::move(key), std::move(fields)), deadline, ToInt);
}

Task<bool> Redis::HSetNX(std::string key, std::string field, std::string value, Deadline deadline) {
  return Run<bool>(*router_, cmd::HSetNX(std::move(key), std::move(field), std::move(value)), deadline,
                   ToBool);
}

Task<std::map<std::string, std::string>> Redis::HGetAll(std::string key, Deadline deadline) {
  return Run<std::map<std::string, std::string>>(*router_, cmd::HGetAll(std::move(key)), deadline,
                                                 [](const Reply& r) { return r.AsStringMap(); });
}

Task<int64_t> Redis::HIncrBy(std::string key, std::string field, int64_t by, Deadline deadline) {
  return Run<int64_t>(*router_, cmd::HIncrBy(std::move(key), std::move(field), by), deadline, ToInt);
}

Task<int64_t> Redis::HDel(std::string key, std::vector<std::string> fields, Deadline deadline) {
  return Run<int64_t>(*router_, cmd::HDel(std::move(key), std::move(fields)), deadline, ToInt);
}

Task<int64_t> Redis::SAdd(std::string key, std::vector<std::string> members, Deadline deadline) {
  return Run<int64_t>(*router_, cmd::SAdd(std::move(key), std::move(members)), deadline, ToInt);
}

Task<std::vector<std::string>> Redis::SMembers(std::string key, Deadline deadline) {
  return Run<std::vector<std::string>>(*router_, cmd::SMembers(std::move(key)), deadline, ToStrings);
}

Task<bool> Redis::SIsMember(std::string key, std::string member, Deadline deadline) {
  return Run<bool>(*router_, cmd::SIsMember(std::move(key), std::move(member)), deadline, ToBool);
}

Task<int64_t> Redis::SRem(std::string key, std::vector<std::string> members, Deadline deadline) {
  return Run<int64_t>(*router_, cmd::SRem(std::move(key), std::move(members)), deadline, ToInt);
}

Task<int64_t> Redis::ZAdd(std::string key, std::vector<ZMember> members, Deadline deadline) {
  return Run<int64_t>(*router_, cmd::ZAdd(std::move(key), std::move(members)), deadline, ToInt);
}

// The bounds stay text because a form such as "(5", which excludes 5 itself, cannot be held in a
// double.
Task<int64_t> Redis::ZCount(std::string key, std::string min, std::string max, Deadline deadline) {
  return Run<int64_t>(*router_, cmd::ZCount(std::move(key), std::move(min), std::move(max)), deadline, ToInt);
}

// Ranks start at 0 with the lowest score, both ends are included, and negative ranks count from
// the end. To keep the 100 highest, pass 0 and -101: with 103 members, -101 is rank 2, so ranks 0
// to 2 are removed.
Task<int64_t> Redis::ZRemRangeByRank(std::string key, int64_t start, int64_t stop, Deadline deadline) {
  return Run<int64_t>(*router_, cmd::ZRemRangeByRank(std::move(key), start, stop), deadline, ToInt);
}

Task<int64_t> Redis::ZRemRangeByScore(std::string key, std::string min, std::string max, Deadline deadline) {
  return Run<int64_t>(*router_, cmd::ZRemRangeByScore(std::move(key), std::move(min), std::move(max)),
                      deadline, ToInt);
}

Task<std::vector<ZMember>> Redis::ZRevRangeWithScores(std::string key, int64_t start, int64_t stop,
                                                      Deadline deadline) {
  return Run<std::vector<ZMember>>(
      *router_, cmd::ZRevRangeWithScores(std::move(key), start, stop), deadline,
      [](const Reply& r) -> errors::Result<std::vector<ZMember>> {
        // An error reply keeps the server's text; another reply that is not an array is described
        // in a new error.
        if (!r.IsArray())
          return errors::Fail(r.IsError() ? r.AsError()
                                          : errors::Error::New("redis: unexpected reply " + r.Describe()));
        const auto& el = r.Elements();
        // The reply is a flat list of members and scores in turn, so an odd length means that the
        // pairs cannot be trusted and the whole reply is refused.
        if (el.size() % 2 != 0) return errors::Fail("redis: odd number of elements in a member/score reply");
        std::vector<ZMember> out;
        out.reserve(el.size() / 2);
        // The elements a, 2, b, 1 become {2, a} and {1, b}, in the server's order. One element
        // that fails to convert fails the whole call, with no partial list.
        for (size_t i = 0; i + 1 < el.size(); i += 2) {
          auto member = el[i].AsString();
          if (!member) return errors::Fail(member.error());
          auto score = el[i + 1].AsDouble();
          if (!score) return errors::Fail(score.error());
          out.push_back(ZMember{*score, std::move(*member)});
        }
        return out;
      });
}

// Lowest scores first, the reverse of ZRevRangeWithScores; both ends are included, so 0 and -1
// give the whole set.
Task<std::vector<std::string>> Redis::ZRange(std::string key, int64_t start, int64_t stop,
                                             Deadline deadline) {
  return Run<std::vector<std::string>>(*router_, cmd::ZRange(std::move(key), start, stop), deadline,
                                       ToStrings);
}

Task<int64_t> Redis::ZCard(std::string key, Deadline deadline) {
  return Run<int64_t>(*router_, cmd::ZCard(std::move(key)), deadline, ToInt);
}

Task<Reply> Redis::Eval(std::string script, std::vector<std::string> keys, std::vector<std::string> args,
                        Deadline deadline) {
  return Run<Reply>(*router_, cmd::Eval(std::move(script), std::move(keys), std::move(args)), deadline,
                    ToReply);
}

Task<Reply> Redis::EvalSha(std::string sha1, std::vector<std::string> keys, std::vector<std::string> args,
                           Deadline deadline) {
  return Run<Reply>(*router_, cmd::EvalSha(std::move(sha1), std::move(keys), std::move(args)), deadline,
                    ToReply);
}

Task<std::string> Redis::ScriptLoad(std::string script, Deadline deadline) {
  return Run<std::string>(*router_, cmd::ScriptLoad(std::move(script)), deadline, ToString);
}

Task<Reply> Redis::RunScript(const Script& script, std::vector<std::string> keys,
                             std::vector<std::string> args, Deadline deadline) {
  // keys and args are copied here because the EVAL below may still need them. script is a
  // reference used after this await, so it must outlive the task.
  auto by_sha = co_await Run<Reply>(*router_, cmd::EvalSha(script.Sha1(), keys, args), deadline, ToReply);
  // rfind with position 0 is a prefix test. NOSCRIPT means that the script did not run, so sending
  // it again is no repeat; after another error it may already have changed data, and that error is
  // returned. The deadline is a point in time, so both calls share one budget.
  if (by_sha || by_sha.error().Text().rfind("NOSCRIPT", 0) != 0) co_return by_sha;
  co_return co_await Run<Reply>(*router_, cmd::Eval(script.Body(), std::move(keys), std::move(args)),
                                deadline, ToReply);
}

// Begin with cursor 0 and pass each page's Cursor to the next call until it comes back as 0. A key
// may turn up more than once along the way.
Task<ScanPage> Redis::Scan(uint64_t cursor, std::string match, int64_t count, Deadline deadline) {
  return Run<ScanPage>(*router_, cmd::Scan(cursor, std::move(match), count), deadline, ReadScanPage);
}

Task<void> Redis::FlushDB(Deadline deadline) { return Run<void>(*router_, cmd::FlushDB(), deadline, ToOk); }

asio::awaitable<errors::Result<std::shared_ptr<Redis>>> NewRedis(Config conf, asio::any_io_executor ex) {
  ClientKind kind = ChooseKind(conf);
  std::unique_ptr<Router> router;
  // Each case must set router, since the PING below dereferences it.
  switch (kind) {
    case ClientKind::kCluster:
      // A cluster has one database only: DB, MasterName and SentinelPassword play no part.
      router = std::make_unique<ClusterRouter>(
          ex, ClusterOptions{SplitHosts(conf.Host), conf.Username, conf.Password, conf.Timeout, conf.PoolSize,
                             conf.Retries});
      break;
    case ClientKind::kSentinel:
      // Two sets of credentials are kept apart: SentinelPassword is passed on its own, while the
      // username, password and database go into the ConnOptions.
      router = std::make_unique<SentinelRouter>(
          ex, SentinelOptions{SplitHosts(conf.Host), conf.MasterName, conf.SentinelPassword,
                              ConnOptions{"", conf.Username, conf.Password, conf.DB, conf.Timeout},
                              conf.PoolSize, conf.Retries});
      break;
    case ClientKind::kSingle:
      router = std::make_unique<NodeRouter>(
          ex, ConnOptions{conf.Host, conf.Username, conf.Password, conf.DB, conf.Timeout}, conf.PoolSize,
          conf.Retries);
      break;
  }
  // Once the client owns the router, the early return below also closes it, through the client's
  // destructor.
  auto client = std::make_shared<Redis>(std::move(router), kind);
  auto pong = co_await client->Ping();
  if (!pong || *pong != "PONG") {
    // Both failures end up under the same outer error: a PING that failed keeps its own error as
    // the cause, and a wrong answer is quoted in a new one.
    errors::Error cause = pong ? errors::Error::New(fmt::format("PING answered {}", strings::Quote(*pong))) : pong.error();
    co_return errors::Fail(errors::Error::Wrapping("unreachable redis host", {cause}));
  }
  // Warm returns nothing, so a failed warm-up does not fail start-up. On a single node with
  // IdleConn 3 and a larger pool, PING has normally filled slot 0, so Warm reuses it and dials
  // slots 1 and 2.
  co_await client->router().Warm(conf.IdleConn);
  co_return client;
}

std::shared_ptr<Redis> MustRedis(const Config& conf, asio::any_io_executor ex) {
  // get() blocks this thread until ex has run the coroutine; called on the only thread that runs
  // ex, it would wait forever.
  auto result = asio::co_spawn(ex, NewRedis(conf, ex), asio::use_future).get();
  // Fatal ends the process, so the dereference below is reached only with a value.
  if (!result) proc::Fatal(result.error().Text());
  return *result;
}

}  // namespace tav::qredis
