#pragma once
// Request records of the inventory and usage reports: installed software (all of it, or its changes),
// the users' daily online logs, and the terminal's network document.
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/http/binder.h"

namespace tav::types {

// One element of a software list.
struct SoftwareInfo {
  std::string Name;         // "app_name"
  std::string Version;      // "app_version"
  bool Installed = false;   // "install_status"
  std::string InstallAt;    // "app_installation_time"
  std::string InstallUser;  // "user_name", optional
  static const http::Binding<SoftwareInfo>& Fields();
};

struct ReportSoftwareAllRequest {
  std::string ClientId;            // "devsn"
  std::vector<SoftwareInfo> List;  // "data"
  std::string UpdateTime;          // "UpdateTime"
  static const http::Binding<ReportSoftwareAllRequest>& Fields();
};

struct ReportSoftwareUpdateRequest {
  std::string ClientId;               // "devsn"
  std::vector<SoftwareInfo> Updates;  // "data"
  std::string UpdateTime;             // "UpdateTime", optional
  static const http::Binding<ReportSoftwareUpdateRequest>& Fields();
};

// One log-in session; times are RFC 3339 texts.
struct ClientOnlineRecord {
  std::string LoginTime;     // "login_time"
  std::string LogoutTime;    // "logout_time", optional
  std::string LoginReason;   // "login_reason", optional
  std::string LogoutReason;  // "logout_reason", optional
  static const http::Binding<ClientOnlineRecord>& Fields();
};

// One user's day.
struct ClientOnlineLogEntry {
  std::string Username;                     // "user_id"
  double TimeSpent = 0;                     // "time_spent": seconds
  std::vector<ClientOnlineRecord> Records;  // "records"
  static const http::Binding<ClientOnlineLogEntry>& Fields();
  // time_spent must make a whole number of milliseconds that a duration of the monitor service can
  // hold (at most 315576000000 seconds either way).
  errors::Error Validate() const;
};

struct ReportClientLogRequest {
  std::string ClientId;                       // path "devsn"
  std::string SerialNumber;                   // "serial_number"
  std::string Hostname;                       // "hostname"
  std::string ReportDate;                     // "date"
  std::vector<ClientOnlineLogEntry> Entries;  // "usage"
  static const http::Binding<ReportClientLogRequest>& Fields();
  // The record in the default form of log lines: {devsn serial host date [{user seconds [{...}]}]}.
  std::string String() const;
};

struct NetworkInfoRequest {
  std::string Data;      // form "data": the network document, passed on as text
  std::string ClientId;  // path "devsn"
  static const http::Binding<NetworkInfoRequest>& Fields();
};

}  // namespace tav::types
