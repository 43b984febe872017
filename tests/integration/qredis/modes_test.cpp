// One suite of commands run unchanged against a single node, a sentinel set-up and a 3-master
// cluster with replicas; then what only a cluster or a sentinel set-up can do: move a slot under
// traffic, fail over a master.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "pkg/qredis/cluster_router.h"
#include "pkg/qredis/key_slot.h"
#include "pkg/qredis/parallel.h"
#include "pkg/qredis/redis.h"
#include "pkg/qredis/scan_keys.h"
#include "pkg/qredis/sentinel_router.h"
#include "support/io_runner.h"
#include "support/redis_cluster.h"
#include "support/redis_sentinel.h"
#include "support/redis_server.h"
#include "support/wait_until.h"

namespace tav::qredis {
namespace {

using namespace std::chrono_literals;
using support::IoRunner;
using support::RedisCli;

enum class Backend { kSingle, kSentinel, kCluster };

support::RedisServer& SharedSingle() {
  static support::RedisServer server;
  return server;
}

Config ConfigFor(Backend b) {
  Config conf;
  conf.Timeout = 2s;
  conf.Retries = 3;
  switch (b) {
    case Backend::kSingle:
      conf.Host = SharedSingle().Address();
      break;
    case Backend::kSentinel:
      conf.Host = support::RedisSentinelSet::Shared().SentinelHosts();
      conf.MasterName = support::RedisSentinelSet::Shared().MasterName();
      break;
    case Backend::kCluster:
      conf.Host = support::RedisCluster::Shared().Hosts();
      break;
  }
  return conf;
}

std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  switch (info.param) {
    case Backend::kSingle:
      return "Single";
    case Backend::kSentinel:
      return "Sentinel";
    case Backend::kCluster:
      return "Cluster";
  }
  return "Unknown";
}

class Commands : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    auto r = io_.Run(NewRedis(ConfigFor(GetParam()), io_.Executor()));
    ASSERT_TRUE(r) << r.error().Text();
    redis_ = *r;
    ASSERT_TRUE(io_.Run(redis_->FlushDB()));
  }

  // A flush reaches a cluster's replicas a moment after the masters; a scan visits replicas too.
  void WaitReplicasEmpty() {
    if (GetParam() != Backend::kCluster) return;
    for (auto* node : support::RedisCluster::Shared().Nodes()) {
      EXPECT_TRUE(support::WaitUntil([&] { return RedisCli(node->Port(), {"DBSIZE"}).rfind("0", 0) == 0; },
                                     2s, "node " + node->Address() + " empty"));
    }
  }

  IoRunner io_{2};
  std::shared_ptr<Redis> redis_;
};

INSTANTIATE_TEST_SUITE_P(AllKinds, Commands,
                         ::testing::Values(Backend::kSingle, Backend::kSentinel, Backend::kCluster),
                         BackendName);

