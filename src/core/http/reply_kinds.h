#pragma once
// The reply kinds of the route table: each turns the result of a route's logic into the answer the
// route gives. Every kind answers an error it does not handle itself with the common error reply
// (ErrorReply); a kind may also depend on the route's version where the route list names such a
// departure (the route's handler passes it).
//
//   JsonRecord  200, the record as compact JSON (T::WriteJson)
//   JsonString  200, the text encoded as one JSON string
//   Text        200 set explicitly, the text unchanged, no Content-Type (inferred from the bytes)
//   Report      success as Text; a backend's remote error: 400 for its code "10400", else 500, the
//               body its message; any other error 502 with the error's text; no Content-Type
//   Login       success as Text; a refusal (an error carrying Forbidden) 403 with its text
//   Upload      success as JsonRecord; a bad request (errors::IsBadRequest) 400 with the full text
//   Heartbeat   as Upload
//   Platform    the result is not used: always 200 with the platform's {"code","message",
//               "describe"} record made from the error (success when there is none)
#include <string>
#include <type_traits>

#include "core/errors/error.h"
#include "core/http/response.h"

namespace tav::http::reply {

struct JsonRecord {
  template <class T>
  Response operator()(const errors::Result<T>& r) const {
    if (!r) return ErrorReply(r.error());
    return Json([&](json::Writer& w) { r->WriteJson(w); });
  }
};

struct JsonString {
  Response operator()(const errors::Result<std::string>& r) const;
};

struct Text {
  Response operator()(const errors::Result<std::string>& r) const;
};

struct Report {
  Response operator()(const errors::Result<std::string>& r) const;
};

// The value a refusal carries for the Login kind (a logic makes it with NewForbidden).
struct Forbidden {};
errors::Error NewForbidden(std::string text);

struct Login {
  Response operator()(const errors::Result<std::string>& r) const;
};

struct Upload {
  template <class T>
  Response operator()(const errors::Result<T>& r) const {
    if (!r) return UploadError(r.error());
    return JsonRecord{}(r);
  }
  static Response UploadError(const errors::Error& err);
};
using Heartbeat = Upload;

struct Platform {
  template <class T>
  Response operator()(const errors::Result<T>& r) const {
    return Of(r ? errors::Error{} : r.error());
  }
  static Response Of(const errors::Error& err);
};

}  // namespace tav::http::reply
