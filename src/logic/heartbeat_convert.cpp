/*
 * Builds the backend services' protobuf records from a heartbeat packet and renders free-form JSON
 * values as text for the log. The builders keep no state between calls: each reads the packet and
 * returns a new message. The order matters for the registration: BuildRegisterInfo takes the known
 * record to fill a missing user name, and hasChanged then compares its result with that record.
 * The command result goes through CommandOutcome first, whose 0 means there is nothing to report.
 * Fields of the wrong JSON kind are logged and left out rather than failing the conversion.
 */
#include "logic/heartbeat_convert.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/json/writer.h"
#include "core/logger/logger.h"

namespace tav::logic {
namespace {

// The result is a view into s, so the text behind s must outlive it; callers here copy it into a
// string at once.
std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kBlanks);
  // An all-blank text must stop here, because substr with npos as its start would throw.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// A whole number of milliseconds from a product that may be out of range; such a product saturates
// instead of being undefined.
int64_t TruncatedMillis(double ms) {
  // Slightly below 2^63 (about 9.223e18), so that the limit itself and every double within it can
  // be cast to int64_t.
  constexpr double kLimit = 9.2e18;
  // NaN compares false with both limits and would otherwise reach the cast, which is undefined for
  // it.
  if (std::isnan(ms)) return 0;
  if (ms >= kLimit) return static_cast<int64_t>(kLimit);
  if (ms <= -kLimit) return -static_cast<int64_t>(kLimit);
  return static_cast<int64_t>(ms);  // toward zero
}

// Seconds and nanoseconds of an instant, the nanoseconds always in [0, 1e9).
void SetInstant(google::protobuf::Timestamp* ts, int64_t total, int64_t per_second, int64_t nanos_per_unit) {
  int64_t seconds = total / per_second;
  int64_t rest = total % per_second;
  // Division cuts toward zero, so an instant before the epoch leaves a negative remainder and one
  // second is borrowed. For total -1500 and per_second 1000, the first result is -1 and -500; this
  // makes it -2 seconds and 500 units, the same instant.
  if (rest < 0) {
    rest += per_second;
    --seconds;
  }
  ts->set_seconds(seconds);
  // The callers pass 1000 with 1000000, or 1000000000 with 1. Each pair multiplies to 1e9, so the
  // product stays below 1e9 and fits 32 bits.
  ts->set_nanos(static_cast<int32_t>(rest * nanos_per_unit));
}

// Seconds and nanoseconds of a span, both with the span's sign.
void SetSpan(google::protobuf::Duration* d, int64_t millis) {
  d->set_seconds(millis / 1000);
  // Unlike SetInstant nothing is borrowed: -1500 ms gives -1 second and -500000000 nanoseconds, as
  // a protobuf Duration wants both parts to have the same sign.
  d->set_nanos(static_cast<int32_t>((millis % 1000) * 1000000));
}

void SetSeconds(google::protobuf::Duration* d, int64_t seconds) {
  d->set_seconds(seconds);
  d->set_nanos(0);
}

// Shortest digits of x with the exponent form the platform's %v uses below 1e-4 and from 1e21 on
// ("1e-05", "1e+21"), plain decimal in between.
std::string NumberText(double x) {
  // NaN and the infinities go first, since their text has no exponent for the code below to find.
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double,
  // which fits the buffer with room to spare.
  char* last = std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::scientific).ptr;
  std::string_view sci(buf, static_cast<size_t>(last - buf));
  const auto e = sci.find('e');
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over: "1e+21" is read from
  // "21", "1e-05" from "-05".
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  // The exponent decides the form: 0.0001 has -4 and stays plain decimal, 0.00001 has -5 and takes
  // the exponent form.
  if (exp < -4 || exp >= 21) {
    std::string out(sci.substr(0, e));
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int mag = exp < 0 ? -exp : exp;
    // The exponent has at least two digits: 5 is written as "05", 21 as it is.
    if (mag < 10) out += '0';
    out += std::to_string(mag);
    return out;
  }
  std::string out;
  json::AppendFloat64(out, x);  // plain decimal in this range
  return out;
}

