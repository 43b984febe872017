/*
 * Each handler here is a coroutine that ends at its first step with the same error, built anew by
 * ErrUnimplementedApi for each call. The request is left unread, so its content cannot change the
 * answer.
 */
#include "logic/unimplemented_logic.h"

namespace tav::logic {

errors::Error ErrUnimplementedApi() { return errors::Error::New("unimplemented api"); }

// co_return makes the body a coroutine, so the error is produced only once the caller awaits it.
boost::asio::awaitable<errors::Result<types::CommonResponse>> ContactConnectPostLogic::ContactConnectPost(
    const types::ContactConnectPostRequest&) {
  co_return errors::Fail(ErrUnimplementedApi());
}

boost::asio::awaitable<errors::Result<types::CommonResponse>>
ContactConnectReqPostLogic::ContactConnectReqPost(const types::ContactConnectReqPostRequest&) {
  co_return errors::Fail(ErrUnimplementedApi());
}

boost::asio::awaitable<errors::Result<types::CommonResponse>> PasswordResetPostLogic::PasswordResetPost(
    const types::PasswordResetPostRequest&) {
  co_return errors::Fail(ErrUnimplementedApi());
}

boost::asio::awaitable<errors::Result<types::CommonResponse>> PasswordResetReqPostLogic::PasswordResetReqPost(
    const types::PasswordResetReqPostRequest&) {
  co_return errors::Fail(ErrUnimplementedApi());
}

}  // namespace tav::logic
