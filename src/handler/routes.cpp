#include "handler/routes.h"

#include <optional>
#include <vector>

#include "handler/heartbeat_post_handler.h"
#include "handler/route.h"
#include "handler/upload_file_post_handler.h"
#include "logic/file_copy_application_delete_logic.h"
#include "logic/file_copy_application_post_logic.h"
#include "logic/file_copy_application_upload_post_logic.h"
#include "logic/health_logic.h"
#include "logic/tav_type_get_logic.h"
#include "svc/service_context.h"

namespace tav::handler {

namespace {

using http::reply::JsonRecord;
using http::reply::Text;
using http::reply::Upload;

// Whether a terminal route has a version-2 twin: the same route under "/v2", behind the request
// authorization.
enum Twin { kV1Only, kBoth };

struct Row {
  const char* method;
  const char* path;
  HandlerMaker make;
  Twin twin;
  // Set for a route that reads its body as a stream, with its limits.
  std::optional<http::StreamLimits> stream = {};
};

// The terminal routes, in the order of the route list.
std::vector<Row> TerminalRoutes(const std::shared_ptr<const svc::ServiceContext>& svc) {
  const http::StreamLimits upload = UploadStreamLimits(*svc);
  return {
      {"POST", "/filecopyapplication",
       Serve<&logic::FileCopyApplicationPostLogic::FileCopyApplicationPost, JsonRecord>(svc), kBoth},
      {"DELETE", "/filecopyapplication/:uuid",
       Serve<&logic::FileCopyApplicationDeleteLogic::FileCopyApplicationDelete, JsonRecord>(svc), kBoth},
      {"POST", "/filecopyapplicationupload/:uuid",
       Serve<&logic::FileCopyApplicationUploadPostLogic::FileCopyApplicationUploadPost, Upload>(svc), kBoth,
       upload},
      {"GET", "/health", Serve<&logic::HealthLogic::Health, JsonRecord>(svc), kBoth},
      {"GET", "/tavtype", Serve<&logic::TavTypeGetLogic::TavTypeGet, Text>(svc), kBoth},
      {"POST", "/monit/server/:registercode", HeartbeatPostHandler(svc), kBoth},
      {"POST", "/upload/:uuid", UploadFilePostHandler(svc), kBoth, upload},
  };
}

}  // namespace

errors::Error RegisterHandlers(http::Router& router, std::shared_ptr<svc::ServiceContext> svc) {
  if (!svc->RequestAuthMiddleware) return errors::Error::New("request authorization middleware not built");
  const std::vector<Row> rows = TerminalRoutes(svc);

  std::vector<http::Route> v1, v2;
  for (const Row& row : rows) {
    v1.push_back({row.method, row.path, row.make(Version::kV1), row.stream});
    if (row.twin == kBoth) v2.push_back({row.method, row.path, row.make(Version::kV2), row.stream});
  }
  if (auto err = router.AddRoutes(std::move(v1))) return err;
  const http::RouteOptions v2_group{.prefix = "/v2", .middlewares = {svc->RequestAuthMiddleware}};
  if (auto err = router.AddRoutes(std::move(v2), v2_group)) return err;
  return {};
}

}  // namespace tav::handler
