/*
 * Turns a client's settings and a call's time limits into plain values: where to connect, which
 * etcd key range to read and when a call must end. TargetsOf chooses one source of addresses, and
 * NativeTargetAddresses takes a gRPC target text apart; both cut comma lists with SplitList. The
 * code only works on text and times: it resolves no name and opens no connection, and a text it
 * cannot use comes back as an error that quotes it.
 */
#include "rpc/targets.h"

#include <algorithm>
#include <string_view>

namespace tav::rpc {
namespace {

// Drops empty parts, so "a,,b," gives a and b, while "" and "," give an empty list, which the
// callers turn into an error. Spaces are kept as part of an address.
std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view part = s.substr(0, comma);
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

errors::Result<std::vector<std::string>> NativeTargetAddresses(std::string_view target) {
  std::string_view rest = target;
  if (rest.starts_with("dns:")) {
    rest.remove_prefix(4);
    if (rest.starts_with("//")) {
      // The search starts past the "//" to find the slash that ends the authority: in "///h:1" it
      // is at index 2 and in "//ns/h:1" at index 4, and both leave "h:1".
      const size_t slash = rest.find('/', 2);
      if (slash == std::string_view::npos)
        return errors::Fail(fmt::format("rpc target {}: no address", target));
      rest.remove_prefix(slash + 1);
    }
    if (rest.empty() || rest.find(',') != std::string_view::npos) {
      return errors::Fail(fmt::format("rpc target {}: not one host:port", target));
    }
    return std::vector<std::string>{std::string(rest)};
  }
  if (rest.starts_with("ipv4:") || rest.starts_with("ipv6:")) {
    auto addresses = SplitList(rest.substr(5));
    if (addresses.empty()) return errors::Fail(fmt::format("rpc target {}: no address", target));
    return addresses;
  }
  // Only digits may follow the first colon, so "h:80" passes while "unix:/run/s" and "a:1:2" are
  // refused.
  const size_t colon = rest.find(':');
  if (colon != std::string_view::npos && rest.find("//") == std::string_view::npos &&
      rest.substr(colon + 1).find_first_not_of("0123456789") == std::string_view::npos) {
    return std::vector<std::string>{std::string(rest)};
  }
  return errors::Fail(fmt::format(
      "rpc target {}: the native transport takes dns:, ipv4:, ipv6: or host:port targets (Transport: library "
      "takes any)",
      target));
}

errors::Result<Targets> TargetsOf(const RpcClientConf& c) {
  Targets t;
  if (!c.Endpoints.empty()) {
    t.kind = Targets::Kind::kFixed;
    t.addresses = c.Endpoints;
    return t;
  }
  if (!c.Target.empty()) {
    std::string_view target = c.Target;
    constexpr std::string_view kDirect = "direct:///";
    constexpr std::string_view kEtcd = "etcd://";
    if (target.starts_with(kDirect)) {
      t.kind = Targets::Kind::kFixed;
      t.addresses = SplitList(target.substr(kDirect.size()));
      if (t.addresses.empty()) return errors::Fail(fmt::format("rpc target {}: no address", c.Target));
      return t;
    }
    if (target.starts_with(kEtcd)) {
      std::string_view rest = target.substr(kEtcd.size());
      size_t slash = rest.find('/');
      if (slash == std::string_view::npos || slash + 1 == rest.size())
        return errors::Fail(fmt::format("rpc target {}: no etcd key", c.Target));
      t.kind = Targets::Kind::kEtcd;
      t.etcd.Hosts = SplitList(rest.substr(0, slash));
      t.etcd.Key = std::string(rest.substr(slash + 1));
      t.etcd.User = c.Etcd.User;
      t.etcd.Pass = c.Etcd.Pass;
      if (t.etcd.Hosts.empty()) return errors::Fail(fmt::format("rpc target {}: no etcd host", c.Target));
      return t;
    }
    t.kind = Targets::Kind::kTarget;
    t.target = c.Target;
    return t;
  }
  if (!c.Etcd.Hosts.empty() && !c.Etcd.Key.empty()) {
    t.kind = Targets::Kind::kEtcd;
    t.etcd = c.Etcd;
    return t;
  }
  return errors::Fail("no service to call: give Etcd (Hosts and Key), Endpoints or Target");
}

// Raises the last byte that can still grow and cuts what follows: "ab" gives "ac", and "a"
// followed by 0xff gives "b". The bytes are compared as unsigned, since a signed char holding 0xff
// would be -1 and pass the test.
std::string PrefixRangeEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last < 0xff) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  // Built by length, because a "\0" literal would make an empty string instead of the one zero
  // byte etcd expects.
  return std::string(1, '\0');
}

// With now at 10 s and a timeout of 2 s, a request deadline of 11 s stays 11 s, and one of 15 s
// becomes 12 s. With neither limit the result is empty and the call has no deadline.
std::optional<std::chrono::steady_clock::time_point> CallDeadline(
    std::optional<std::chrono::steady_clock::time_point> request_deadline, std::chrono::milliseconds timeout,
    std::chrono::steady_clock::time_point now) {
  if (timeout.count() <= 0) return request_deadline;
  auto own = now + timeout;
  if (!request_deadline) return own;
  return std::min(*request_deadline, own);
}

}  // namespace tav::rpc
