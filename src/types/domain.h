#pragma once
// Request and reply records of the domain routes: the platform's join and exit notices, the
// server-driven exit, the hostname update, and the terminal removal.
#include <optional>
#include <string>
#include <vector>

#include "core/http/binder.h"
#include "core/json/writer.h"

namespace tav::types {

// The terminal a notice is about; only its devsn is used.
struct TerminalDevice {
  std::string Id;             // "id"
  std::string DevSn;          // "devsn"
  std::string Sn;             // "sn", optional
  std::string Hostname;       // "hostname"
  std::string Mac;            // "mac", optional
  std::string Arch;           // "arch", optional
  std::string Kernel;         // "kernel", optional
  std::string OSVersion;      // "osversion", optional
  std::string Environment;    // "environment", optional
  std::string ClientVersion;  // "clientversion", optional
  std::string IPAddress;      // "ipaddress"
};

struct User {
  std::string Id;       // "id"
  std::string Account;  // "account"
};

// Where the platform received the request it is passing on.
struct HttpRequestMeta {
  std::string XRealIP;                     // "x-real-ip"
  std::vector<std::string> XForwardedFor;  // "x-forwarded-for"
  std::string UserAgent;                   // "user-agent"
};

// POST "/v2/api/terminal/adddomain/notify" and ".../exitdomain/notify" (the same shape).
struct NotifyDomainRequest {
  std::optional<TerminalDevice> Device;  // "device"
  std::optional<types::User> User;       // "user"
  std::optional<HttpRequestMeta> From;   // "from"
  static const http::Binding<NotifyDomainRequest>& Fields();
};
using NotifyAddDomianRequest = NotifyDomainRequest;
using NotifyExitDomianRequest = NotifyDomainRequest;

// POST "/v2/api/terminal/exitdomain/server".
struct ExitDomainByServerRequest {
  std::vector<std::string> DevSns;  // "devsns"
  std::string ExpireTime;           // "expire_time", RFC 3339
  static const http::Binding<ExitDomainByServerRequest>& Fields();
};

// PUT "/v2/api/terminal/hostname".
struct UpdateTerminalHostnameRequest {
  std::string DevSn;     // "devsn"
  std::string Hostname;  // "hostname"
  static const http::Binding<UpdateTerminalHostnameRequest>& Fields();
};

// Its reply: {}.
struct UpdateTerminalHostnameResponse {
  void WriteJson(json::Writer& w) const { w.BeginObject().EndObject(); }
};

// DELETE "/exitdomain/:devsn".
struct ExitDomainDeleteRequest {
  std::string ClientId;  // path "devsn"
  static const http::Binding<ExitDomainDeleteRequest>& Fields();
};

}  // namespace tav::types
