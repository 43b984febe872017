// The floor of a heartbeat: the backend calls and Redis commands that the gateway makes for one
// heartbeat, issued directly from coroutines with the gateway's own gRPC and Redis clients, without
// HTTP, form decoding, JSON or logging. Its rate is what the gateway could reach if everything but the
// backend work were free.
//
//   floor_harness --management HOST:PORT --monitor HOST:PORT --redis HOST:PORT
//                 [--terminals N] [--users U] [--concurrency C] [--duration S] [--threads T]
//                 [--login-limit L] [--rate R] [--transport native|library]
//
// Without --rate, C heartbeats are kept in flight (each one starts when another ends): the peak rate.
// With --rate, heartbeats fall due at R per second, as agentsim's rate mode sends them, at most C in
// flight and the rest waiting (dropped, as agentsim drops them, once 8 C + 256 wait); latency then
// counts from the instant each heartbeat was due.
//
// Per heartbeat, with the gateway's kind of fan-out (a parallel group of coroutines) and the same mix of
// optional parts as agentsim sends:
//   first phase, beside each other: QueryUserInformation, QueryClientInformation, QueryClientInfo;
//   login token recording: ZCOUNT, ZREMRANGEBYRANK when over the limit, ZADD on "userLoginToken:<user>";
//   second phase, beside each other: QueryClientBacklogCommand, QueryClientUpdateInformation, GET
//   "terminalExitDomainToken:<devsn>", SMEMBERS "MessagesUser:<user>", HGET "fileMonitor"/"fileProtect"
//   "version"; and, not awaited (the gateway hands them to its task manager): ReportClientInfo,
//   ReportClientStatusInformation, and now and then ReportClientAlarm, ReportMessageRespond with
//   NotifyWebTpmTask, ReportCommandRespond;
//   then ZREVRANGE WITHSCORES, GET "AllowVncAuto", HINCRBY "hostsOnline" (not awaited), HGET
//   "usb_approval" "permission".
// Prints one line: "floor hbps=... p50_ms=... p99_ms=... cpu_us_per_hb=... switches_per_hb=...
// heartbeats=... errors=...",
// the CPU time being this process's own (user + system) over the run, reports included.
#include <fmt/format.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/program_options.hpp>
#include <chrono>
#include <iostream>
#include <random>
#include <thread>

#include "packet.h"
#include "pkg/qredis/redis.h"
#include "rpc/management.h"
#include "rpc/monitor.h"
#include "stats.h"

namespace asio = boost::asio;
namespace po = boost::program_options;
namespace mpb = orvel::service::tav::management;
namespace monpb = orvel::service::tav::monitor;
using Clock = std::chrono::steady_clock;
using tav::agentsim::PacketOptions;

namespace {

// Runs the tasks beside each other and waits for all, as the gateway's fan-out does.
asio::awaitable<void> RunAll(std::vector<asio::awaitable<void>> tasks) {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::move(tasks.front()), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  for (auto& t : tasks) ops.push_back(asio::co_spawn(ex, std::move(t), asio::deferred));
  auto wait = asio::experimental::make_parallel_group(std::move(ops))
                  .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)co_await std::move(wait);
}

struct Settings {
  std::string management, monitor, redis;
  uint64_t terminals = 1000;
  int concurrency = 64;
  double duration = 20;
  int threads = 2;
  int64_t login_limit = 3;
  double rate = 0;  // > 0: heartbeats due at this rate instead of a closed loop
  std::string transport = "native";
  PacketOptions packet;
};

void Stamp(google::protobuf::Timestamp* ts, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  ts->set_seconds(ns / 1000000000);
  ts->set_nanos(static_cast<int32_t>(ns % 1000000000));
}

float R(std::mt19937_64& rng, double lo, double hi) {
  return static_cast<float>(std::uniform_real_distribution<double>(lo, hi)(rng));
}

