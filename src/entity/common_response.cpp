/*
 * Fills the reply's three fields from the ErrCode found in an error and writes them as JSON.
 */
#include "entity/common_response.h"

#include "core/json/writer.h"

#include "entity/err_code.h"

namespace tav::entity {

CommonResponse& CommonResponse::ParseError(const errors::Error& err) {
  // An absent err keeps code 0; one that carries no ErrCode becomes value 1, sent as 300001.
  ErrCode code = ErrSuccess;
  if (err) code = errors::Find<ErrCode>(err).value_or(ErrServerInternal);
  Code = code.Int64();
  Message = code.Error();
  Describe = code.String();
  return *this;
}

std::string CommonResponse::ToJson() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Member("code", Code).Member("message", Message).Member("describe", Describe).EndObject();
  return out;
}

CommonResponse NewCommonResponse() { return CommonResponse{}; }

}  // namespace tav::entity