// v must hold a number, since the last line takes the double without a check. Integers beyond 2^53
// may be rounded.
double AsDouble(const boost::json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

// Orders members by key, so that objects with the same members in a different order print alike.
// The pointers lead into obj and hold only while it lives unchanged.
std::vector<const boost::json::key_value_pair*> SortedMembers(const boost::json::object& obj) {
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(obj.size());
  for (const auto& kv : obj) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
  return members;
}

// Calls itself for the items of lists and objects, so its depth follows the nesting of the value.
// Texts are written without quotes: {"b":[1,null],"a":"x"} becomes map[a:x b:[1 <nil>]].
void AppendText(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "<nil>";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      out += NumberText(AsDouble(v));
      return;
    case boost::json::kind::string:
      out += std::string_view(v.get_string());
      return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += ' ';
        first = false;
        AppendText(out, item);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      out += "map[";
      bool first = true;
      for (const auto* kv : SortedMembers(v.get_object())) {
        if (!first) out += ' ';
        first = false;
        out += std::string_view(kv->key());
        out += ':';
        AppendText(out, kv->value());
      }
      out += ']';
      return;
    }
  }
}

// nested: the value sits inside a map or list, where a null is written with its static type.
void AppendGoSyntax(std::string& out, const boost::json::value& v, bool nested) {
  // Differs from AppendText in quoting texts, separating items with commas and naming the types:
  // {"b":[1,null]} becomes map[string]interface {}{"b":[]interface {}{1, interface {}(nil)}}.
  switch (v.kind()) {
    case boost::json::kind::null:
      out += nested ? "interface {}(nil)" : "<nil>";
      return;
    case boost::json::kind::string:
      out += Quote(std::string_view(v.get_string()));
      return;
    case boost::json::kind::array: {
      out += "[]interface {}{";
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += ", ";
        first = false;
        AppendGoSyntax(out, item, true);
      }
      out += '}';
      return;
    }
    case boost::json::kind::object: {
      out += "map[string]interface {}{";
      bool first = true;
      for (const auto* kv : SortedMembers(v.get_object())) {
        if (!first) out += ", ";
        first = false;
        out += Quote(std::string_view(kv->key()));
        out += ':';
        AppendGoSyntax(out, kv->value(), true);
      }
      out += '}';
      return;
    }
    default:
      // Booleans and numbers look the same in both forms.
      AppendText(out, v);
  }
}

// The pointer leads into the optional and must not outlive it; an empty optional gives null, which
// the Value... functions print as "<nil>".
const boost::json::value* Get(const std::optional<boost::json::value>& v) { return v ? &*v : nullptr; }