TEST_P(Commands, StringsAndExpiry) {
  auto& r = *redis_;
  EXPECT_EQ(io_.Run(r.Ping()).value(), "PONG");
  EXPECT_TRUE(IsNil(io_.Run(r.Get("s:absent")).error()));
  EXPECT_TRUE(io_.Run(r.Set("s:plain", std::string("v\r\n\0x", 5))));
  EXPECT_EQ(io_.Run(r.Get("s:plain")).value(), std::string("v\r\n\0x", 5));
  EXPECT_EQ(io_.Run(r.TTL("s:plain")).value(), -1s);
  EXPECT_EQ(io_.Run(r.TTL("s:absent")).value(), -2s);
  EXPECT_TRUE(io_.Run(r.Set("s:exp", "1", 100s)));
  auto ttl = io_.Run(r.TTL("s:exp")).value();
  EXPECT_TRUE(ttl > 90s && ttl <= 100s) << ttl.count();
  EXPECT_TRUE(io_.Run(r.SetNX("s:nx", "first", 60s)).value());
  EXPECT_FALSE(io_.Run(r.SetNX("s:nx", "second")).value());
  EXPECT_EQ(io_.Run(r.Get("s:nx")).value(), "first");
  EXPECT_GT(io_.Run(r.TTL("s:nx")).value(), 0s);
  EXPECT_TRUE(io_.Run(r.Expire("s:plain", 50s)).value());
  EXPECT_FALSE(io_.Run(r.Expire("s:absent", 50s)).value());
  EXPECT_GT(io_.Run(r.TTL("s:plain")).value(), 0s);
  EXPECT_EQ(io_.Run(r.Incr("s:n")).value(), 1);
  EXPECT_EQ(io_.Run(r.IncrBy("s:n", 41)).value(), 42);
  EXPECT_EQ(io_.Run(r.IncrBy("s:n", -50)).value(), -8);
  // Keys of one hash tag share a slot, so multi-key commands work on a cluster too.
  std::vector<std::string> keys{"{t}a", "{t}b", "{t}none"};
  EXPECT_TRUE(io_.Run(r.Set("{t}a", "1")));
  EXPECT_TRUE(io_.Run(r.Set("{t}b", "2")));
  EXPECT_EQ(io_.Run(r.Exists(keys)).value(), 2);
  EXPECT_EQ(io_.Run(r.Del(keys)).value(), 2);
  EXPECT_EQ(io_.Run(r.Exists({"{t}a"})).value(), 0);
  // A command on the wrong type, or on a value that is no number, carries the server's own text.
  auto wrong = io_.Run(r.HGet("s:plain", "f"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(IsServerError(wrong.error()));
  EXPECT_EQ(wrong.error().Text().rfind("WRONGTYPE", 0), 0u) << wrong.error().Text();
  auto not_int = io_.Run(r.Incr("s:plain"));
  ASSERT_FALSE(not_int);
  EXPECT_EQ(not_int.error().Text(), "ERR value is not an integer or out of range");
}

TEST_P(Commands, HashesAndSets) {
  auto& r = *redis_;
  EXPECT_TRUE(io_.Run(r.HGetAll("h")).value().empty());
  EXPECT_EQ(io_.Run(r.HSet("h", {{"devsn", "D1"}, {"status", "3"}})).value(), 2);
  EXPECT_EQ(io_.Run(r.HSet("h", {{"status", "4"}, {"extra", ""}})).value(), 1);  // one field new
  EXPECT_EQ(io_.Run(r.HGet("h", "status")).value(), "4");
  EXPECT_FALSE(io_.Run(r.HSetNX("h", "devsn", "D2")).value());
  EXPECT_TRUE(io_.Run(r.HSetNX("h", "timestamp", "1700000000")).value());
  EXPECT_EQ(io_.Run(r.HIncrBy("h", "all", 1)).value(), 1);
  EXPECT_EQ(io_.Run(r.HIncrBy("h", "all", 4)).value(), 5);
  EXPECT_EQ(io_.Run(r.HDel("h", {"status", "extra", "nope"})).value(), 2);
  EXPECT_EQ(io_.Run(r.HGetAll("h")).value(),
            (std::map<std::string, std::string>{{"devsn", "D1"}, {"timestamp", "1700000000"}, {"all", "5"}}));
  EXPECT_TRUE(IsNil(io_.Run(r.HGet("h", "status")).error()));

  EXPECT_TRUE(io_.Run(r.SMembers("set")).value().empty());
  EXPECT_EQ(io_.Run(r.SAdd("set", {"{\"id\":1}", "b", "b", "c"})).value(), 3);
  EXPECT_TRUE(io_.Run(r.SIsMember("set", "b")).value());
  EXPECT_FALSE(io_.Run(r.SIsMember("set", "z")).value());
  EXPECT_EQ(io_.Run(r.SRem("set", {"b", "z"})).value(), 1);
  auto members = io_.Run(r.SMembers("set")).value();
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"c", "{\"id\":1}"}));
}

