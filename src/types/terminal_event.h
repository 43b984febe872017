#pragma once
// Request records of the terminal event routes: log-in and log-out, USB storage plugged in or pulled
// out, answers to notifications, upgrade completion. The first three take the terminal from the body;
// the path's registercode is not read.
#include <cstdint>
#include <string>

#include "core/http/binder.h"

namespace tav::types {

struct LoginOrLogoutPutRequest {
  std::string Type;       // "type": "login" or "logout"
  std::string Devsn;      // "devsn"
  std::string Username;   // "username"
  std::string Hostname;   // "hostname"
  std::string Ipaddress;  // "ip"
  std::string Occurred;   // "event_time", optional: Unix seconds as decimal text, a fraction allowed
  static const http::Binding<LoginOrLogoutPutRequest>& Fields();
};

struct PlugInOrOutPutRequest {
  std::string Type;  // "type": "usb_storage_plug_in" or "usb_storage_pull_out"
  std::string Devsn;
  std::string Vid;
  std::string Pid;
  std::string Make;
  std::string Model;
  std::string DevPath;   // "devpath"
  std::string Hostname;  // optional
  std::string Serial;    // optional
  static const http::Binding<PlugInOrOutPutRequest>& Fields();
};

struct NotificationResponsePutRequest {
  std::string ClientId;  // "devsn"
  int64_t Status = 0;    // "status"
  std::string UUID;      // "uuid": the notification being answered
  static const http::Binding<NotificationResponsePutRequest>& Fields();
};

// No body is read: the terminal is the path's registercode.
struct UpgradeCompletePutRequest {
  std::string Devsn;
  static const http::Binding<UpgradeCompletePutRequest>& Fields();
};

}  // namespace tav::types
