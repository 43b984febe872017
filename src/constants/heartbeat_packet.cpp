#include "constants/heartbeat_packet.h"

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse_options.hpp>
#include <charconv>
#include <cmath>
#include <system_error>
#include <type_traits>

namespace tav::constants {
namespace {

// The packet is first read into a flat token tree and then walked into the records. The tree keeps
// what a generic DOM loses and the agents' own decoders rely on: every member in document order
// (also repeated keys) and each number's literal, so that a float member is rounded from the decimal
// text straight to single precision, an integer member refuses 30.0 and 1e2, and an error can quote
// the number it could not take.
enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

struct Node {
  Kind kind = Kind::kNull;
  bool boolean = false;
  uint32_t end = 0;       // one past the last node of this value's subtree
  std::string_view key;   // the member's key when the value sits in an object
  std::string_view text;  // decoded text of a string, literal of a number
};

// Nesting deeper than this is refused; the records go four levels down and the free-form values
// ("changes" of an upgrade) are small documents.
constexpr size_t kMaxDepth = 1000;

class TreeBuilder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit TreeBuilder(size_t input_size) {
    // Decoded texts and number literals are never longer than the input they come from, so the
    // arena never moves and the views into it stay valid.
    arena_.reserve(input_size + 1);
    nodes_.reserve(input_size / 8 + 4);
  }