TEST_P(Commands, SortedSetsWithScores) {
  auto& r = *redis_;
  EXPECT_EQ(
      io_.Run(r.ZAdd("z", {{1700000000.5, "1,2"}, {1700000001, "2,3"}, {1700000002.25, "3,4"}})).value(), 3);
  EXPECT_EQ(io_.Run(r.ZAdd("z", {{1700000003, "1,2"}})).value(), 0);  // re-adding updates the score
  EXPECT_EQ(io_.Run(r.ZCount("z", "(1700000001", "+inf")).value(), 2);
  EXPECT_EQ(io_.Run(r.ZCount("z", "0", "1700000002.250000")).value(), 2);
  EXPECT_EQ(io_.Run(r.ZRange("z", 0, -1)).value(), (std::vector<std::string>{"2,3", "3,4", "1,2"}));
  EXPECT_EQ(io_.Run(r.ZRevRangeWithScores("z", 0, 1)).value(),
            (std::vector<ZMember>{{1700000003, "1,2"}, {1700000002.25, "3,4"}}));
  EXPECT_EQ(io_.Run(r.ZRemRangeByRank("z", 0, 0)).value(), 1);  // the lowest score goes
  EXPECT_EQ(io_.Run(r.ZRemRangeByScore("z", "0", "1700000002.25")).value(), 1);
  EXPECT_EQ(io_.Run(r.ZRange("z", 0, -1)).value(), (std::vector<std::string>{"1,2"}));
  EXPECT_EQ(io_.Run(r.ZCard("z")).value(), 1);
  EXPECT_TRUE(io_.Run(r.ZRevRangeWithScores("none", 0, -1)).value().empty());
}

// The regulator's pipeline touches keys in different slots: on a cluster it is split by node and
// put back together; replies, nil and error replies included, stay in the caller's order.
TEST_P(Commands, PipelineAcrossSlotsKeepsTheCallersOrder) {
  auto& r = *redis_;
  ASSERT_TRUE(io_.Run(r.Set("str", "v")));
  Pipeline pipe;
  std::vector<Reply> want;
  for (int i = 0; i < 40; ++i) {
    std::string window = "RedisRegulator|30s|" + std::to_string(i % 8);
    pipe.Add(cmd::HIncrBy(window, "all", 1));
    want.push_back(Reply::Integer(i / 8 + 1));
    pipe.Add(cmd::Set("k" + std::to_string(i), std::to_string(i)));
    want.push_back(Reply::Status("OK"));
    pipe.Add(cmd::Get("k" + std::to_string(i)));
    want.push_back(Reply::String(std::to_string(i)));
  }
  pipe.Add(cmd::Get("RedisRegulatorOption|30s|limit"));
  want.push_back(Reply::Nil());
  pipe.Add(cmd::HGet("str", "f"));
  auto replies = io_.Run(r.Exec(pipe));
  ASSERT_TRUE(replies) << replies.error().Text();
  ASSERT_EQ(replies->size(), want.size() + 1);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*replies)[i], want[i]) << i;
  EXPECT_EQ(replies->back().Str().rfind("WRONGTYPE", 0), 0u) << replies->back().Describe();
  EXPECT_EQ(FirstError(*replies).Text().rfind("WRONGTYPE", 0), 0u);
  auto none = io_.Run(r.Exec(Pipeline()));
  EXPECT_TRUE(none && none->empty());
  if (GetParam() == Backend::kCluster) {
    std::set<uint16_t> slots;
    for (const Command& c : pipe.Commands()) slots.insert(KeySlot(*c.Key()));
    EXPECT_GT(slots.size(), 10u);
  }
}

