/*
 * Answers liveness and readiness probes with a status code and a JSON body. Liveness asks only
 * whether the I/O executor runs a posted task before a timer ends. Readiness runs four checks
 * beside each other, Redis, the database and two backends, and answers 200 only if none of them
 * reports an error. The stop flag is read both before and after those checks, and turns the answer
 * into 503.
 */
#include "svc/probes.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "core/database/database.h"
#include "core/runtime/run_all.h"
#include "core/runtime/runtime.h"
#include "pkg/qredis/redis.h"
#include "svc/service_context.h"

namespace tav::svc {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

metrics::ProbeAnswer Answer(int status, const json::object& body) { return {status, json::serialize(body)}; }

json::object Check(const errors::Error& err) {
  // An error object tests true when it holds a failure, so ok is its negation and the text is
  // added only then.
  json::object o{{"ok", !err}};
  if (err) o["error"] = err.Text();
  return o;
}

// The counts appear on success too: a backend with one of three addresses up reads ok true,
// endpoints 3, reachable 1.
json::object Check(const BackendProbe::Result& r) {
  json::object o = Check(r.err);
  o["endpoints"] = r.endpoints;
  o["reachable"] = r.reachable;
  return o;
}

}  // namespace

// What one readiness probe found, filled beside each other.
struct Probes::Checks {
  // Redis and the database write their error only on failure, so an absent one means the check
  // passed.
  errors::Error redis;
  errors::Error database;
  BackendProbe::Result management;
  BackendProbe::Result monitor;
};

errors::Result<std::shared_ptr<Probes>> Probes::New(std::shared_ptr<ServiceContext> ctx) {
  std::shared_ptr<Probes> p(new Probes());
  auto management = BackendProbe::New(ctx->Config.ManagementRpc);
  if (!management) return errors::Fail(errors::Wrap(management.error(), "ManagementRpc"));
  auto monitor = BackendProbe::New(ctx->Config.MonitorRpc);
  if (!monitor) return errors::Fail(errors::Wrap(monitor.error(), "MonitorRpc"));
  p->management_ = std::move(*management);
  p->monitor_ = std::move(*monitor);
  // The context is moved last, because both configurations are read through it above.
  p->ctx_ = std::move(ctx);
  return p;
}

asio::awaitable<metrics::ProbeAnswer> Probes::Live() {
  // A task posted to the I/O threads must run: a process whose threads are all stuck serves nothing,
  // whatever its listener thread still answers.
  auto here = co_await asio::this_coro::executor;
  // The timer and the flag are shared with the posted task, which may run only after this
  // coroutine has timed out and gone.
  auto timer = std::make_shared<asio::steady_timer>(here, kLiveBound);
  auto ran = std::make_shared<std::atomic<bool>>(false);
  asio::post(ctx_->Runtime->Executor(), [timer, ran, here] {
    ran->store(true);
    // A timer must not be used from two threads at once, so the cancel is posted back to the
    // executor that waits on it.
    asio::post(here, [timer] { timer->cancel(); });
  });
  // The wait ends by cancel or by expiry, and its error code is ignored: the flag decides, so a
  // task that ran just as the time passed still counts as live.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ran->load()) co_return Answer(200, {{"status", "live"}});
  co_return Answer(503,
                   {{"status", "stuck"},
                    {"error", fmt::format("the I/O threads ran no task within {}s", kLiveBound.count())}});
}

asio::awaitable<metrics::ProbeAnswer> Probes::Ready() {
  if (stopping_.load()) co_return Answer(503, {{"status", "stopping"}});
  // The checks run concurrently and BackendProbe::Check must be on a strand, so they get one of
  // their own, whatever executor the caller is on.
  auto strand = asio::make_strand(ctx_->Runtime->Executor());
  auto op = asio::co_spawn(strand, CheckAll(shared_from_this()), asio::use_awaitable);
  co_return co_await std::move(op);
}

// Takes the owning pointer as a parameter, so the coroutine's frame keeps the object alive until
// the answer is ready.
asio::awaitable<metrics::ProbeAnswer> Probes::CheckAll(std::shared_ptr<Probes> self) {
  Checks found;
  // Redis and the database share this one point in time, while each backend probe is given the
  // same length as a bound of its own.
  const auto deadline = std::chrono::steady_clock::now() + kCheckBound;
  ServiceContext& ctx = *self->ctx_;
  // These lambdas capture nothing: parameters are copied into a coroutine's frame, whereas
  // captures would stay in the lambda object.
  auto redis = [](qredis::Redis& r, std::chrono::steady_clock::time_point until,
                  errors::Error* out) -> asio::awaitable<void> {
    auto pong = co_await r.Ping(until);
    if (!pong) *out = pong.error();
  };
  auto database = [](database::DB& db, std::chrono::steady_clock::time_point until,
                     errors::Error* out) -> asio::awaitable<void> {
    auto select_one = [](soci::session& s) {
      int one = 0;
      // Reads no table, so it tests just that the server answers a query.
      s << "SELECT 1", soci::into(one);
      return one;
    };
    auto r = co_await db.Run(select_one, until);
    if (!r) *out = r.error();
  };
  auto backend = [](BackendProbe& probe, asio::thread_pool& blocking,
                    BackendProbe::Result* out) -> asio::awaitable<void> {
    *out = co_await probe.Check(kCheckBound, blocking);
  };
  asio::thread_pool& blocking = ctx.Runtime->BlockingPool();
  std::vector<asio::awaitable<void>> checks;
  checks.push_back(redis(*ctx.Redis, deadline, &found.redis));
  checks.push_back(database(*ctx.DB, deadline, &found.database));
  checks.push_back(backend(*self->management_, blocking, &found.management));
  checks.push_back(backend(*self->monitor_, blocking, &found.monitor));
  // The checks write through pointers into this frame, so the results may be read only after all
  // of them have ended.
  co_await runtime::RunAll(std::move(checks));

  // A graceful stop that began meanwhile wins: the answer must not invite more traffic.
  if (self->stopping_.load()) co_return Answer(503, {{"status", "stopping"}});
  // One failure is enough for 503, but the body still lists all four results, so the failing one
  // can be seen.
  const bool ready = !found.redis && !found.database && !found.management.err && !found.monitor.err;
  json::object checks_body{{"redis", Check(found.redis)},
                           {"database", Check(found.database)},
                           {"management", Check(found.management)},
                           {"monitor", Check(found.monitor)}};
  co_return Answer(ready ? 200 : 503, {{"status", ready ? "ready" : "not ready"}, {"checks", checks_body}});
}

}  // namespace tav::svc
