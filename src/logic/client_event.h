#pragma once
// What the four terminal event routes share: each turns its request into one ReportClientEvent call of
// the management service carrying one event packed as Any, under a fresh event identifier, stamped
// with the instant the request's logic was made unless the event brings a usable time of its own.
#include <google/protobuf/message.h>
#include <google/protobuf/timestamp.pb.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/opctx/context.h"

namespace tav::svc {
struct ServiceContext;
}
namespace tav::rpc {
class Management;
}
namespace tav::quuid {
class IDGenerator;
}

namespace tav::logic {

// The event time text of a log-in or log-out without a usable event time: the zero date and time.
inline constexpr std::string_view kZeroEventTimeText = "0001-01-01 00:00:00";

// An event time as terminals send it: Unix seconds as decimal text, a fraction allowed, turned into
// nanoseconds truncated toward zero. Not a number, not finite ("nan", "inf"), or too far from the
// epoch for 64-bit nanoseconds ("1e300"): an error that names the text.
errors::Result<std::chrono::system_clock::time_point> ParseEventTime(std::string_view text);

// t as a Timestamp: whole seconds rounded down and the nanoseconds past them.
void SetTimestamp(google::protobuf::Timestamp* ts, std::chrono::system_clock::time_point t);

class ClientEventLogic {
 protected:
  ClientEventLogic(const opctx::Context& ctx, const svc::ServiceContext& svc);

  // Sends the event for the terminal devsn, stamped at timestamp; "OK" or the call's error as it is.
  boost::asio::awaitable<errors::Result<std::string>> Report(const std::string& devsn,
                                                             const google::protobuf::Message& event,
                                                             std::chrono::system_clock::time_point timestamp);

  const opctx::Context& ctx_;
  // The instant the logic was made for the request: the events' default timestamp.
  const std::chrono::system_clock::time_point startTime_;

 private:
  std::shared_ptr<rpc::Management> management_;
  std::shared_ptr<quuid::IDGenerator> ids_;
};

}  // namespace tav::logic