TEST_P(Commands, ScriptsRunBySha1WithEvalFallback) {
  auto& r = *redis_;
  ASSERT_TRUE(io_.Run(r.Do({"SCRIPT", "FLUSH"})));
  // A body unique to the run, so no node holds it yet: EVALSHA fails, EVAL runs it.
  Script script("return {KEYS[1], ARGV[1], redis.call('INCR', KEYS[1])}");
  for (const std::string key : {"counter:a", "counter:b", "counter:c", "counter:a"}) {
    std::vector<std::string> keys{key};
    std::vector<std::string> args{"x"};
    auto got = io_.Run(r.RunScript(script, keys, args));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Elements().at(0), Reply::String(key));
  }
  EXPECT_EQ(io_.Run(r.Get("counter:a")).value(), "2");
  // SCRIPT LOAD reaches every master, so EVALSHA works whatever node the key lives on.
  auto sha = io_.Run(r.ScriptLoad("return redis.call('GET', KEYS[1])")).value();
  for (const std::string key : {"counter:a", "counter:b", "counter:c"}) {
    std::vector<std::string> keys{key};
    EXPECT_TRUE(io_.Run(r.EvalSha(sha, keys, {})));
  }
  auto unknown = io_.Run(r.EvalSha(std::string(40, '0'), {"counter:a"}, {}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text().rfind("NOSCRIPT", 0), 0u) << unknown.error().Text();
  auto raised = io_.Run(r.Eval("return redis.error_reply('MY failure')", {"counter:a"}, {}));
  ASSERT_FALSE(raised);
  EXPECT_EQ(raised.error().Text(), "MY failure");
  // The locker's release: delete the key only while it holds our value.
  const std::string release =
      "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) else return 0 end";
  EXPECT_TRUE(io_.Run(r.Set("qlocker:x", "mine")));
  EXPECT_EQ(io_.Run(r.Eval(release, {"qlocker:x"}, {"theirs"})).value(), Reply::Integer(0));
  EXPECT_EQ(io_.Run(r.Eval(release, {"qlocker:x"}, {"mine"})).value(), Reply::Integer(1));

  // Any command, as the caller spells it.
  EXPECT_EQ(io_.Run(r.Do({"GET", "absent"})).value(), Reply::Nil());
  EXPECT_EQ(io_.Run(r.Do({"SET", "done", "yes"})).value(), Reply::Status("OK"));
  auto bad = io_.Run(r.Do({"NOSUCHCOMMAND", "done"}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsServerError(bad.error()));
}

TEST_P(Commands, ScanKeysFindsEveryMatchingKey) {
  auto& r = *redis_;
  Pipeline fill;
  std::set<std::string> want;
  for (int i = 0; i < 300; ++i) {
    std::string key = "RedisRegulator|30s|" + std::to_string(i);
    fill.Add(cmd::Set(key, "x"));
    want.insert(key);
  }
  for (int i = 0; i < 30; ++i) fill.Add(cmd::Set("other:" + std::to_string(i), "x"));
  ASSERT_TRUE(io_.Run(r.Exec(fill)));
  auto [keys, err] = io_.Run(ScanKeys(r, "RedisRegulator|30s|*", 10));
  EXPECT_FALSE(err) << err.Text();
  // A cluster lists a key once per node holding it (master and replica): compare as sets.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), want);
  EXPECT_GE(keys.size(), want.size());
  if (GetParam() != Backend::kCluster) {
    EXPECT_EQ(keys.size(), want.size());
  }
}

TEST_P(Commands, ScanKeysOnAnEmptyDatabase) {
  WaitReplicasEmpty();
  auto [keys, err] = io_.Run(ScanKeys(*redis_, "*", 100));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(keys.empty()) << keys.size() << " keys, first " << keys.front();
}

// Many callers on two threads share two connections per server, on keys of many slots: every answer
// is the caller's own, and no command is lost or repeated.
TEST_P(Commands, ConcurrentCallersEachGetTheirOwnAnswer) {
  Config conf = ConfigFor(GetParam());
  conf.PoolSize = 2;
  auto made = io_.Run(NewRedis(conf, io_.Executor()));
  ASSERT_TRUE(made) << made.error().Text();
  constexpr int kCallers = 100;
  constexpr int kRounds = 20;
  std::atomic<int> failures{0}, mismatches{0};
  io_.Run([&]() -> asio::awaitable<void> {
    std::vector<asio::awaitable<int>> callers;
    for (int id = 0; id < kCallers; ++id) {
      callers.push_back([](Redis& r, int id, std::atomic<int>& failures,
                           std::atomic<int>& mismatches) -> asio::awaitable<int> {
        const std::string key = "c:" + std::to_string(id);
        for (int round = 0; round < kRounds; ++round) {
          const std::string value = std::to_string(id) + ":" + std::to_string(round);
          if (round % 2 == 0) {
            Pipeline pipe;
            pipe.Add(cmd::Set(key, value)).Add(cmd::Get(key)).Add(cmd::Incr("n:" + std::to_string(id % 10)));
            auto replies = co_await r.Exec(pipe);
            if (!replies) {
              ++failures;
            } else if ((*replies)[1] != Reply::String(value) ||
                       (*replies)[2].type() != Reply::Type::kInteger) {
              ++mismatches;
            }
          } else {
            if (!co_await r.Set(key, value)) ++failures;
            auto got = co_await r.Get(key);
            if (!got) {
              ++failures;
            } else if (*got != value) {
              ++mismatches;
            }
            if (!co_await r.Incr("n:" + std::to_string(id % 10))) ++failures;
          }
        }
        co_return 0;
      }(**made, id, failures, mismatches));
    }
    co_await RunAll(std::move(callers));
  }());
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  // Each counter was incremented by ten callers, kRounds times each.
  for (int k = 0; k < 10; ++k) EXPECT_EQ(io_.Run(redis_->Get("n:" + std::to_string(k))).value(), "200");
}

TEST(ClientKind, AddressesAndMasterNameChooseTheClient) {
  IoRunner io;
  auto& cluster = support::RedisCluster::Shared();
  auto& sentinels = support::RedisSentinelSet::Shared();
  auto two = [](const std::string& hosts) { return hosts.substr(0, hosts.find(',', hosts.find(',') + 1)); };

  Config conf;
  conf.Timeout = 2s;
  conf.Host = two(cluster.Hosts());
  auto c = io.Run(NewRedis(conf, io.Executor()));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->Kind(), ClientKind::kCluster);
  EXPECT_TRUE(io.Run((*c)->Set("kind", "cluster")));

  conf.Host = two(sentinels.SentinelHosts());
  conf.MasterName = sentinels.MasterName();
  auto s = io.Run(NewRedis(conf, io.Executor()));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->Kind(), ClientKind::kSentinel);
  EXPECT_TRUE(io.Run((*s)->Set("kind", "sentinel")));
  EXPECT_EQ(RedisCli(sentinels.Master().Port(), {"GET", "kind"}), "sentinel\n");

  conf = Config();
  conf.Host = cluster.Nodes().front()->Address();
  conf.ForceCluster = true;
  conf.MasterName = "ignored";
  auto f = io.Run(NewRedis(conf, io.Executor()));
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ((*f)->Kind(), ClientKind::kCluster);
}

