#pragma once
// The platform's HTTP services as the gateway calls them, answered from the script, and the control
// API through which tests and developers script the fake and read what it received.
//
// Identity service (the gateway's ZelApi block): "/zel/v2/terminal/authorized" and
// "/zel/v2/terminal/exit_domain/token". Web application (the MonitWebApi block): "/addUsbApproval"
// and "/publishStrategyToHost". Each path answers GET, POST and PUT, since the gateway's
// configuration chooses the method. Unscripted, each gives the answer of a platform that agrees
// (see DefaultAnswer).
//
// Control API:
//   GET    /_fake/script              the rules now in force
//   PUT    /_fake/script              replace the script with the body (400 naming the bad rule)
//   POST   /_fake/script              merge the body's rules into the script
//   GET    /_fake/calls[?method=M]    the recorded calls, oldest first: {"calls": [...]}
//   DELETE /_fake/calls[?method=M]    forget them
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/http/response.h"
#include "core/http/router.h"
#include "script.h"

namespace tav::fakeplatform {

inline constexpr std::string_view kAuthorizedPath = "/zel/v2/terminal/authorized";
inline constexpr std::string_view kExitDomainTokenPath = "/zel/v2/terminal/exit_domain/token";
inline constexpr std::string_view kUsbApprovalPath = "/addUsbApproval";
inline constexpr std::string_view kPolicyPath = "/publishStrategyToHost";
inline constexpr std::string_view kDefaultExitDomainToken = "fake-exit-domain-token";

std::vector<std::string> HttpFakePaths();
// The answer of an unscripted HTTP call at path.
http::Response DefaultAnswer(std::string_view path);

errors::Error AddHttpRoutes(http::Router& router, Script& script);

}  // namespace tav::fakeplatform
