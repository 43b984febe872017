/*
 * Builds the two software report handlers from one template, which takes a logic method as a
 * compile-time argument and derives the logic and request types from it. A handler comes about in
 * stages: the maker captures the service context and the log name, the version call adds the
 * version, and the resulting coroutine runs for a request, binding it, calling the logic and
 * shaping the report reply.
 */
#include "handler/software_report_handler.h"

#include "core/logger/logger.h"
#include "logic/report_software_all_logic.h"
#include "logic/report_software_update_logic.h"

namespace tav::handler {

namespace {

// The common pattern with the report reply kind, and the version-1 lines of the handler `name`.
template <auto Op>
HandlerMaker SoftwareReport(std::shared_ptr<const svc::ServiceContext> svc, const char* name) {
  using Traits = detail::OpTraits<decltype(Op)>;
  using Logic = typename Traits::Logic;
  using Request = typename Traits::Request;
  // The context is copied, not moved, into the inner closure, so one maker can give a handler for
  // more than one version. The name is held as a bare pointer and must outlive the handlers, as
  // the string literals passed below do.
  return [svc = std::move(svc), name](Version v) -> http::Handler {
    // The coroutine reads its captures through this closure, so the handler object has to stay
    // alive until the awaitable has finished.
    return [svc, v, name](http::RequestContext& ctx) -> boost::asio::awaitable<http::Response> {
      const bool v1 = v == Version::kV1;
      if (v1) logger::Infof("Begin to {} ", name);
      Request req;
      if (auto err = http::Bind(ctx, req)) co_return http::ErrorReply(err);
      if (v1) logger::Infof("{} req.ClientId: {}\n", name, req.ClientId);
      Logic logic(ctx, *svc);
      auto result = co_await (logic.*Op)(req);
      co_return http::reply::Report{}(result);
    };
  };
}

}  // namespace

HandlerMaker ReportSoftwareAllHandler(std::shared_ptr<const svc::ServiceContext> svc) {
  return SoftwareReport<&logic::ReportSoftwareAllLogic::ReportSoftwareAll>(std::move(svc),
                                                                           "ReportSoftwareAllHandler");
}

HandlerMaker ReportSoftwareUpdateHandler(std::shared_ptr<const svc::ServiceContext> svc) {
  return SoftwareReport<&logic::ReportSoftwareUpdateLogic::ReportSoftwareUpdate>(
      std::move(svc), "ReportSoftwareUpdateHandler");
}

}  // namespace tav::handler
