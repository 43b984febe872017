#include "handler/routes.h"

#include <vector>

#include "handler/heartbeat_post_handler.h"
#include "handler/route.h"
#include "logic/get_client_policies_logic.h"
#include "logic/health_logic.h"
#include "logic/report_usb_approval_logic.h"
#include "logic/tav_type_get_logic.h"
#include "svc/service_context.h"

namespace tav::handler {

namespace {

using http::reply::JsonRecord;
using http::reply::Text;

// Whether a terminal route has a version-2 twin: the same route under "/v2", behind the request
// authorization.
enum Twin { kV1Only, kBoth };

struct Row {
  const char* method;
  const char* path;
  HandlerMaker make;
  Twin twin;
};

// The terminal routes, in the order of the route list.
std::vector<Row> TerminalRoutes(const std::shared_ptr<const svc::ServiceContext>& svc) {
  return {
      {"GET", "/getclientpolicies/:devsn",
       Serve<&logic::GetClientPoliciesLogic::GetClientPolicies, JsonRecord>(svc), kV1Only},
      {"GET", "/health", Serve<&logic::HealthLogic::Health, JsonRecord>(svc), kBoth},
      {"GET", "/tavtype", Serve<&logic::TavTypeGetLogic::TavTypeGet, Text>(svc), kBoth},
      {"POST", "/monit/server/:registercode", HeartbeatPostHandler(svc), kBoth},
      {"POST", "/reportusbapproval",
       Serve<&logic::ReportUsbApprovalLogic::ReportUsbApproval, JsonRecord>(svc), kV1Only},
  };
}

}  // namespace

errors::Error RegisterHandlers(http::Router& router, std::shared_ptr<svc::ServiceContext> svc) {
  if (!svc->RequestAuthMiddleware) return errors::Error::New("request authorization middleware not built");
  const std::vector<Row> rows = TerminalRoutes(svc);

  std::vector<http::Route> v1, v2;
  for (const Row& row : rows) {
    v1.push_back({row.method, row.path, row.make(Version::kV1)});
    if (row.twin == kBoth) v2.push_back({row.method, row.path, row.make(Version::kV2)});
  }
  if (auto err = router.AddRoutes(std::move(v1))) return err;
  const http::RouteOptions v2_group{.prefix = "/v2", .middlewares = {svc->RequestAuthMiddleware}};
  if (auto err = router.AddRoutes(std::move(v2), v2_group)) return err;
  return {};
}

}  // namespace tav::handler
