#pragma once
// Turns what a terminal reports in its heartbeat into the backend services' records: the status
// sample and the alarm list for the monitor service, the registration, the answers to messages and
// the result of the last command for the management service; and tells whether the registration
// differs from what the management service already holds.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "constants/heartbeat_packet.h"
#include "management.pb.h"
#include "monitor.pb.h"

namespace tav::logic {

namespace managementpb = ::orvel::service::tav::management;
namespace monitorpb = ::orvel::service::tav::monitor;

// The status sample. The caller makes sure the packet has SysInfo.
monitorpb::ClientStatusInformation covertClientStatus(const constants::HeartbeatPacket& packet);

// The alarms the terminal's local checks raised, in the order reported.
monitorpb::ClientAlarmInformation BuildAlarmList(const constants::HeartbeatPacket& packet);

// The registration to report. local_user_status is the reply's "localUserEnabled"; client_address
// the address the version-1 handler found (empty otherwise); token the login token as a number
// (constants::TokenNumber, 0 without one); known the registration the management service holds,
// or null.
managementpb::RegisterInfo BuildRegisterInfo(const constants::HeartbeatPacket& packet,
                                             std::string_view local_user_status,
                                             std::string_view client_address, double token,
                                             const managementpb::RegisterInfo* known);

// True when current differs from previous in a field the platform keeps (sn is not one), or when
// there is no previous record.
bool hasChanged(const managementpb::RegisterInfo* previous, const managementpb::RegisterInfo& current);

// True when exactly one is absent or both are present and differ at nanosecond precision.
bool timeChanged(const google::protobuf::Timestamp* a, const google::protobuf::Timestamp* b);

using MessageResponds = google::protobuf::Map<std::string, managementpb::MessageRespond>;
// The answers to delivered messages, under the same keys (the messages' uuids); ready to be
// assigned to ReportMessageRespondRequest.messageResponds.
MessageResponds convertMessageResponses(
    const std::map<std::string, constants::ClientMessageResponse>& responses);

// The command result to report, or nothing when the terminal reported no outcome. clientID and
// timestamp are left for the caller.
std::optional<managementpb::ReportCommandRespondRequest> convertCommandStatus(
    const constants::ClientCommandStatus& status);

// Renderings of a free-form JSON value as the agents' platform prints them in log lines: the
// default form (%v), the Go-syntax form (%#v) and the name of its kind (%T).
std::string ValueText(const boost::json::value* v);
std::string ValueGoSyntax(const boost::json::value* v);
std::string ValueKind(const boost::json::value* v);
// A text quoted with Go's escapes, as %q prints it.
std::string Quote(std::string_view s);

}  // namespace tav::logic
