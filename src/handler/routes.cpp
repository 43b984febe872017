/*
 * Builds the route tables and adds them to the router in three groups: the terminal routes, their
 * version-2 twins under "/v2" behind the request authorization, and the platform's routes under
 * "/v2/api" behind a guard of their own. A table row holds a maker rather than a finished handler,
 * so that one row can serve both versions. RegisterHandlers walks the tables, calls the makers and
 * hands each finished list to the router. One service context is passed to all the makers, and it
 * must hold its authorization middleware before registration starts.
 */
#include "handler/routes.h"

#include <optional>
#include <vector>

#include "core/logger/logger.h"
#include "handler/heartbeat_post_handler.h"
#include "handler/local_user_post_handler.h"
#include "handler/route.h"
#include "handler/software_report_handler.h"
#include "handler/upload_file_post_handler.h"
#include "logic/agent_json_get_all_logic.h"
#include "logic/agent_json_get_logic.h"
#include "logic/exit_domain_delete_logic.h"
#include "logic/file_copy_application_delete_logic.h"
#include "logic/file_copy_application_post_logic.h"
#include "logic/file_copy_application_upload_post_logic.h"
#include "logic/get_client_info_logic.h"
#include "logic/get_client_policies_logic.h"
#include "logic/get_user_info_logic.h"
#include "logic/health_logic.h"
#include "logic/local_user_post_logic.h"
#include "logic/login_enable_logic.h"
#include "logic/login_or_logout_put_logic.h"
#include "logic/notification_response_put_logic.h"
#include "logic/plug_in_or_out_put_logic.h"
#include "logic/policy_version_get_logic.h"
#include "logic/query_client_policies_and_not_launch_get_logic.h"
#include "logic/report_client_online_log_logic.h"
#include "logic/report_network_info_logic.h"
#include "logic/report_usb_approval_logic.h"
#include "logic/tav_type_get_logic.h"
#include "logic/unimplemented_logic.h"
#include "logic/upgrade_complete_put_logic.h"
#include "logic/v2/api/v2_api_exit_domain_by_server_logic.h"
#include "logic/v2/api/v2_api_notify_add_domain_logic.h"
#include "logic/v2/api/v2_api_notify_exit_domain_logic.h"
#include "logic/v2/api/v2_api_update_terminal_hostname_logic.h"
#include "middleware/platform_api_guard.h"
#include "svc/service_context.h"

