/*
 * Converts event times between decimal text, clock instants and protobuf timestamps, and sends one
 * packed event to the management service. The event routes' logic classes derive from the class
 * here: its constructor notes the default instant, and the derived class passes an event and the
 * chosen instant to the shared sending method.
 */
#include "logic/client_event.h"

#include <charconv>
#include <cmath>

#include "logic/heartbeat_convert.h"
#include "pkg/quuid/quuid.h"
#include "rpc/management.h"
#include "svc/service_context.h"

namespace tav::logic {

errors::Result<std::chrono::system_clock::time_point> ParseEventTime(std::string_view text) {
  std::string_view digits = text;
  // A leading plus sign is allowed, as terminals' own number parsers allow it; a second sign is not.
  const bool plus = digits.starts_with('+');
  // std::from_chars takes a minus sign but no plus, so the plus is cut off first. Without the
  // check that follows, "+-5" would then be read as -5.
  if (plus) digits.remove_prefix(1);
  if (plus && (digits.starts_with('+') || digits.starts_with('-'))) {
    return errors::Fail(errors::Errorf("parsing {}: invalid syntax", Quote(text)));
  }
  double seconds = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, seconds);
  // Number text must fill the whole input: "12s" stops at the "s" and empty text has no number at
  // all. This test comes before the range test, so "1e999x" counts as bad syntax and not as out of
  // range.
  if (ec == std::errc::invalid_argument || ptr != end) {
    return errors::Fail(errors::Errorf("parsing {}: invalid syntax", Quote(text)));
  }
  if (ec == std::errc::result_out_of_range) {
    return errors::Fail(errors::Errorf("parsing {}: value out of range", Quote(text)));
  }
  // std::from_chars accepts "nan" and "inf" as valid numbers, so they have to be turned away
  // separately.
  if (!std::isfinite(seconds)) {
    return errors::Fail(errors::Errorf("parsing {}: not a finite number of seconds", Quote(text)));
  }
  // 2^63 nanoseconds either side of the epoch (years 1677 to 2262).
  const double ns = std::trunc(seconds * 1e9);
  // The upper bound is exclusive because 2^63 itself does not fit in int64_t, while -2^63 does.
  // Converting a double outside that range would be undefined behaviour, so the check must stay
  // ahead of the cast. "1.5" passes as 1500000000.
  if (!(ns >= -9223372036854775808.0 && ns < 9223372036854775808.0)) {
    return errors::Fail(errors::Errorf("parsing {}: nanoseconds out of range", Quote(text)));
  }
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(static_cast<int64_t>(ns))));
}

void SetTimestamp(google::protobuf::Timestamp* ts, std::chrono::system_clock::time_point t) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t seconds = ns / 1000000000;
  int64_t nanos = ns % 1000000000;
  // Integer division truncates toward zero, but a Timestamp needs nanoseconds from 0 to 999999999.
  // For -1.5 seconds the division gives -1 and -500000000, which become -2 and 500000000.
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  ts->set_seconds(seconds);
  ts->set_nanos(static_cast<int32_t>(nanos));
}

ClientEventLogic::ClientEventLogic(const opctx::Context& ctx, const svc::ServiceContext& svc)
    : ctx_(ctx),
      startTime_(std::chrono::system_clock::now()),
      management_(svc.ManagementRpc),
      ids_(svc.IDGenerator) {}

boost::asio::awaitable<errors::Result<std::string>> ClientEventLogic::Report(
    const std::string& devsn, const google::protobuf::Message& event,
    std::chrono::system_clock::time_point timestamp) {
  rpc::managementpb::ReportClientEventRequest req;
  req.set_clientid(devsn);
  // A new identifier is drawn on every call, so reporting the same event twice sends two different
  // identifiers.
  req.set_eventid(static_cast<int64_t>(ids_->NextID().value));
  // PackFrom stores the message's type name with its bytes, which lets this one method carry any
  // event type.
  req.add_events()->PackFrom(event);
  SetTimestamp(req.mutable_timestamp(), timestamp);
  const rpc::CallContext call(ctx_);
  auto resp = co_await management_->ReportClientEvent(call, req);
  if (!resp) co_return errors::Fail(resp.error());
  co_return std::string("OK");
}

}  // namespace tav::logic