TEST(ClientKind, UnreachableSetUps) {
  IoRunner io;
  auto& sentinels = support::RedisSentinelSet::Shared();
  struct Case {
    std::string name;
    Config conf;
  };
  std::vector<Case> cases(3);
  cases[0].name = "a master name the sentinels do not know";
  cases[0].conf.Host = sentinels.SentinelHosts();
  cases[0].conf.MasterName = "nosuchmaster";
  cases[1].name = "cluster seeds that are not in cluster mode";
  cases[1].conf.Host = SharedSingle().Address() + "," + SharedSingle().Address();
  cases[2].name = "no sentinel answers";
  cases[2].conf.Host = "127.0.0.1:" + std::to_string(support::FreeLoopbackPort());
  cases[2].conf.MasterName = "mymaster";
  for (Case& c : cases) {
    c.conf.Timeout = 500ms;
    auto r = io.Run(NewRedis(c.conf, io.Executor()));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), "unreachable redis host") << c.name;
  }
}

struct Traffic {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<std::string, std::vector<int64_t>> answers;
  std::atomic<int> failures{0};
  std::string first_failure;
};

// Waits until the callers have had n more answers (or failures): traffic has met the cluster as it is
// now.
::testing::AssertionResult Progress(Traffic& t, size_t n) {
  auto seen = [&t] {
    std::lock_guard lock(t.mu);
    size_t c = static_cast<size_t>(t.failures.load());
    for (const auto& [key, got] : t.answers) c += got.size();
    return c;
  };
  const size_t from = seen();
  return support::WaitUntil([&] { return seen() >= from + n; }, 10s, "traffic to go on");
}