// The outcome number of a command: numbers are cut toward zero, decimal text is read as a whole
// number (0 when it is not one); any other kind is logged and gives 0.
int64_t CommandOutcome(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  // Capped, because a larger unsigned value would turn negative in the cast.
  if (v.is_uint64()) return static_cast<int64_t>(std::min<uint64_t>(v.get_uint64(), INT64_MAX));
  if (v.is_double()) {
    // The range test below is written as a negation so that NaN, which fails both comparisons, is
    // caught as well.
    const double d = v.get_double();
    // Out of range reads as the most negative number: never a known outcome, never "no outcome".
    if (!(d > -9.2e18 && d < 9.2e18)) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    std::string_view text = v.get_string();
    // from_chars takes no leading plus, so one is removed by hand: "+2" reads as 2. What follows
    // may not bring a sign of its own, or "+-2" would pass as -2.
    if (!text.empty() && text.front() == '+') {
      text.remove_prefix(1);
      if (!text.empty() && text.front() == '-') return 0;
    }
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text has to be used up: "2x", " 2", an empty text and a number too large for 64
    // bits all give 0, and convertCommandStatus then reports nothing.
    if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return 0;
    return n;
  }
  logger::Errorf("CommandStatus.Status is {} can't string or int64", ValueText(&v));
  return 0;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // The bytes are taken as unsigned so that those from 0x80 up, the parts of multi-byte UTF-8
  // characters, are not negative and do not fall under the control-character test below; they are
  // copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}


// A null pointer stands for an absent value and prints the same as a JSON null.
std::string ValueText(const boost::json::value* v) {
  std::string out;
  if (v == nullptr) return "<nil>";
  AppendText(out, *v);
  return out;
}

// Starts with nested set to false, so a null at the top prints as "<nil>" and only one inside a
// list or object carries its type.
std::string ValueGoSyntax(const boost::json::value* v) {
  std::string out;
  if (v == nullptr) return "<nil>";
  AppendGoSyntax(out, *v, false);
  return out;
}

// Integers are named float64 too, matching NumberText, which prints every number as a double.
std::string ValueKind(const boost::json::value* v) {
  if (v == nullptr) return "<nil>";
  switch (v->kind()) {
    case boost::json::kind::null:
      return "<nil>";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "float64";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "[]interface {}";
    case boost::json::kind::object:
      return "map[string]interface {}";
  }
  return "<nil>";
}

// Copies the system figures group by group, then adds processes, containers and protected process
// names. Without SysInfo the figures are those of a default record, while the device name and the
// lists still come from the packet.
monitorpb::ClientStatusInformation covertClientStatus(const constants::HeartbeatPacket& packet) {
  monitorpb::ClientStatusInformation out;
  // Static, so the reference below stays valid and the default record is built once.
  static const constants::ClientSystemInfo kNone;
  const constants::ClientSystemInfo& sys = packet.SysInfo ? *packet.SysInfo : kNone;

  out.set_load(sys.load);

  auto* cpu = out.mutable_cpu();
  cpu->set_system(sys.CpuSys);
  cpu->set_idle(sys.CpuIdle);
  cpu->set_user(sys.CpuUser);
  cpu->set_wait(sys.CpuWait);

  auto* disk = out.mutable_disk();
  disk->set_total(sys.DiskTotal);
  disk->set_free(sys.DiskFree);
  disk->set_used(sys.DiskUsed);
  disk->set_percentage(sys.DiskPercent);

  auto* memory = out.mutable_memory();
  memory->set_total(sys.MemTotal);
  memory->set_used(sys.MemUsed);
  memory->set_free(sys.MemFree);
  memory->set_cached(sys.MemCached);

  auto* io = out.mutable_io();
  auto* io_total = io->mutable_total();
  io_total->set_writetimes(sys.TotalDiskWroteTimes);
  io_total->set_readtimes(sys.TotalDiskReadTimes);
  io_total->set_writebytes(sys.TotalDiskBytesWrote);
  io_total->set_readbytes(sys.TotalDiskBytesRead);
  auto* io_rate = io->mutable_indicator();
  io_rate->set_writetimes(sys.DiskWriteTimesPerSecond);
  io_rate->set_readtimes(sys.DiskReadTimesPerSecond);
  io_rate->set_writebytes(sys.DiskWriteBytesPerSecond);
  io_rate->set_readbytes(sys.DiskReadBytesPerSecond);
  // The indicator figures are per second, so the cycle they cover is one second; the network part
  // below does the same.
  SetSeconds(io->mutable_cycle(), 1);

  auto* network = out.mutable_network();
  auto* net_total = network->mutable_total();
  net_total->set_sendpackets(sys.TotalPacketsSent);
  net_total->set_receivepackets(sys.TotalPacketsReceived);
  net_total->set_sendbytes(sys.TotalBytesSent);
  net_total->set_receivebytes(sys.TotalBytesReceived);
  auto* net_rate = network->mutable_indicator();
  net_rate->set_sendpackets(sys.PacketsSentPerSecond);
  net_rate->set_receivepackets(sys.PacketsReceivedPerSecond);
  net_rate->set_sendbytes(sys.BytesSentPerSecond);
  net_rate->set_receivebytes(sys.BytesReceivedPerSecond);
  SetSeconds(network->mutable_cycle(), 1);

  auto* meta = out.mutable_meta();
  meta->set_ipaddress(sys.IP);
  meta->set_macaddress(sys.MacAddress);
  meta->set_agentversion(sys.milestone);
  SetSeconds(meta->mutable_agentreportinterval(), sys.Flush);
  meta->set_framework(std::string(TrimBlanks(sys.CpuFramework)));
  auto& hardware = *meta->mutable_hardwareinfo();
  const std::pair<const char*, const std::string*> hardware_texts[] = {
      {"hardware_cpu", &sys.hardware_cpu},           {"hardware_disk", &sys.hardware_disk},
      {"hardware_audio", &sys.hardware_audio},       {"hardware_network_card", &sys.hardware_network_card},
      {"hardware_chassis", &sys.hardware_chassis},   {"hardware_bios", &sys.hardware_bios},
      {"hardware_memory", &sys.hardware_memory},     {"hardware_screen", &sys.hardware_screen},
      {"hardware_graphics", &sys.hardware_graphics},
  };
  // Empty texts are left out, so a missing key means the terminal reported nothing for that part.
  for (const auto& [key, text] : hardware_texts) {
    if (!text->empty()) hardware[key] = *text;
  }
  // The host name is the registration's Devsn; nothing in SysInfo is used for it.
  meta->set_hostname(packet.RegisterInfo.Devsn);
  meta->set_username(sys.username);
  meta->set_imageversion(sys.ImageVersion);

  // mutable_process() would create the part even with nothing in it, so it is called only when
  // there are processes; the containers below are handled likewise.
  if (!packet.ProcessInfo.empty()) {
    auto* processes = out.mutable_process();
    for (const auto& p : packet.ProcessInfo) {
      auto* info = processes->add_process();
      info->mutable_pids()->Add(p.Pids.begin(), p.Pids.end());
      info->set_name(p.Name);
      info->set_displayname(p.DisplayName);
      // Single-precision product, as the agent's own figure is single precision.
      SetSpan(info->mutable_runtime(), TruncatedMillis(static_cast<double>(p.AliveSeconds * 1000.0f)));
      // CreateTime is in seconds and is cut to whole milliseconds: 1.5 becomes 1500 ms, then 1
      // second and 500000000 nanoseconds.
      SetInstant(info->mutable_created(), TruncatedMillis(p.CreateTime * 1000.0), 1000, 1000000);
      info->set_memoryusedkilobyte(p.MemoryUsed);
      info->set_memoryusedpercentage(p.MemoryPercentage);
      info->set_cpupercentage(p.CpuPercentage);
      info->mutable_hashchecks()->insert(p.HashCheck.begin(), p.HashCheck.end());
      info->set_corepercentage(p.CorePercentage);
    }
  }

  if (!packet.DockerInfo.empty()) {
    auto& containers = *out.mutable_containers()->mutable_containers();
    for (const auto& [key, d] : packet.DockerInfo) {
      auto& c = containers[key];
      c.set_image(d.Image);
      c.set_imagehash(d.ImageHash);
      c.set_status(d.Status);
      c.set_cpupercentage(d.CpuPercent);
      c.set_memorypercentage(d.MemPercent);
      c.set_memoryusedkilobyte(d.MemUsed);
      c.set_created(d.Created);
    }
  }

  for (const auto& name : packet.ProtectProcesses) out.add_protectprocesses(name);
  return out;
}

// Without check results the list is empty, not an error.
monitorpb::ClientAlarmInformation BuildAlarmList(const constants::HeartbeatPacket& packet) {
  monitorpb::ClientAlarmInformation out;
  for (const auto& check : packet.CheckResult) {
    auto* alarm = out.add_list();
    alarm->set_level(check.level);
    alarm->set_message(check.message);
  }
  return out;
}

// Without SysInfo the framework, addresses, versions and models taken from it stay empty, and so
// does eip, even when client_address is given. hasChanged compares those fields too, so such a
// packet can differ from a fuller known record.
managementpb::RegisterInfo BuildRegisterInfo(const constants::HeartbeatPacket& packet,
                                             std::string_view local_user_status,
                                             std::string_view client_address, double token,
                                             const managementpb::RegisterInfo* known) {
  managementpb::RegisterInfo out;
  const auto& reg = packet.RegisterInfo;
  out.set_serialno(reg.Serial);
  out.set_registercode(reg.RegisterCode);
  out.set_devsn(reg.Devsn);
  out.set_model(reg.Model);
  out.set_distro(reg.Distro);
  out.set_update(reg.Update);
  out.set_localuserstatus(std::string(local_user_status));

  std::string username;
  if (packet.SysInfo) {
    const auto& sys = *packet.SysInfo;
    out.set_framework(std::string(TrimBlanks(sys.CpuFramework)));
    out.set_ipaddress(sys.IP);
    out.set_kernelversion(sys.kernel_version);
    out.set_vmtype(sys.vm_type);
    out.set_macaddress(sys.MacAddress);
    out.set_clientversion(sys.milestone);
    out.set_pcmodel(sys.PcModel);
    out.set_tavversion(sys.tav_version);
    out.set_eip(std::string(client_address));
    username = sys.username;
  }
  // A heartbeat that names no user keeps the user already known, so the name alone does not count
  // as a change in hasChanged.
  if (username.empty() && known != nullptr) username = known->lastloginusername();
  out.set_lastloginusername(username);

  // The token is the log-in time in seconds; its nanoseconds are the product cut toward zero. A
  // token too large for a nanosecond count (past the year 2262) is not a log-in time.
  if (token > 0 && token * 1e9 < 9.2e18) {
    // A token of 1.5 gives 1500000000 and so 1 second and 500000000 nanoseconds. For zero, a
    // negative token or one out of range, lastlogin stays unset, which timeChanged takes as
    // absent.
    SetInstant(out.mutable_lastlogin(), static_cast<int64_t>(token * 1e9), 1000000000, 1);
  }
  return out;
}

bool timeChanged(const google::protobuf::Timestamp* a, const google::protobuf::Timestamp* b) {
  if ((a == nullptr) != (b == nullptr)) return true;
  // After the line above both are null or neither is, so this one test also guards the reads
  // below.
  if (a == nullptr) return false;
  return a->seconds() != b->seconds() || a->nanos() != b->nanos();
}

bool hasChanged(const managementpb::RegisterInfo* previous, const managementpb::RegisterInfo& current) {
  // With nothing to compare against, the registration counts as new.
  if (previous == nullptr) return true;
  if (logger::Enabled(logger::Level::kInfo)) {  // the records' texts cost more than the comparison
    logger::Infof("prev from redis:{}", previous->ShortDebugString());
    logger::Infof("now from client:{}", current.ShortDebugString());
  }
  const auto& p = *previous;
  const auto& c = current;
  if (p.registercode() != c.registercode() || p.devsn() != c.devsn() || p.model() != c.model() ||
      p.serialno() != c.serialno() || p.distro() != c.distro() || p.framework() != c.framework() ||
      p.ipaddress() != c.ipaddress() || p.kernelversion() != c.kernelversion() || p.vmtype() != c.vmtype() ||
      p.macaddress() != c.macaddress() || p.clientversion() != c.clientversion()) {
    return true;
  }
  // An unset time is passed as null, because lastlogin() would return a default message with zero
  // seconds, and that could not be told from a real time at the epoch.
  if (timeChanged(p.has_lastlogin() ? &p.lastlogin() : nullptr,
                  c.has_lastlogin() ? &c.lastlogin() : nullptr)) {
    return true;
  }
  return p.lastloginusername() != c.lastloginusername() || p.localuserstatus() != c.localuserstatus() ||
         p.pcmodel() != c.pcmodel() || p.tavversion() != c.tavversion() || p.update() != c.update() ||
         p.eip() != c.eip();
}

MessageResponds convertMessageResponses(
    const std::map<std::string, constants::ClientMessageResponse>& responses) {
  MessageResponds out;
  for (const auto& [uuid, r] : responses) {
    managementpb::MessageRespond m;
    m.set_type(r.type);
    m.set_message(r.message);
    // Only negative numbers are failures: -1 gives Failure, 0 and 3 give Success. The number
    // itself is kept in rawstatus, cut to 32 bits.
    m.set_status(r.status < 0 ? managementpb::MessageRespond::Failure
                              : managementpb::MessageRespond::Success);
    m.set_uuid(uuid);
    m.set_error(r.error);
    m.set_filename(r.name);
    m.set_rawstatus(static_cast<int32_t>(r.status));
    auto& extends = *m.mutable_extends();
    // Extras are added only when they carry something: a bug_id of 0 or less and an empty
    // zentao_url leave no key.
    if (r.bug_id > 0) extends["bug_id"] = std::to_string(r.bug_id);
    if (!r.zentao_url.empty()) extends["zentao_url"] = r.zentao_url;
    out[uuid] = std::move(m);
  }
  return out;
}

std::optional<managementpb::ReportCommandRespondRequest> convertCommandStatus(
    const constants::ClientCommandStatus& status) {
  if (!status.status) return std::nullopt;
  const int64_t n = CommandOutcome(*status.status);
  // Zero comes from a reported 0, from text that is not a whole number and from a value of another
  // kind; in each case no request is built.
  if (n == 0) return std::nullopt;

  managementpb::ReportCommandRespondRequest req;
  // The terminal numbers its outcomes the other way round from the service's enumeration.
  if (n == 1) {
    req.set_status(managementpb::ReportCommandRespondRequest::Failure);
  } else if (n == 2) {
    req.set_status(managementpb::ReportCommandRespondRequest::Success);
  } else {
    // Other numbers, including the most negative one that stands for an out-of-range double, are
    // still reported, as Unknown.
    logger::Errorf("unknown the command status {}", n);
    req.set_status(managementpb::ReportCommandRespondRequest::Unknown);
  }

  const boost::json::value* key = Get(status.key);
  // A missing or non-text key is logged, but the request still goes back to the caller, with
  // commandkey empty.
  if (key != nullptr && key->is_string()) {
    req.set_commandkey(std::string(key->get_string()));
  } else {
    logger::Errorf("command key {} {} unknown", ValueText(key), ValueKind(key));
  }

  const boost::json::value* upgrade = Get(status.upgrade);
  // Returning before mutable_upgrade() keeps the upgrade part unset, both when it is absent and
  // when it is not an object; an empty object does set it.
  if (upgrade == nullptr) return req;
  if (!upgrade->is_object()) {
    logger::Errorf("command upgrade {} unknown", ValueGoSyntax(upgrade));
    return req;
  }
  auto* info = req.mutable_upgrade();
  for (const auto& kv : upgrade->get_object()) {
    const std::string_view name = kv.key();
    const boost::json::value& value = kv.value();
    if (name == "status") {
      if (value.is_string()) {
        info->set_status(std::string(value.get_string()));
      } else {
        logger::Errorf("upgrade status {} {} can't assert string", ValueText(&value), ValueKind(&value));
      }
    } else if (name == "changes") {
      // Changes may be of any JSON kind and go through the JSON writer into one text, while status
      // and error are taken only as strings.
      std::string changes;
      json::AppendValue(changes, value);
      info->set_changes(std::move(changes));
    } else if (name == "error") {
      if (value.is_string()) {
        info->set_error(std::string(value.get_string()));
      } else {
        logger::Errorf("upgrade error {} {} can't assert string", ValueText(&value), ValueKind(&value));
      }
    } else {
      // An unknown member is logged and skipped; the other members are still read.
      logger::Errorf("unknown field {} with value {}", name, ValueGoSyntax(&value));
    }
  }
  return req;
}

}  // namespace tav::logic
