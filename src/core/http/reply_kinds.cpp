/*
 * Builds the responses of the reply kinds that need no template. JsonString and Text pass every
 * failure to ErrorReply, Report answers all failures itself, and Login and Upload pick out one
 * kind of error before falling back to it.
 */
#include "core/http/reply_kinds.h"

#include "entity/common_response.h"
#include "pkg/qerror/remote_error.h"

namespace tav::http::reply {

Response JsonString::operator()(const errors::Result<std::string>& r) const {
  if (!r) return ErrorReply(r.error());
  // The qualifier is needed: inside this struct the bare name means the struct itself, not the
  // function.
  return http::JsonString(*r);
}

Response Text::operator()(const errors::Result<std::string>& r) const {
  if (!r) return ErrorReply(r.error());
  return http::Text(200, *r);
}

Response Report::operator()(const errors::Result<std::string>& r) const {
  if (r) return http::Text(200, *r);
  if (auto remote = qerror::AsRemoteErr(r.error())) {
    return http::Text(remote->Code() == "10400" ? 400 : 500, remote->Message());
  }
  return http::Text(502, r.error().Text());
}

// Forbidden is an empty marker that Login finds by its type, so the wording of the text does not
// affect the status.
errors::Error NewForbidden(std::string text) { return errors::Error::Of(Forbidden{}, std::move(text)); }

Response Login::operator()(const errors::Result<std::string>& r) const {
  if (r) return http::Text(200, *r);
  if (errors::Find<Forbidden>(r.error())) return http::Text(403, r.error().Text());
  return ErrorReply(r.error());
}

Response Upload::UploadError(const errors::Error& err) {
  if (errors::IsBadRequest(err)) return http::Text(400, err.Text());
  return ErrorReply(err);
}

Response Platform::Of(const errors::Error& err) {
  return JsonBody(entity::NewCommonResponse().ParseError(err).ToJson());
}

}  // namespace tav::http::reply