// One caller: INCR of key in a pipeline with a key of another slot, until told to stop.
asio::awaitable<int> Increments(Redis& redis, std::string key, int id, Traffic& t) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!t.stop) {
    Pipeline pipe;
    pipe.Add(cmd::Incr(key)).Add(cmd::Incr("still:" + std::to_string(id)));
    auto r = co_await redis.Exec(pipe);
    {
      std::lock_guard lock(t.mu);
      if (!r || r->at(0).IsError()) {
        if (t.failures++ == 0) t.first_failure = r ? r->at(0).Describe() : r.error().Text();
      } else {
        t.answers[key].push_back(r->at(0).Int());
      }
    }
    pause.expires_after(1ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return 0;
}

// The slot of the counters moves to another master while callers keep incrementing them: every
// INCR is answered exactly once (each answer is a value no other call saw) and none is lost (the
// final counts equal the number of answers).
TEST(Cluster, SlotMovesDuringTrafficWithoutLostOrRepeatedCommands) {
  auto& cluster = support::RedisCluster::Shared();
  IoRunner io;
  Config conf = ConfigFor(Backend::kCluster);
  auto redis = io.Run(NewRedis(conf, io.Executor())).value();

  const std::vector<std::string> keys{"{move}a", "{move}b", "{move}c", "{move}d"};
  const int slot = KeySlot("{move}");
  const int source = cluster.SlotOwnerPort(slot);
  ASSERT_GT(source, 0);
  int target = -1;
  for (int port : cluster.MasterPorts()) {
    if (port != source) target = port;
  }
  ASSERT_GT(target, 0);
  // Keys already there before the move, so that MIGRATE has something to carry.
  for (const auto& k : keys) ASSERT_TRUE(io.Run(redis->Set(k, "0")));

  Traffic traffic;
  std::thread runner([&] {
    io.Run([](Redis& r, const std::vector<std::string>& keys, Traffic& t) -> asio::awaitable<void> {
      std::vector<asio::awaitable<int>> callers;
      for (int id = 0; id < 8; ++id) callers.push_back(Increments(r, keys[id % keys.size()], id, t));
      co_await RunAll(std::move(callers));
    }(*redis, keys, traffic));
  });

  ASSERT_TRUE(Progress(traffic, 50));
  const std::string source_id = cluster.NodeId(source);
  const std::string target_id = cluster.NodeId(target);
  const std::string s = std::to_string(slot);
  RedisCli(target, {"CLUSTER", "SETSLOT", s, "IMPORTING", source_id});
  RedisCli(source, {"CLUSTER", "SETSLOT", s, "MIGRATING", target_id});
  EXPECT_TRUE(Progress(traffic, 50));  // traffic meets ASK for keys not yet moved... and for new ones
  for (;;) {
    auto listed = RedisCli(source, {"CLUSTER", "GETKEYSINSLOT", s, "100"});
    std::vector<std::string> args{"MIGRATE", "127.0.0.1", std::to_string(target), "", "0", "5000", "KEYS"};
    std::istringstream in(listed);
    std::string k;
    size_t n = args.size();
    while (in >> k) args.push_back(k);
    if (args.size() == n) break;
    RedisCli(source, args);
    EXPECT_TRUE(Progress(traffic, 20));  // traffic meets the keys half moved
  }
  // The documented order: the new owner first, then the old one (which from then on answers MOVED),
  // then the others.
  RedisCli(target, {"CLUSTER", "SETSLOT", s, "NODE", target_id});
  RedisCli(source, {"CLUSTER", "SETSLOT", s, "NODE", target_id});
  for (int port : cluster.MasterPorts()) {
    if (port != source && port != target) RedisCli(port, {"CLUSTER", "SETSLOT", s, "NODE", target_id});
  }
  EXPECT_TRUE(Progress(traffic, 50));  // traffic meets MOVED
  traffic.stop = true;
  runner.join();

  EXPECT_EQ(traffic.failures.load(), 0) << traffic.first_failure;
  EXPECT_EQ(cluster.SlotOwnerPort(slot), target);
  for (const auto& key : keys) {
    auto& got = traffic.answers[key];
    std::sort(got.begin(), got.end());
    ASSERT_FALSE(got.empty()) << key;
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << key << " answered twice";
    EXPECT_EQ(got.front(), 1) << key;
    EXPECT_EQ(got.back(), static_cast<int64_t>(got.size())) << key << " lost a command";
    EXPECT_EQ(io.Run(redis->Get(key)).value(), std::to_string(got.size())) << key;
  }
}

// A master fails over to its replica (CLUSTER FAILOVER, coordinated): the client follows the
// redirections and commands go on.
TEST(Cluster, FollowsAMasterFailover) {
  auto& cluster = support::RedisCluster::Shared();
  IoRunner io;
  auto redis = io.Run(NewRedis(ConfigFor(Backend::kCluster), io.Executor())).value();
  const int slot = KeySlot("{failover}");
  ASSERT_TRUE(io.Run(redis->Set("{failover}k", "before")));
  const int master = cluster.SlotOwnerPort(slot);
  int replica = -1;
  for (auto* node : cluster.Nodes()) {
    auto role = RedisCli(node->Port(), {"ROLE"});
    if (role.rfind("slave", 0) == 0 && role.find("\n" + std::to_string(master) + "\n") != std::string::npos)
      replica = node->Port();
  }
  ASSERT_GT(replica, 0);
  // Without FORCE the replica catches up with its master before taking over: no write is lost.
  RedisCli(replica, {"CLUSTER", "FAILOVER"});
  ASSERT_TRUE(support::WaitUntil([&] { return cluster.SlotOwnerPort(slot) == replica; }, 5s,
                                 "the replica to own the slot"));
  EXPECT_EQ(io.Run(redis->Get("{failover}k")).value(), "before");
  EXPECT_TRUE(io.Run(redis->Set("{failover}k", "after")));
  EXPECT_EQ(RedisCli(replica, {"GET", "{failover}k"}), "after\n");
  cluster.WaitHealthy();
}

TEST(Sentinel, CommandsSucceedAgainAfterTheMasterIsKilled) {
  support::RedisSentinelSet set("failover");
  set.WaitReady();
  IoRunner io;
  Config conf;
  conf.Host = set.SentinelHosts();
  conf.MasterName = set.MasterName();
  conf.Timeout = 1s;
  auto redis = io.Run(NewRedis(conf, io.Executor())).value();
  ASSERT_TRUE(io.Run(redis->Set("k", "before")));
  ASSERT_TRUE(support::WaitUntil(
      [&] {
        return RedisCli(set.Replica().Port(), {"GET", "k"}) == "before\n";
      },
      2s, "the write at the replica"));

  set.Master().Stop();
  auto recovered = [&] {
    auto got = io.Run(redis->Get("k"));
    return got && *got == "before" && io.Run(redis->Set("k", "after"));
  };
  // Detection takes 1 s, then the election.
  ASSERT_TRUE(support::WaitUntil(recovered, 15s, "a read and a write after the failover", 100ms));
  // The promoted replica now takes the writes (a sentinel may still be catching up on the switch).
  EXPECT_EQ(dynamic_cast<SentinelRouter&>(redis->router()).MasterAddress(), set.Replica().Address());
  EXPECT_EQ(RedisCli(set.Replica().Port(), {"GET", "k"}), "after\n");
}

}  // namespace
}  // namespace tav::qredis