// The status sample the gateway converts from agentsim's packet: the same fields, similar values.
void FillStatus(monpb::ReportClientStatusInformationRequest& req, uint64_t terminal, std::mt19937_64& rng,
                const std::string& user) {
  auto* s = req.mutable_clientstatus();
  s->set_load("0.52 0.61 0.70");
  auto* cpu = s->mutable_cpu();
  cpu->set_system(R(rng, 1, 15));
  cpu->set_idle(R(rng, 20, 90));
  cpu->set_user(R(rng, 1, 60));
  cpu->set_wait(R(rng, 0, 3));
  auto* disk = s->mutable_disk();
  disk->set_total(512000);
  disk->set_free(R(rng, 1e5, 4e5));
  disk->set_used(R(rng, 1e5, 4e5));
  disk->set_percentage(R(rng, 10, 80));
  auto* mem = s->mutable_memory();
  mem->set_total(16384);
  mem->set_used(R(rng, 2000, 14000));
  mem->set_free(R(rng, 2000, 14000));
  mem->set_cached(R(rng, 500, 4000));
  for (auto* io : {s->mutable_io()->mutable_total(), s->mutable_io()->mutable_indicator()}) {
    io->set_writetimes(R(rng, 0, 1e6));
    io->set_readtimes(R(rng, 0, 1e6));
    io->set_writebytes(R(rng, 0, 1e9));
    io->set_readbytes(R(rng, 0, 1e9));
  }
  s->mutable_io()->mutable_cycle()->set_seconds(1);
  for (auto* net : {s->mutable_network()->mutable_total(), s->mutable_network()->mutable_indicator()}) {
    net->set_sendpackets(R(rng, 0, 1e6));
    net->set_receivepackets(R(rng, 0, 1e6));
    net->set_sendbytes(R(rng, 0, 1e9));
    net->set_receivebytes(R(rng, 0, 1e9));
  }
  s->mutable_network()->mutable_cycle()->set_seconds(1);
  auto* meta = s->mutable_meta();
  meta->set_ipaddress(fmt::format("10.0.{}.{}", (terminal >> 8) & 0xff, terminal & 0xff));
  meta->set_macaddress("52:54:00:00:12:34");
  meta->set_agentversion("3.2.1");
  meta->mutable_agentreportinterval()->set_seconds(30);
  meta->set_framework("x86_64");
  auto& hw = *meta->mutable_hardwareinfo();
  hw["hardware_cpu"] = "Intel(R) Core(TM) i5-8500 CPU @ 3.00GHz";
  hw["hardware_disk"] = "SAMSUNG MZVLB512HAJQ 512GB";
  hw["hardware_audio"] = "Realtek ALC662";
  hw["hardware_network_card"] = "Intel I219-LM";
  hw["hardware_chassis"] = "Desktop";
  hw["hardware_bios"] = "LENOVO M1UKT4BA";
  hw["hardware_memory"] = "16GB DDR4 2666";
  hw["hardware_screen"] = "LEN T24i-10 1920x1080";
  hw["hardware_graphics"] = "Intel UHD Graphics 630";
  meta->set_hostname(fmt::format("host-{}", terminal));
  meta->set_username(user);
  meta->set_imageversion("img-2024.1");
  for (const char* name : {"tavagent", "sshd", "dockerd", "chrome"}) {
    auto* p = s->mutable_process()->add_process();
    p->add_pids(1000 + static_cast<int64_t>(terminal % 1000));
    p->set_name(name);
    p->set_displayname(name);
    p->mutable_runtime()->set_seconds(3600);
    p->mutable_created()->set_seconds(1700000000);
    p->set_memoryusedkilobyte(R(rng, 1e4, 5e5));
    p->set_memoryusedpercentage(R(rng, 0, 10));
    p->set_cpupercentage(R(rng, 0, 25));
    p->set_corepercentage(R(rng, 0, 100));
  }
  for (uint64_t i = 0; i < 1 + terminal % 2; ++i) {
    auto& c = (*s->mutable_containers()->mutable_containers())[fmt::format("c{}", i)];
    c.set_image(fmt::format("registry.local/app:{}", i + 1));
    c.set_imagehash("sha256:0123456789abcdef");
    c.set_status("Up 3 days");
    c.set_cpupercentage(R(rng, 0, 50));
    c.set_memorypercentage(R(rng, 0, 20));
    c.set_memoryusedkilobyte(R(rng, 1e4, 1e6));
    c.set_created("2024-03-01 08:00:00");
  }
  s->add_protectprocesses("tavagent");
}

