#include "logic/login_or_logout_put_logic.h"

#include "entity/local_time.h"
#include "rpc/management.h"

namespace tav::logic {

namespace {

template <class Event>
Event UserEvent(const types::LoginOrLogoutPutRequest& req, const std::string& event_time) {
  Event e;
  e.set_username(req.Username);
  e.set_hostname(req.Hostname);
  e.set_ipaddress(req.Ipaddress);
  e.set_eventtime(event_time);
  return e;
}

}  // namespace

boost::asio::awaitable<errors::Result<std::string>> LoginOrLogoutPutLogic::LoginOrLogoutPut(
    const types::LoginOrLogoutPutRequest& req) {
  auto timestamp = startTime_;
  // Without a usable event time the event says the zero date and time, not the time of receipt.
  std::string event_time(kZeroEventTimeText);
  if (!req.Occurred.empty()) {
    auto occurred = ParseEventTime(req.Occurred);
    if (occurred) {
      timestamp = *occurred;
      // The process's local zone, which start-up makes Asia/Shanghai.
      event_time = entity::LocalTimeText(*occurred);
    } else {
      ctx_.Logger().Errorf("parse float occurred time {} failed: {}", req.Occurred, occurred.error());
    }
  }
  // Events are named before they are awaited with: GCC 12 mishandles temporaries in co_await.
  if (req.Type == "login") {
    const auto event = UserEvent<rpc::managementpb::UserLoginEvent>(req, event_time);
    co_return co_await Report(req.Devsn, event, timestamp);
  }
  if (req.Type == "logout") {
    const auto event = UserEvent<rpc::managementpb::UserLogoutEvent>(req, event_time);
    co_return co_await Report(req.Devsn, event, timestamp);
  }
  co_return errors::Fail(errors::Errorf("unknown event type {}", req.Type));
}

}  // namespace tav::logic