  std::vector<Node>& Nodes() { return nodes_; }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_object_begin(boost::system::error_code&) { return Open(Kind::kObject); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return Close(); }
  bool on_array_begin(boost::system::error_code&) { return Open(Kind::kArray); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return Close(); }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    Append(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    Append(s);
    key_ = Take();
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    AppendText(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    AppendText(s);
    Leaf(Kind::kString).text = Take();
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    Append(s);
    return true;
  }
  bool on_int64(int64_t, boost::json::string_view s, boost::system::error_code&) { return Number(s); }
  bool on_uint64(uint64_t, boost::json::string_view s, boost::system::error_code&) { return Number(s); }
  bool on_double(double, boost::json::string_view s, boost::system::error_code&) { return Number(s); }
  bool on_bool(bool b, boost::system::error_code&) {
    Leaf(Kind::kBool).boolean = b;
    return true;
  }
  bool on_null(boost::system::error_code&) {
    Leaf(Kind::kNull);
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  Node& Leaf(Kind kind) {
    Node& n = nodes_.emplace_back();
    n.kind = kind;
    n.key = key_;
    key_ = {};
    n.end = static_cast<uint32_t>(nodes_.size());
    return n;
  }
  bool Open(Kind kind) {
    Leaf(kind);
    open_.push_back(nodes_.size() - 1);
    return true;
  }
  bool Close() {
    nodes_[open_.back()].end = static_cast<uint32_t>(nodes_.size());
    open_.pop_back();
    return true;
  }
  bool Number(boost::json::string_view s) {
    Append(s);
    Leaf(Kind::kNumber).text = Take();
    return true;
  }
  void Append(boost::json::string_view s) { arena_.append(s.data(), s.size()); }
  // Text as the agents' decoders read it: a byte that does not start a valid UTF-8 sequence
  // becomes U+FFFD, so what is passed on to the backends is always valid UTF-8.
  void AppendText(boost::json::string_view s) {
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      Append(s);
      return;
    }
    // A sequence cut between two parts is completed by the next part; parts only split at buffer
    // ends, which a whole-document parse does not have, so each part is checked on its own.
    size_t i = 0;
    while (i < s.size()) {
      const size_t len = SequenceLength(s, i);
      if (len == 0) {
        arena_.reserve(arena_.size() + 3);
        arena_ += "\xEF\xBF\xBD";
        ++i;
      } else {
        arena_.append(s.data() + i, len);
        i += len;
      }
    }
  }
  static size_t SequenceLength(boost::json::string_view s, size_t i) {
    auto at = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
    auto cont = [&](size_t k) { return (at(k) & 0xC0) == 0x80; };
    const unsigned b0 = at(i);
    const size_t left = s.size() - i;
    if (b0 < 0x80) return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
      if (left < 3) return 0;
      const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
      return at(i + 1) >= lo && at(i + 1) <= hi && cont(i + 2) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
      if (left < 4) return 0;
      const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
      return at(i + 1) >= lo && at(i + 1) <= hi && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    return 0;
  }
  // The text appended since the last Take.
  std::string_view Take() {
    std::string_view v(arena_.data() + taken_, arena_.size() - taken_);
    taken_ = arena_.size();
    return v;
  }

  std::string arena_;
  size_t taken_ = 0;
  std::vector<Node> nodes_;
  std::vector<size_t> open_;
  std::string_view key_;
};

// Replacement characters can make a decoded text longer than its input (one byte becomes three);
// the arena is sized for that worst case before parsing.
size_t ArenaSize(std::string_view json) {
  size_t high = 0;
  for (char c : json) high += static_cast<unsigned char>(c) >= 0x80;
  return json.size() + 2 * high;
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

// Walks the tree into the records and remembers the first misfit with the members leading to it.
class Walker {
 public:
  explicit Walker(const std::vector<Node>& nodes) : nodes_(nodes) {}

  const Node& At(uint32_t i) const { return nodes_[i]; }
  const std::string& Failure() const { return failure_; }

  bool Fail(uint32_t i, std::string_view type) {
    const Node& n = nodes_[i];
    std::string value(KindName(n.kind));
    if (n.kind == Kind::kNumber) value.append(" ").append(n.text);
    if (path_.empty()) {
      failure_ = fmt::format("json: cannot unmarshal {} into value of type {}", value, type);
    } else {
      std::string field;
      for (auto part : path_) {
        if (!field.empty()) field += '.';
        field += part;
      }
      failure_ = fmt::format("json: cannot unmarshal {} into field {} of type {}", value, field, type);
    }
    return false;
  }

  void Enter(std::string_view field) { path_.push_back(field); }
  void Leave() { path_.pop_back(); }

  // The children of the container at i: calls f(child index) for each in order.
  template <class F>
  bool EachChild(uint32_t i, F&& f) {
    for (uint32_t c = i + 1; c < nodes_[i].end; c = nodes_[c].end) {
      if (!f(c)) return false;
    }
    return true;
  }

 private:
  const std::vector<Node>& nodes_;
  std::vector<std::string_view> path_;
  std::string failure_;
};

// ---- scalar members ------------------------------------------------------------------------

template <class F>
bool ParseFloat(std::string_view text, F& out) {
  F v{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc() && ptr == text.data() + text.size()) {
    out = v;
    return true;
  }
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range is either too large (refused, as the agents' decoders refuse it) or too small to
  // be told from zero (read as zero of its sign). A wider type tells which one it was.
  long double wide = 0;
  auto [wptr, wec] = std::from_chars(text.data(), text.data() + text.size(), wide);
  bool tiny;
  if (wec == std::errc()) {
    tiny = std::fabs(wide) < 1;
  } else {
    const auto e = text.find_first_of("eE");
    tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
  }
  if (!tiny) return false;
  out = text.front() == '-' ? -F(0) : F(0);
  return true;
}

bool Decode(Walker& w, uint32_t i, std::string& out) {
  const Node& n = w.At(i);
  if (n.kind == Kind::kNull) return true;
  if (n.kind != Kind::kString) return w.Fail(i, "string");
  out.assign(n.text);
  return true;
}

bool Decode(Walker& w, uint32_t i, float& out) {
  const Node& n = w.At(i);
  if (n.kind == Kind::kNull) return true;
  if (n.kind != Kind::kNumber || !ParseFloat(n.text, out)) return w.Fail(i, "float32");
  return true;
}

bool Decode(Walker& w, uint32_t i, double& out) {
  const Node& n = w.At(i);
  if (n.kind == Kind::kNull) return true;
  if (n.kind != Kind::kNumber || !ParseFloat(n.text, out)) return w.Fail(i, "float64");
  return true;
}

bool DecodeInteger(Walker& w, uint32_t i, int64_t& out, std::string_view type) {
  const Node& n = w.At(i);
  if (n.kind == Kind::kNull) return true;
  if (n.kind != Kind::kNumber) return w.Fail(i, type);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
  if (ec != std::errc() || ptr != n.text.data() + n.text.size()) return w.Fail(i, type);
  out = v;
  return true;
}

bool Decode(Walker& w, uint32_t i, int64_t& out) { return DecodeInteger(w, i, out, "int64"); }

// A member the agents' records declare as a plain int (64 bits on their platforms).
struct IntMember {
  int64_t* value;
};
bool Decode(Walker& w, uint32_t i, IntMember out) { return DecodeInteger(w, i, *out.value, "int"); }

// A free-form value, as a generic decoder gives it: every number as a double. A number too large
// for a double fails as it would for a float64 member.
bool ToValue(Walker& w, uint32_t i, boost::json::value& out) {
  const Node& n = w.At(i);
  switch (n.kind) {
    case Kind::kNull:
      out = nullptr;
      return true;
    case Kind::kBool:
      out = n.boolean;
      return true;
    case Kind::kNumber: {
      double d = 0;
      if (!ParseFloat(n.text, d)) return w.Fail(i, "float64");
      out = d;
      return true;
    }
    case Kind::kString:
      out = boost::json::string(n.text);
      return true;
    case Kind::kArray: {
      boost::json::array arr;
      const bool ok = w.EachChild(i, [&](uint32_t c) { return ToValue(w, c, arr.emplace_back(nullptr)); });
      out = std::move(arr);
      return ok;
    }
    case Kind::kObject: {
      boost::json::object obj;
      // Repeated keys: the last one wins.
      const bool ok = w.EachChild(i, [&](uint32_t c) { return ToValue(w, c, obj[w.At(c).key]); });
      out = std::move(obj);
      return ok;
    }
  }
  return true;
}

bool Decode(Walker& w, uint32_t i, std::optional<boost::json::value>& out) {
  if (w.At(i).kind == Kind::kNull) {
    out.reset();
    return true;
  }
  boost::json::value v;
  if (!ToValue(w, i, v)) return false;
  out = std::move(v);
  return true;
}

// ---- records -------------------------------------------------------------------------------

template <class R>
struct Member {
  std::string_view name;
  bool (*decode)(Walker&, uint32_t, R&);
};

template <class R>
struct RecordInfo;  // name and members of each record

template <class R>
bool Decode(Walker& w, uint32_t i, R& out) requires requires {
  RecordInfo<R>::kName;
};

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return "int64";
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else {
    return std::string("constants.") + std::string(RecordInfo<T>::kName);
  }
}

template <class T>
bool Decode(Walker& w, uint32_t i, std::vector<T>& out) {
  const Node& n = w.At(i);
  if (n.kind == Kind::kNull) {
    out.clear();
    return true;
  }
  if (n.kind != Kind::kArray) return w.Fail(i, "[]" + TypeName<T>());
  out.clear();
  return w.EachChild(i, [&](uint32_t c) { return Decode(w, c, out.emplace_back()); });
}

template <class T>
bool Decode(Walker& w, uint32_t i, std::map<std::string, T>& out) {
  const Node& n = w.At(i);
  if (n.kind == Kind::kNull) {
    out.clear();
    return true;
  }
  if (n.kind != Kind::kObject) return w.Fail(i, "map[string]" + TypeName<T>());
  // Entries join those already read (a repeated key of the packet adds to the same map); each
  // entry's value is read afresh.
  return w.EachChild(i, [&](uint32_t c) {
    T value{};
    if (!Decode(w, c, value)) return false;
    out.insert_or_assign(std::string(w.At(c).key), std::move(value));
    return true;
  });
}

template <class R>
bool Decode(Walker& w, uint32_t i, std::optional<R>& out) {
  const Node& n = w.At(i);
  if (n.kind == Kind::kNull) {
    out.reset();
    return true;
  }
  if (n.kind != Kind::kObject) return w.Fail(i, TypeName<R>());
  if (!out) out.emplace();
  return Decode(w, i, *out);
}

bool FoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    char x = a[k], y = b[k];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

template <class R>
const Member<R>* FindMember(std::string_view key) {
  const auto& members = RecordInfo<R>::kMembers;
  for (const auto& m : members) {
    if (m.name == key) return &m;
  }
  for (const auto& m : members) {
    if (FoldEqual(m.name, key)) return &m;
  }
  return nullptr;
}

template <class R>
bool Decode(Walker& w, uint32_t i, R& out) requires requires {
  RecordInfo<R>::kName;
}
{
  const Node& n = w.At(i);
  if (n.kind == Kind::kNull) return true;
  if (n.kind != Kind::kObject) return w.Fail(i, TypeName<R>());
  return w.EachChild(i, [&](uint32_t c) {
    const Member<R>* m = FindMember<R>(w.At(c).key);
    if (m == nullptr) return true;
    w.Enter(m->name);
    const bool ok = m->decode(w, c, out);
    w.Leave();
    return ok;
  });
}

template <auto M>
bool DecodeMember(Walker& w, uint32_t i, auto& rec) {
  return Decode(w, i, rec.*M);
}
template <auto M>
bool DecodeIntMember(Walker& w, uint32_t i, auto& rec) {
  return Decode(w, i, IntMember{&(rec.*M)});
}

#define TAV_MEMBER(R, name) \
  Member<R> { #name, &DecodeMember < &R::name> }

template <>
struct RecordInfo<ClientRegisterInfo> {
  using R = ClientRegisterInfo;
  static constexpr std::string_view kName = "ClientRegisterInfo";
  static constexpr std::array kMembers = {TAV_MEMBER(R, Serial), TAV_MEMBER(R, RegisterCode),
                                          TAV_MEMBER(R, Devsn),  TAV_MEMBER(R, Model),
                                          TAV_MEMBER(R, Distro), TAV_MEMBER(R, Update)};
};

template <>
struct RecordInfo<ClientSystemInfo> {
  using R = ClientSystemInfo;
  static constexpr std::string_view kName = "ClientSystemInfo";
  static constexpr std::array kMembers = {
      TAV_MEMBER(R, load),
      TAV_MEMBER(R, CpuFramework),
      TAV_MEMBER(R, CpuUser),
      TAV_MEMBER(R, CpuSys),
      TAV_MEMBER(R, CpuIdle),
      TAV_MEMBER(R, CpuWait),
      TAV_MEMBER(R, DiskTotal),
      TAV_MEMBER(R, DiskFree),
      TAV_MEMBER(R, DiskUsed),
      TAV_MEMBER(R, DiskPercent),
      TAV_MEMBER(R, MemTotal),
      TAV_MEMBER(R, MemUsed),
      TAV_MEMBER(R, MemFree),
      TAV_MEMBER(R, MemCached),
      TAV_MEMBER(R, DiskWriteTimesPerSecond),
      TAV_MEMBER(R, DiskReadTimesPerSecond),
      TAV_MEMBER(R, DiskWriteBytesPerSecond),
      TAV_MEMBER(R, DiskReadBytesPerSecond),
      TAV_MEMBER(R, TotalDiskWroteTimes),
      TAV_MEMBER(R, TotalDiskReadTimes),
      TAV_MEMBER(R, TotalDiskBytesWrote),
      TAV_MEMBER(R, TotalDiskBytesRead),
      TAV_MEMBER(R, PacketsSentPerSecond),
      TAV_MEMBER(R, PacketsReceivedPerSecond),
      TAV_MEMBER(R, BytesSentPerSecond),
      TAV_MEMBER(R, BytesReceivedPerSecond),
      TAV_MEMBER(R, TotalPacketsReceived),
      TAV_MEMBER(R, TotalPacketsSent),
      TAV_MEMBER(R, TotalBytesSent),
      TAV_MEMBER(R, TotalBytesReceived),
      TAV_MEMBER(R, IP),
      TAV_MEMBER(R, MacAddress),
      TAV_MEMBER(R, Flush),
      TAV_MEMBER(R, milestone),
      TAV_MEMBER(R, hardware_cpu),
      TAV_MEMBER(R, hardware_disk),
      TAV_MEMBER(R, hardware_audio),
      TAV_MEMBER(R, hardware_network_card),
      TAV_MEMBER(R, hardware_chassis),
      TAV_MEMBER(R, hardware_bios),
      TAV_MEMBER(R, hardware_memory),
      TAV_MEMBER(R, hardware_screen),
      TAV_MEMBER(R, hardware_graphics),
      TAV_MEMBER(R, username),
      TAV_MEMBER(R, token),
      TAV_MEMBER(R, serial_number),
      TAV_MEMBER(R, vm_type),
      TAV_MEMBER(R, kernel_version),
      TAV_MEMBER(R, PcModel),
      TAV_MEMBER(R, tav_version),
      TAV_MEMBER(R, tpm_info),
      TAV_MEMBER(R, file_monitor_version),
      TAV_MEMBER(R, file_protect_version),
      TAV_MEMBER(R, ImageVersion),
  };
};

template <>
struct RecordInfo<ClientCommandStatus> {
  using R = ClientCommandStatus;
  static constexpr std::string_view kName = "ClientCommandStatus";
  static constexpr std::array kMembers = {TAV_MEMBER(R, status), TAV_MEMBER(R, key), TAV_MEMBER(R, upgrade)};
};

template <>
struct RecordInfo<ClientProcessInfo> {
  using R = ClientProcessInfo;
  static constexpr std::string_view kName = "ClientProcessInfo";
  static constexpr std::array kMembers = {TAV_MEMBER(R, Pids),
                                          TAV_MEMBER(R, CorePercentage),
                                          TAV_MEMBER(R, CpuPercentage),
                                          TAV_MEMBER(R, MemoryUsed),
                                          TAV_MEMBER(R, MemoryPercentage),
                                          TAV_MEMBER(R, CreateTime),
                                          TAV_MEMBER(R, AliveSeconds),
                                          TAV_MEMBER(R, Name),
                                          TAV_MEMBER(R, DisplayName),
                                          TAV_MEMBER(R, HashCheck)};
};

template <>
struct RecordInfo<ClientDockerInfo> {
  using R = ClientDockerInfo;
  static constexpr std::string_view kName = "ClientDockerInfo";
  static constexpr std::array kMembers = {
      TAV_MEMBER(R, Name),   TAV_MEMBER(R, Image),      TAV_MEMBER(R, ImageHash),  TAV_MEMBER(R, Created),
      TAV_MEMBER(R, Status), TAV_MEMBER(R, CpuPercent), TAV_MEMBER(R, MemPercent), TAV_MEMBER(R, MemUsed)};
};

template <>
struct RecordInfo<ClientCheckResult> {
  using R = ClientCheckResult;
  static constexpr std::string_view kName = "ClientCheckResult";
  static constexpr std::array kMembers = {TAV_MEMBER(R, level), TAV_MEMBER(R, message)};
};

template <>
struct RecordInfo<ClientMessageResponse> {
  using R = ClientMessageResponse;
  static constexpr std::string_view kName = "ClientMessageResponse";
  static constexpr std::array kMembers = {
      TAV_MEMBER(R, type),
      TAV_MEMBER(R, message),
      Member<R>{"status", &DecodeIntMember<&R::status>},
      TAV_MEMBER(R, uuid),
      TAV_MEMBER(R, error),
      TAV_MEMBER(R, name),
      TAV_MEMBER(R, zentao_url),
      Member<R>{"bug_id", &DecodeIntMember<&R::bug_id>},
  };
};

template <>
struct RecordInfo<HeartbeatPacket> {
  using R = HeartbeatPacket;
  static constexpr std::string_view kName = "HeartbeatPacket";
  static constexpr std::array kMembers = {TAV_MEMBER(R, RegisterInfo),     TAV_MEMBER(R, SysInfo),
                                          TAV_MEMBER(R, CommandStatus),    TAV_MEMBER(R, ProcessInfo),
                                          TAV_MEMBER(R, ProtectProcesses), TAV_MEMBER(R, DockerInfo),
                                          TAV_MEMBER(R, CheckResult),      TAV_MEMBER(R, MessageResponse)};
};

#undef TAV_MEMBER

}  // namespace

errors::Result<HeartbeatPacket> DecodeHeartbeatPacket(std::string_view json) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  opts.allow_invalid_utf8 = true;  // such bytes are replaced while the text is read
  boost::json::basic_parser<TreeBuilder> parser(opts, ArenaSize(json));
  boost::system::error_code ec;
  const size_t used = parser.write_some(false, json.data(), json.size(), ec);
  if (!ec && used != json.size()) ec = boost::json::error::extra_data;
  if (ec) return errors::Fail(errors::Errorf("json: {}", ec.message()));

  const std::vector<Node>& nodes = parser.handler().Nodes();
  HeartbeatPacket packet;
  if (nodes.empty()) return packet;
  Walker walker(nodes);
  if (!Decode(walker, 0, packet)) return errors::Fail(walker.Failure());
  return packet;
}

double TokenNumber(std::string_view token) {
  double v = 0;
  // A leading '+' is accepted as the agents' platform accepts it; anything that is not a whole
  // finite number counts as no token.
  const char* first = token.data() + (!token.empty() && token.front() == '+');
  const char* last = token.data() + token.size();
  if (first != token.data() && first != last && *first == '-') return 0;
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || ptr != last || first == last || !std::isfinite(v)) return 0;
  return v;
}

}  // namespace tav::constants