class Floor {
 public:
  Floor(Settings s, std::shared_ptr<tav::rpc::Management> m, std::shared_ptr<tav::rpc::Monitor> mon,
        std::shared_ptr<tav::qredis::Redis> redis)
      : s_(std::move(s)), mgmt_(std::move(m)), mon_(std::move(mon)), redis_(std::move(redis)) {}

  std::atomic<uint64_t> done{0}, errors{0}, background{0}, not_sent{0}, waiting{0};
  std::atomic<int> workers{0};
  tav::agentsim::LatencyRecorder latency;

  // Spawns a call that the heartbeat does not wait for, as the gateway's task manager runs it.
  template <class Make>
  void Background(Make make) {
    ++background;
    auto task = [this, make = std::move(make)]() -> asio::awaitable<void> {
      auto ok = co_await make();
      if (!ok) ++errors;
      --background;
    };
    asio::co_spawn(co_ex_, task, asio::detached);
  }

  asio::awaitable<void> Heartbeat(uint64_t terminal, uint64_t seq, std::mt19937_64& rng) {
    const auto start = std::chrono::system_clock::now();
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    const tav::rpc::CallContext call(deadline);
    const std::string devsn = tav::agentsim::Devsn(terminal);
    const std::string user = tav::agentsim::UserOf(s_.packet, terminal);
    const std::string token = tav::agentsim::TokenOf(s_.packet, terminal);
    bool failed = false;

    mpb::QueryUserInformationRequest user_req;
    user_req.set_username(user);
    mpb::QueryClientInformationRequest client_req;
    client_req.set_clientid(devsn);
    mpb::QueryClientInfoRequest info_req;
    info_req.set_clientid(devsn);
    mpb::QueryClientInfoResponse info;
    {
      auto q_user = [&]() -> asio::awaitable<void> {
        auto r = co_await mgmt_->QueryUserInformation(call, user_req);
        if (!r) failed = true;
      };
      auto q_client = [&]() -> asio::awaitable<void> {
        auto r = co_await mgmt_->QueryClientInformation(call, client_req);
        if (!r) failed = true;
      };
      auto q_info = [&]() -> asio::awaitable<void> {
        auto r = co_await mgmt_->QueryClientInfo(call, info_req);
        if (r) {
          info = std::move(*r);
        } else {
          failed = true;
        }
      };
      std::vector<asio::awaitable<void>> phase1;
      phase1.push_back(q_user());
      phase1.push_back(q_client());
      phase1.push_back(q_info());
      co_await RunAll(std::move(phase1));
    }

    // Login token recording.
    // Keys are named before they are awaited with (GCC 12 and temporaries in co_await expressions).
    const std::string tokens_key = "userLoginToken:" + user;
    const std::string exit_key = "terminalExitDomainToken:" + devsn;
    const std::string messages_key = "MessagesUser:" + user;
    const double t = std::stod(token);
    if (s_.login_limit > 0) {
      const std::string max_score = fmt::format("{:.6f}", t);
      auto count = co_await redis_->ZCount(tokens_key, "0", max_score, deadline);
      const int64_t c = count ? *count : 0;
      if (c > s_.login_limit)
        (void)co_await redis_->ZRemRangeByRank(tokens_key, 0, c - s_.login_limit - 1, deadline);
      std::vector<tav::qredis::ZMember> members;
      members.push_back(tav::qredis::ZMember{t, token + ":" + devsn});
      (void)co_await redis_->ZAdd(tokens_key, std::move(members), deadline);
    }

    // Reports, not awaited.
    auto report_info = [this, devsn, user, start, terminal]() {
      auto req = std::make_shared<mpb::ReportClientInfoRequest>();
      auto* reg = req->mutable_register_();
      reg->set_serialno(fmt::format("SN{:08d}", terminal));
      reg->set_registercode(devsn);
      reg->set_devsn(fmt::format("host-{}", terminal));
      reg->set_model("ThinkCentre M920");
      reg->set_distro("UOS 20 1060");
      reg->set_framework("x86_64");
      reg->set_ipaddress("10.0.0.1");
      reg->set_clientversion("3.2.1");
      reg->set_lastloginusername(user);
      reg->set_tavversion("3.2.1-1");
      Stamp(req->mutable_timestamp(), start);
      req->set_loginusername(user);
      return [this, req]() -> asio::awaitable<bool> {
        co_return (co_await mgmt_->ReportClientInfo(no_deadline_, *req)).has_value();
      };
    };
    Background(report_info());
    {
      auto req = std::make_shared<monpb::ReportClientStatusInformationRequest>();
      req->set_clientid(devsn);
      FillStatus(*req, terminal, rng, user);
      Stamp(req->mutable_timestamp(), start);
      req->set_uuid(static_cast<int64_t>(rng() >> 1));
      req->set_hostname(fmt::format("host-{}", terminal));
      auto status = [this, req]() -> asio::awaitable<bool> {
        co_return (co_await mon_->ReportClientStatusInformation(no_deadline_, *req)).has_value();
      };
      Background(status);
    }
    if ((seq + terminal) % 5 == 1) {
      auto req = std::make_shared<monpb::ReportClientAlarmRequest>();
      req->set_clientid(devsn);
      auto* a = req->mutable_alarmlist()->add_list();
      a->set_level("warning");
      a->set_message("cpu usage 55% above 50%");
      Stamp(req->mutable_timestamp(), start);
      req->set_uuid(static_cast<int64_t>(rng() >> 1));
      auto alarm = [this, req]() -> asio::awaitable<bool> {
        co_return (co_await mon_->ReportClientAlarm(no_deadline_, *req)).has_value();
      };
      Background(alarm);
    }
    if ((seq + terminal) % 7 == 2) {
      auto req = std::make_shared<mpb::ReportMessageRespondRequest>();
      const std::string uuid = fmt::format("msg-{}-{}", terminal, seq);
      auto& m = (*req->mutable_messageresponds())[uuid];
      m.set_type("Notification");
      m.set_message("read");
      m.set_uuid(uuid);
      Stamp(req->mutable_timestamp(), start);
      req->set_clientid(devsn);
      auto respond = [this, req]() -> asio::awaitable<bool> {
        co_return (co_await mgmt_->ReportMessageRespond(no_deadline_, *req)).has_value();
      };
      auto notify = [this, req]() -> asio::awaitable<bool> {
        co_return (co_await mgmt_->NotifyWebTpmTask(no_deadline_, *req)).has_value();
      };
      Background(respond);
      Background(notify);
    }
    if ((seq + terminal) % 10 == 3) {
      auto req = std::make_shared<mpb::ReportCommandRespondRequest>();
      req->set_commandkey(fmt::format("cmd-{}-{}", terminal, seq));
      req->set_status(mpb::ReportCommandRespondRequest::Success);
      Stamp(req->mutable_timestamp(), start);
      req->set_clientid(devsn);
      auto command = [this, req]() -> asio::awaitable<bool> {
        co_return (co_await mgmt_->ReportCommandRespond(no_deadline_, *req)).has_value();
      };
      Background(command);
    }

    // Second phase.
    mpb::QueryClientBacklogCommandRequest backlog_req;
    backlog_req.set_clientid(devsn);
    mpb::QueryClientUpdateInformationRequest update_req;
    update_req.set_clientid(devsn);
    {
      auto backlog = [&]() -> asio::awaitable<void> {
        auto r = co_await mgmt_->QueryClientBacklogCommand(call, backlog_req);
        if (!r) failed = true;
      };
      auto update = [&]() -> asio::awaitable<void> {
        auto r = co_await mgmt_->QueryClientUpdateInformation(call, update_req);
        if (!r) failed = true;
      };
      auto exit_token = [&]() -> asio::awaitable<void> { (void)co_await redis_->Get(exit_key, deadline); };
      auto messages = [&]() -> asio::awaitable<void> {
        (void)co_await redis_->SMembers(messages_key, deadline);
      };
      auto file_monitor = [&]() -> asio::awaitable<void> {
        (void)co_await redis_->HGet("fileMonitor", "version", deadline);
      };
      auto file_protect = [&]() -> asio::awaitable<void> {
        (void)co_await redis_->HGet("fileProtect", "version", deadline);
      };
      std::vector<asio::awaitable<void>> phase2;
      phase2.push_back(backlog());
      phase2.push_back(update());
      phase2.push_back(exit_token());
      phase2.push_back(messages());
      phase2.push_back(file_monitor());
      phase2.push_back(file_protect());
      co_await RunAll(std::move(phase2));
    }

    // Completion from Redis.
    (void)co_await redis_->ZRevRangeWithScores(tokens_key, 0, s_.login_limit - 1, deadline);
    (void)co_await redis_->Get("AllowVncAuto", deadline);
    auto online = [this, devsn]() -> asio::awaitable<bool> {
      co_return (co_await redis_->HIncrBy("hostsOnline", devsn, 1)).has_value();
    };
    Background(online);
    (void)co_await redis_->HGet("usb_approval", "permission", deadline);

    if (failed) ++errors;
    ++done;
  }

