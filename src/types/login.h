#pragma once
// Request records of the log-in screen's routes (form fields, from the query string or a
// form-encoded body).
#include <string>

#include "core/http/binder.h"

namespace tav::types {

// POST /login/enabled: may this user log in on one more terminal?
struct LoginEnableRequest {
  std::string ClientId;  // "devsn": the asking terminal
  std::string Username;  // "username": the platform user who wants to log in
  static const http::Binding<LoginEnableRequest>& Fields() {
    static const auto b = http::Binding<LoginEnableRequest>()
                              .Form("devsn", &LoginEnableRequest::ClientId)
                              .Form("username", &LoginEnableRequest::Username);
    return b;
  }
};

// POST /localuser: the state of the terminal's local user account, in the terminal's own words.
struct LocalUserPostRequest {
  std::string ClientId;     // "devsn"
  std::string LocalStatus;  // "localuser"
  static const http::Binding<LocalUserPostRequest>& Fields() {
    static const auto b = http::Binding<LocalUserPostRequest>()
                              .Form("devsn", &LocalUserPostRequest::ClientId)
                              .Form("localuser", &LocalUserPostRequest::LocalStatus);
    return b;
  }
};

}  // namespace tav::types
