#pragma once
// The conversions of a daily online-log report into the monitor service's request: sessions' times
// from RFC 3339 texts, the day's total as a duration of whole milliseconds, the report date.
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/timestamp.pb.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor.pb.h"
#include "types/inventory_report.h"

namespace tav::logic {

namespace monitorpb = ::orvel::service::tav::monitor;

// Seconds of the zero instant, 0001-01-01T00:00:00Z.
inline constexpr int64_t kZeroInstantSeconds = -62135596800;

// An RFC 3339 date and time ("2024-05-01T08:00:00Z", "2024-05-01T08:00:00.25+08:00"); a time without
// an offset is read as UTC. Nothing when the text is not such a time or lies outside the years 1 to
// 9999 once its offset is applied.
std::optional<google::protobuf::Timestamp> ParseRFC3339(std::string_view text);

// The whole milliseconds of seconds (truncated toward zero) as a duration whose nanoseconds carry the
// sign of the whole. The request record has checked that they fit.
google::protobuf::Duration DurationOfSeconds(double seconds);

// Told of a session time that is present but not RFC 3339: the user, the field ("login_time",
// "logout_time") and the text. The time is sent as the zero instant.
using BadTime = std::function<void(std::string_view user, std::string_view field, std::string_view text)>;

monitorpb::OnlineDetailRecord convertClientOnlineRecord(const types::ClientOnlineRecord& record,
                                                        std::string_view user, const BadTime& bad_time);
std::vector<monitorpb::ClientUserOnlineEntry> convertClientOnlineLogEntries(
    const std::vector<types::ClientOnlineLogEntry>& entries, const BadTime& bad_time);

// The report date as the monitor service files it: every "-" replaced by ".".
std::string ReportAt(std::string_view date);

}  // namespace tav::logic