  asio::awaitable<void> Worker(int id, Clock::time_point end, std::atomic<uint64_t>& next) {
    ++workers;
    std::mt19937_64 rng(static_cast<uint64_t>(id) * 7919 + 1);
    while (Clock::now() < end) {
      const uint64_t k = next++;
      const auto t0 = Clock::now();
      co_await Heartbeat(k % s_.terminals, k / s_.terminals, rng);
      latency.Add(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
    }
    --workers;
  }

  // Rate mode: heartbeat k falls due at start + k / rate; it waits for one of the concurrency slots
  // and its latency counts from the instant it was due.
  asio::awaitable<void> RateDriver(Clock::time_point start, Clock::time_point end) {
    ++workers;
    using Slots = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    Slots slots(co_ex_, static_cast<size_t>(s_.concurrency));
    asio::steady_timer timer(co_ex_);
    const uint64_t max_waiting = static_cast<uint64_t>(s_.concurrency) * 8 + 256;
    const auto interval = std::chrono::duration<double>(1.0 / s_.rate);
    std::atomic<uint64_t> in_flight{0};
    uint64_t k = 0;
    for (;;) {
      const auto now = Clock::now();
      if (now >= end) break;
      for (;;) {
        const auto due =
            start + std::chrono::duration_cast<Clock::duration>(interval * static_cast<double>(k));
        if (due > now || due >= end) break;
        const uint64_t n = k++;
        if (waiting.load() >= max_waiting) {
          ++not_sent;
          continue;
        }
        ++waiting;
        ++in_flight;
        auto one = [this, &slots, &in_flight, n, due]() -> asio::awaitable<void> {
          (void)co_await slots.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
          --waiting;
          thread_local std::mt19937_64 rng(std::random_device{}());
          co_await Heartbeat(n % s_.terminals, n / s_.terminals, rng);
          latency.Add(static_cast<uint64_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - due).count()));
          slots.try_receive([](boost::system::error_code) {});
          --in_flight;
        };
        asio::co_spawn(co_ex_, one, asio::detached);
      }
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // The slots and the counter live in this frame: wait for the heartbeats that use them.
    while (in_flight.load() > 0) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    --workers;
  }