namespace tav::handler {

namespace {

using http::reply::JsonRecord;
using http::reply::JsonString;
using http::reply::Login;
using http::reply::Platform;
using http::reply::Report;
using http::reply::Text;
using http::reply::Upload;

// Whether a terminal route has a version-2 twin: the same route under "/v2", behind the request
// authorization.
enum Twin { kV1Only, kBoth };

// One terminal route. make is called once for each version served, so a kBoth row yields two
// separate handlers from one maker. The initializer on stream lets ordinary rows leave it out.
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
  // Worked out once and copied into the two upload rows, so both run under the same limits, on
  // version 1 and on version 2 alike.
  const http::StreamLimits upload = UploadStreamLimits(*svc);
  // Serve takes the request type from the operation's signature, so a row names only the operation
  // and the reply kind; the heartbeat, software and "/upload" rows bring makers of their own. Each
  // row must state its twin: left out, it would be zero, which is kV1Only, and the route would be
  // missing under "/v2" with no error from this table.
  return {
      {"GET", "/agentjson", Serve<&logic::AgentJsonGetAllLogic::AgentJsonGetAll, Text>(svc), kBoth},
      {"GET", "/agentjson/:registercode", Serve<&logic::AgentJsonGetLogic::AgentJsonGet, Text>(svc), kBoth},
      {"POST", "/contactconnect", Serve<&logic::ContactConnectPostLogic::ContactConnectPost, JsonRecord>(svc),
       kBoth},
      {"POST", "/contactconnectrequest",
       Serve<&logic::ContactConnectReqPostLogic::ContactConnectReqPost, JsonRecord>(svc), kBoth},
      {"DELETE", "/exitdomain/:devsn", Serve<&logic::ExitDomainDeleteLogic::ExitDomainDelete, Text>(svc),
       kBoth},
      {"POST", "/filecopyapplication",
       Serve<&logic::FileCopyApplicationPostLogic::FileCopyApplicationPost, JsonRecord>(svc), kBoth},
      {"DELETE", "/filecopyapplication/:uuid",
       Serve<&logic::FileCopyApplicationDeleteLogic::FileCopyApplicationDelete, JsonRecord>(svc), kBoth},
      {"POST", "/filecopyapplicationupload/:uuid",
       Serve<&logic::FileCopyApplicationUploadPostLogic::FileCopyApplicationUploadPost, Upload>(svc), kBoth,
       upload},
      {"POST", "/getclientinfo/:devsn", Serve<&logic::GetClientInfoLogic::GetClientInfo, JsonRecord>(svc),
       kBoth},
      {"GET", "/getclientpolicies/:devsn",
       Serve<&logic::GetClientPoliciesLogic::GetClientPolicies, JsonRecord>(svc), kV1Only},
      {"POST", "/getuserinfo/:username", Serve<&logic::GetUserInfoLogic::GetUserInfo, JsonRecord>(svc),
       kBoth},
      {"GET", "/health", Serve<&logic::HealthLogic::Health, JsonRecord>(svc), kBoth},
      {"GET", "/tavtype", Serve<&logic::TavTypeGetLogic::TavTypeGet, Text>(svc), kBoth},
      {"POST", "/localuser", Serve<&logic::LocalUserPostLogic::LocalUserPost, LocalUserPostReply>(svc),
       kBoth},
      {"POST", "/login/enabled", Serve<&logic::LoginEnableLogic::LoginEnable, Login>(svc), kBoth},
      {"PUT", "/monit/loginout/:registercode",
       Serve<&logic::LoginOrLogoutPutLogic::LoginOrLogoutPut, Text>(svc), kBoth},
      {"PUT", "/monit/notificationput/:registercode",
       Serve<&logic::NotificationResponsePutLogic::NotificationResponsePut, JsonString>(svc), kBoth},
      {"PUT", "/monit/pluginout/:registercode", Serve<&logic::PlugInOrOutPutLogic::PlugInOrOutPut, Text>(svc),
       kBoth},
      {"PUT", "/monit/putupgrade/:registercode",
       Serve<&logic::UpgradeCompletePutLogic::UpgradeCompletePut, JsonString>(svc), kBoth},
      {"POST", "/monit/server/:registercode", HeartbeatPostHandler(svc), kBoth},
      {"POST", "/passwordreset", Serve<&logic::PasswordResetPostLogic::PasswordResetPost, JsonRecord>(svc),
       kBoth},
      {"POST", "/passwordrestrequest",
       Serve<&logic::PasswordResetReqPostLogic::PasswordResetReqPost, JsonRecord>(svc), kBoth},
      {"GET", "/policies/:registercode",
       Serve<&logic::QueryClientPoliciesAndNotLaunchGetLogic::QueryClientPoliciesAndNotLaunchGet, JsonRecord>(
           svc),
       kBoth},
      {"GET", "/policyversion/:registercode",
       Serve<&logic::PolicyVersionGetLogic::PolicyVersionGet, Text>(svc), kBoth},
      {"POST", "/reportnetworkinfo/:devsn",
       Serve<&logic::ReportNetworkInfoLogic::ReportNetworkInfo, JsonRecord>(svc), kV1Only},
      {"POST", "/reportonlinelogs/:devsn",
       Serve<&logic::ReportClientOnlineLogLogic::ReportClientOnlineLog, Report>(svc), kBoth},
      {"POST", "/reportusbapproval",
       Serve<&logic::ReportUsbApprovalLogic::ReportUsbApproval, JsonRecord>(svc), kV1Only},
      {"POST", "/software/all", ReportSoftwareAllHandler(svc), kBoth},
      {"POST", "/software/update", ReportSoftwareUpdateHandler(svc), kBoth},
      {"POST", "/upload/:uuid", UploadFilePostHandler(svc), kBoth, upload},
  };
}

// A platform route has no twin and no stream limits, because it is registered once, under
// kPlatformPrefix.
struct PlatformRow {
  const char* method;
  const char* path;
  HandlerMaker make;
};

// The platform's routes, served under "/v2/api".
std::vector<PlatformRow> PlatformRoutes(const std::shared_ptr<const svc::ServiceContext>& svc) {
  using namespace logic::api;
  // Paths are relative to the prefix: "/terminal/hostname" is served as
  // "/v2/api/terminal/hostname". The rename route answers with JsonRecord, the other three with
  // Platform.
  return {
      {"POST", "/terminal/adddomain/notify",
       Serve<&V2ApiNotifyAddDomainLogic::V2ApiNotifyAddDomain, Platform>(svc)},
      {"POST", "/terminal/exitdomain/notify",
       Serve<&V2ApiNotifyExitDomainLogic::V2ApiNotifyExitDomain, Platform>(svc)},
      {"POST", "/terminal/exitdomain/server",
       Serve<&V2ApiExitDomainByServerLogic::V2ApiExitDomainByServer, Platform>(svc)},
      {"PUT", "/terminal/hostname",
       Serve<&V2ApiUpdateTerminalHostnameLogic::V2ApiUpdateTerminalHostname, JsonRecord>(svc)},
  };
}

// Serves both as the group's prefix and in the logged route names, so the warning shows the paths
// as they are served.
constexpr const char* kPlatformPrefix = "/v2/api";

}  // namespace

