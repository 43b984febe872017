#pragma once
// The contact-connection and password-reset routes, with their request steps: accepted and bound,
// but not served yet. Each operation answers the error "unimplemented api" (status 400 through the
// common error reply); the platform has no backend call for them.
#include <boost/asio/awaitable.hpp>

#include "core/errors/error.h"
#include "core/opctx/context.h"
#include "types/account_requests.h"
#include "types/common_response.h"

namespace tav::svc {
struct ServiceContext;
}

namespace tav::logic {

// The error every one of these routes answers.
errors::Error ErrUnimplementedApi();

class ContactConnectPostLogic {
 public:
  ContactConnectPostLogic(const opctx::Context&, const svc::ServiceContext&) {}
  boost::asio::awaitable<errors::Result<types::CommonResponse>> ContactConnectPost(
      const types::ContactConnectPostRequest& req);
};

class ContactConnectReqPostLogic {
 public:
  ContactConnectReqPostLogic(const opctx::Context&, const svc::ServiceContext&) {}
  boost::asio::awaitable<errors::Result<types::CommonResponse>> ContactConnectReqPost(
      const types::ContactConnectReqPostRequest& req);
};

class PasswordResetPostLogic {
 public:
  PasswordResetPostLogic(const opctx::Context&, const svc::ServiceContext&) {}
  boost::asio::awaitable<errors::Result<types::CommonResponse>> PasswordResetPost(
      const types::PasswordResetPostRequest& req);
};

class PasswordResetReqPostLogic {
 public:
  PasswordResetReqPostLogic(const opctx::Context&, const svc::ServiceContext&) {}
  boost::asio::awaitable<errors::Result<types::CommonResponse>> PasswordResetReqPost(
      const types::PasswordResetReqPostRequest& req);
};

}  // namespace tav::logic
