/*
 * Maps the keys, path parts and form fields of the inventory and usage reports onto their records,
 * checks the time a user spent online, and renders a usage report as one log line. Each Fields
 * method returns a table built once, on its first call, and shared by later calls. The usage
 * report nests three levels, report, user entry and session record, and each level has its own
 * table.
 */
#include "types/inventory_report.h"

#include <fmt/format.h>

#include <cmath>

namespace tav::types {

namespace {

// The largest duration the monitor service's messages carry, in milliseconds (10000 years of seconds,
// and the milliseconds below one second).
constexpr double kMaxDurationMs = 315576000000999.0;

}  // namespace

const http::Binding<SoftwareInfo>& SoftwareInfo::Fields() {
  static const auto binding = http::Binding<SoftwareInfo>()
                                  .Json("app_name", &SoftwareInfo::Name)
                                  .Json("app_version", &SoftwareInfo::Version)
                                  .Json("install_status", &SoftwareInfo::Installed)
                                  .Json("app_installation_time", &SoftwareInfo::InstallAt)
                                  .Json("user_name", &SoftwareInfo::InstallUser, "optional");
  return binding;
}

const http::Binding<ReportSoftwareAllRequest>& ReportSoftwareAllRequest::Fields() {
  using R = ReportSoftwareAllRequest;
  // Scalars are bound with Json and the vector with JsonList; the keys of its elements are named
  // in SoftwareInfo::Fields.
  static const auto binding = http::Binding<R>()
                                  .Json("devsn", &R::ClientId)
                                  .JsonList("data", &R::List)
                                  .Json("UpdateTime", &R::UpdateTime);
  return binding;
}

const http::Binding<ReportSoftwareUpdateRequest>& ReportSoftwareUpdateRequest::Fields() {
  using R = ReportSoftwareUpdateRequest;
  // UpdateTime may be missing here, although the full software report requires it.
  static const auto binding = http::Binding<R>()
                                  .Json("devsn", &R::ClientId)
                                  .JsonList("data", &R::Updates)
                                  .Json("UpdateTime", &R::UpdateTime, "optional");
  return binding;
}

const http::Binding<ClientOnlineRecord>& ClientOnlineRecord::Fields() {
  using R = ClientOnlineRecord;
  // A record may arrive with login_time alone; the other three texts then stay empty.
  static const auto binding = http::Binding<R>()
                                  .Json("login_time", &R::LoginTime)
                                  .Json("logout_time", &R::LogoutTime, "optional")
                                  .Json("login_reason", &R::LoginReason, "optional")
                                  .Json("logout_reason", &R::LogoutReason, "optional");
  return binding;
}

const http::Binding<ClientOnlineLogEntry>& ClientOnlineLogEntry::Fields() {
  using R = ClientOnlineLogEntry;
  static const auto binding = http::Binding<R>()
                                  .Json("user_id", &R::Username)
                                  .Json("time_spent", &R::TimeSpent)
                                  .JsonList("records", &R::Records);
  return binding;
}

errors::Error ClientOnlineLogEntry::Validate() const {
  // Fractions of a millisecond are dropped before the range check: 1.2345 seconds gives 1234.5,
  // then 1234, which passes.
  const double ms = std::trunc(TimeSpent * 1000);
  // The finite test is needed for NaN, which compares false with any limit and would otherwise
  // pass. It also catches a product that overflows, such as 1e306 seconds.
  if (!std::isfinite(ms) || std::fabs(ms) > kMaxDurationMs) {
    return errors::Errorf("value {} for field \"time_spent\" is out of the range of a duration", TimeSpent);
  }
  return {};
}

const http::Binding<ReportClientLogRequest>& ReportClientLogRequest::Fields() {
  using R = ReportClientLogRequest;
  // The terminal comes from the URL path, while the other fields come from the JSON body.
  static const auto binding = http::Binding<R>()
                                  .Path("devsn", &R::ClientId)
                                  .Json("serial_number", &R::SerialNumber)
                                  .Json("hostname", &R::Hostname)
                                  .Json("date", &R::ReportDate)
                                  .JsonList("usage", &R::Entries);
  return binding;
}

std::string ReportClientLogRequest::String() const {
  // Doubled braces print as single ones, and the bracket opened here is closed after the loop. One
  // entry without records gives {A S H D [{u 1.5 []}]}.
  std::string out = fmt::format("{{{} {} {} {} [", ClientId, SerialNumber, Hostname, ReportDate);
  for (size_t i = 0; i < Entries.size(); ++i) {
    const ClientOnlineLogEntry& e = Entries[i];
    if (i > 0) out += ' ';
    out += fmt::format("{{{} {} [", e.Username, e.TimeSpent);
    for (size_t j = 0; j < e.Records.size(); ++j) {
      const ClientOnlineRecord& r = e.Records[j];
      if (j > 0) out += ' ';
      // Empty optional texts keep their separators, so a record with login time t1 alone prints as
      // t1 followed by three spaces inside the braces.
      out += fmt::format("{{{} {} {} {}}}", r.LoginTime, r.LogoutTime, r.LoginReason, r.LogoutReason);
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

const http::Binding<NetworkInfoRequest>& NetworkInfoRequest::Fields() {
  static const auto binding = http::Binding<NetworkInfoRequest>()
                                  .Form("data", &NetworkInfoRequest::Data)
                                  .Path("devsn", &NetworkInfoRequest::ClientId);
  return binding;
}

}  // namespace tav::types