// Adds the groups one after another and returns an empty error once all three are in. The first
// failure is returned at once, and nothing here takes back a group that was already added.
errors::Error RegisterHandlers(http::Router& router, std::shared_ptr<svc::ServiceContext> svc) {
  // Tested before the first AddRoutes call, so a context without the middleware leaves the router
  // as it was.
  if (!svc->RequestAuthMiddleware) return errors::Error::New("request authorization middleware not built");
  const std::vector<Row> rows = TerminalRoutes(svc);

  std::vector<http::Route> v1, v2;
  for (const Row& row : rows) {
    v1.push_back({row.method, row.path, row.make(Version::kV1), row.stream});
    // The twin keeps the method, path and stream limits; the "/v2" comes from the group options
    // below, which turn "/health" into "/v2/health". The version given to the maker is what
    // changes behaviour: with kV2 the heartbeat passes no client address and the local-user reply
    // turns the text "403" into a refusal.
    if (row.twin == kBoth) v2.push_back({row.method, row.path, row.make(Version::kV2), row.stream});
  }
  if (auto err = router.AddRoutes(std::move(v1))) return err;
  // The prefix and the authorization apply to the group as a whole, so a new kBoth row gets both
  // without naming them.
  const http::RouteOptions v2_group{.prefix = "/v2", .middlewares = {svc->RequestAuthMiddleware}};
  if (auto err = router.AddRoutes(std::move(v2), v2_group)) return err;

  // The platform's routes order terminals out of the domain and rename them: the `PlatformApi` block
  // says who may call them. Left open, they stay as platforms already use them, and the operator is
  // told so.
  auto guard = middleware::PlatformApiGuard::New(svc->Config.PlatformApi);
  // When the guard cannot be built from the configuration, registration ends here with the first
  // two groups already in the router and no platform route added.
  if (!guard) return guard.error();
  std::vector<http::Route> api;
  std::string open_routes;
  for (const PlatformRow& row : PlatformRoutes(svc)) {
    // These routes exist in one form only, made as version 2, and leave the stream limits unset.
    api.push_back({row.method, row.path, row.make(Version::kV2)});
    // The separator goes in before every entry but the first, giving "POST
    // /v2/api/terminal/adddomain/notify, POST /v2/api/terminal/exitdomain/notify" after two rows.
    // The list is built in either case and used only when the guard is open.
    if (!open_routes.empty()) open_routes += ", ";
    open_routes += std::string(row.method) + " " + kPlatformPrefix + row.path;
  }
  // The guard has to be asked here, before it is moved into the middleware below. An open guard is
  // only logged; the routes are still added.
  if (guard->Open()) {
    logger::Errorf(
        "warning: PlatformApi sets neither AllowedNetworks nor BearerToken, so any caller may use the "
        "platform routes {}",
        open_routes);
  }
  // The closure takes over the guard and holds it for as long as the middleware exists, so guard
  // must not be read after this statement. The router's next handler is wrapped by Handle, which
  // puts the guard in front of each platform route.
  const http::RouteOptions api_group{
      .prefix = kPlatformPrefix,
      .middlewares = {[g = std::move(*guard)](http::Handler next) { return g.Handle(std::move(next)); }}};
  if (auto err = router.AddRoutes(std::move(api), api_group)) return err;
  return {};
}

}  // namespace tav::handler