  void SetExecutor(asio::any_io_executor ex) { co_ex_ = std::move(ex); }

 private:
  Settings s_;
  std::shared_ptr<tav::rpc::Management> mgmt_;
  std::shared_ptr<tav::rpc::Monitor> mon_;
  std::shared_ptr<tav::qredis::Redis> redis_;
  asio::any_io_executor co_ex_;
  const tav::rpc::CallContext no_deadline_{};
};

}  // namespace

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Context switches of every thread of the process so far, voluntary (waits) and forced.
long ContextSwitches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
}

int main(int argc, char** argv) {
  Settings s;
  po::options_description desc("floor_harness: the backend work of heartbeats without the gateway");
  auto add = desc.add_options();
  add("help,h", "this text");
  add("management", po::value(&s.management)->required(), "management service host:port");
  add("monitor", po::value(&s.monitor)->required(), "monitor service host:port");
  add("redis", po::value(&s.redis)->required(), "Redis host:port");
  add("terminals", po::value(&s.terminals)->default_value(s.terminals), "terminals sim-0 .. sim-N-1");
  add("users", po::value(&s.packet.users)->default_value(s.packet.users), "distinct users");
  add("concurrency", po::value(&s.concurrency)->default_value(s.concurrency), "heartbeats in flight");
  add("duration", po::value(&s.duration)->default_value(s.duration), "seconds");
  add("threads", po::value(&s.threads)->default_value(s.threads), "io_context threads");
  add("login-limit", po::value(&s.login_limit)->default_value(s.login_limit), "the gateway's UserLoginLimit");
  add("transport", po::value(&s.transport)->default_value(s.transport),
      "the gRPC clients' transport: native or library (the gateway's Transport setting)");
  add("rate", po::value(&s.rate)->default_value(s.rate),
      "heartbeats due per second (0: keep --concurrency in flight, the peak rate)");
  po::variables_map vm;
  try {
    po::store(po::parse_command_line(argc, argv, desc), vm);
    if (vm.count("help")) {
      std::cout << desc;
      return 0;
    }
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << "floor_harness: " << e.what() << "\n" << desc;
    return 2;
  }

  // The Redis client keeps reading its connections, so the io_context never runs out of work: it
  // runs until the heartbeats and the reports they started have ended. It runs before the gRPC
  // clients are made: the native transport connects on its threads.
  asio::io_context ioc;
  auto guard = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < std::max(1, s.threads); ++i) threads.emplace_back([&] { ioc.run(); });
  auto stop = [&] {
    ioc.stop();
    for (auto& t : threads) t.join();
  };
  tav::rpc::RpcClientConf mconf, monconf;
  mconf.Endpoints = {s.management};
  monconf.Endpoints = {s.monitor};
  mconf.Transport = monconf.Transport = s.transport;
  auto mgmt = tav::rpc::MakeManagement(mconf, ioc.get_executor());
  auto mon = tav::rpc::MakeMonitor(monconf, ioc.get_executor());
  if (!mgmt || !mon) {
    std::cerr << "floor_harness: " << (!mgmt ? mgmt.error().Text() : mon.error().Text()) << "\n";
    stop();
    return 1;
  }
  tav::qredis::Config rconf;
  rconf.Host = s.redis;
  rconf.PoolSize = 2;
  auto redis = asio::co_spawn(ioc, tav::qredis::NewRedis(rconf, ioc.get_executor()), asio::use_future).get();
  if (!redis) {
    std::cerr << "floor_harness: " << redis.error().Text() << "\n";
    stop();
    return 1;
  }

  Floor floor(s, *mgmt, *mon, *redis);
  floor.SetExecutor(ioc.get_executor());
  const double cpu0 = CpuSeconds();
  const long switches0 = ContextSwitches();
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.duration));
  std::atomic<uint64_t> next{0};
  if (s.rate > 0) {
    auto driver = [&floor, start, end]() { return floor.RateDriver(start, end); };
    asio::co_spawn(ioc, driver, asio::detached);
  } else {
    for (int i = 0; i < s.concurrency; ++i) {
      auto worker = [&floor, i, end, &next]() { return floor.Worker(i, end, next); };
      asio::co_spawn(ioc, worker, asio::detached);
    }
  }
  std::this_thread::sleep_until(end);
  const auto give_up = end + std::chrono::seconds(10);
  while (floor.workers > 0 && Clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  while (floor.background > 0 && Clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto lat = floor.latency.Summarize();
  const double cpu = CpuSeconds() - cpu0;
  const double switches = static_cast<double>(ContextSwitches() - switches0);
  const double n = static_cast<double>(floor.done);
  fmt::print(
      "floor hbps={:.1f} p50_ms={:.2f} p99_ms={:.2f} cpu_us_per_hb={:.1f} switches_per_hb={:.1f} "
      "heartbeats={} "
      "errors={} not_sent={} seconds={:.1f}\n",
      n / secs, lat.p50 / 1000.0, lat.p99 / 1000.0, n > 0 ? cpu * 1e6 / n : 0.0, n > 0 ? switches / n : 0.0,
      floor.done.load(), floor.errors.load(), floor.not_sent.load(), secs);
  stop();
  return 0;
}
