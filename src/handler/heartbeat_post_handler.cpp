#include "handler/heartbeat_post_handler.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/http/binder.h"
#include "handler/export_ip.h"
#include "logic/heartbeat_post_logic.h"
#include "types/heartbeat.h"

namespace tav::handler {

namespace asio = boost::asio;

namespace {

using CycleQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, int64_t)>;

// The seconds until the terminal's next heartbeat: the regulator's answer when it is on and gives
// one, else the configured default cycle.
asio::awaitable<int64_t> NextCycle(const std::shared_ptr<svc::ServiceContext>& svc) {
  const auto& reg = svc->Config.HeartbeatRegulate;
  int64_t cycle = reg.DefaultCycle;
  if (reg.Enable && svc->HeartbeatRegulator) {
    const int64_t next = co_await svc->HeartbeatRegulator->Next();
    if (next > 0) cycle = next;
  }
  co_return cycle;
}

asio::awaitable<http::Response> ServeHeartbeat(std::shared_ptr<svc::ServiceContext> svc,
                                               http::RequestContext& ctx, bool v1) {
  types::HeartbeatPostRequest req;
  if (auto err = http::Bind(ctx, req)) co_return http::ErrorReply(err);

  // A one-slot queue for the cycle task; shared with the task, which may finish after a crash here.
  auto queue = std::make_shared<CycleQueue>(ctx.Executor(), 1);
  pool::Task cycle_task = [svc, queue]() -> asio::awaitable<void> {
    const int64_t cycle = co_await NextCycle(svc);
    queue->try_send(boost::system::error_code{}, cycle);
  };
  errors::Error refused = co_await svc->Pool->Submit(cycle_task);
  // A refused task (the pool is released at shutdown) sends nothing: the default cycle serves.
  if (refused) queue->try_send(boost::system::error_code{}, svc->Config.HeartbeatRegulate.DefaultCycle);

  std::optional<std::string> address;
  if (v1) {
    std::string a = getExportIp(ctx);
    if (!a.empty()) address = std::move(a);
  }
  logic::HeartbeatPostLogic l(ctx, *svc);
  auto resp = co_await l.HeartbeatPost(req, std::move(address));

  auto [ec, cycle] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) cycle = svc->Config.HeartbeatRegulate.DefaultCycle;
  queue->close();

  if (!resp) {
    if (errors::IsBadRequest(resp.error())) co_return http::Text(400, resp.error().Text());
    co_return http::ErrorReply(resp.error());
  }
  if (!resp->configs) resp->configs.emplace();
  resp->configs->flushInterval = cycle;
  co_return http::Json([&](json::Writer& w) { resp->WriteJson(w); });
}

}  // namespace

http::Handler HeartbeatPostHandler(std::shared_ptr<svc::ServiceContext> svc) {
  return [svc](http::RequestContext& ctx) { return ServeHeartbeat(svc, ctx, true); };
}

http::Handler V2HeartbeatPostHandler(std::shared_ptr<svc::ServiceContext> svc) {
  return [svc](http::RequestContext& ctx) { return ServeHeartbeat(svc, ctx, false); };
}

}  // namespace tav::handler
