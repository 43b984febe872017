#pragma once
// Request records of the contact-connection and password-reset routes, with their request steps.
// The routes are not served yet: a record that binds is answered "unimplemented api".
#include <string>

#include "core/http/binder.h"

namespace tav::types {

// POST /contactconnect (JSON body, every key required).
struct ContactConnectPostRequest {
  std::string User;
  std::string VerificationCode;
  static const http::Binding<ContactConnectPostRequest>& Fields() {
    using R = ContactConnectPostRequest;
    static const auto b =
        http::Binding<R>().Json("user", &R::User).Json("verification_code", &R::VerificationCode);
    return b;
  }
};

// POST /contactconnectrequest.
struct ContactConnectReqPostRequest {
  std::string User;
  std::string Password;
  std::string Type;
  std::string Contact;
  std::string CaptchaId;
  std::string Captcha;
  static const http::Binding<ContactConnectReqPostRequest>& Fields() {
    using R = ContactConnectReqPostRequest;
    static const auto b = http::Binding<R>()
                              .Json("user", &R::User)
                              .Json("password", &R::Password)
                              .Json("type", &R::Type)
                              .Json("contact", &R::Contact)
                              .Json("captcha_id", &R::CaptchaId)
                              .Json("captcha", &R::Captcha);
    return b;
  }
};

// POST /passwordreset.
struct PasswordResetPostRequest {
  std::string User;
  std::string VerificationCode;
  std::string NewPassword;
  static const http::Binding<PasswordResetPostRequest>& Fields() {
    using R = PasswordResetPostRequest;
    static const auto b = http::Binding<R>()
                              .Json("user", &R::User)
                              .Json("verification_code", &R::VerificationCode)
                              .Json("new_password", &R::NewPassword);
    return b;
  }
};

// POST /passwordrestrequest ("rest", as the agents spell the route).
struct PasswordResetReqPostRequest {
  std::string User;
  std::string Type;
  std::string Contact;
  std::string CaptchaId;
  std::string Captcha;
  static const http::Binding<PasswordResetReqPostRequest>& Fields() {
    using R = PasswordResetReqPostRequest;
    static const auto b = http::Binding<R>()
                              .Json("user", &R::User)
                              .Json("type", &R::Type)
                              .Json("contact", &R::Contact)
                              .Json("captcha_id", &R::CaptchaId)
                              .Json("captcha", &R::Captcha);
    return b;
  }
};

}  // namespace tav::types
