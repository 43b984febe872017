/*
 * Builds the field bindings of the domain routes' requests and reads the nested objects of a
 * notice. For a notice, the binding hands each of the three JSON values to a function made by
 * Nested, which checks that it is an object, wraps it in an ObjectReader and runs ReadDevice,
 * ReadUser or ReadMeta on it. The first failure travels back up as the returned error; an empty
 * error means success. The other requests are flat and need only plain field bindings.
 */
#include "types/domain.h"

#include <boost/json.hpp>

#include "core/strings/strings.h"

namespace tav::types {

namespace {

namespace bj = boost::json;

// The nested records are read as the binder reads the top level: keys match without regard to
// case (an exact key wins), null counts as absent, a key not marked optional must be present, and a
// value of the wrong type is refused. Failures name the field by its full path ("device.devsn").
class ObjectReader {
 public:
  // Holds the object by reference, so the parsed JSON must outlive the reader.
  ObjectReader(const bj::object& obj, std::string path) : obj_(obj), path_(std::move(path)) {}

  // An absent optional key succeeds and leaves the output as it was, so the record keeps its empty
  // default.
  errors::Error Text(std::string_view key, std::string& out, bool optional = false) {
    const bj::value* v = Find(key);
    if (v == nullptr) return optional ? errors::Error{} : NotSet(key);
    if (!v->is_string()) return Mismatch(key);
    out.assign(v->get_string().data(), v->get_string().size());
    return {};
  }
  // Appends to the list and may leave it half filled on a mismatch; Nested then discards the whole
  // record. An empty array is accepted.
  errors::Error TextList(std::string_view key, std::vector<std::string>& out) {
    const bj::value* v = Find(key);
    if (v == nullptr) return NotSet(key);
    if (!v->is_array()) return Mismatch(key);
    for (const auto& item : v->get_array()) {
      if (!item.is_string()) return Mismatch(key);
      out.emplace_back(item.get_string().data(), item.get_string().size());
    }
    return {};
  }

 private:
  const bj::value* Find(std::string_view key) const {
    const bj::value* found = obj_.if_contains(bj::string_view(key.data(), key.size()));
    if (found == nullptr) {
      for (const auto& kv : obj_) {
        if (strings::EqualFold(std::string_view(kv.key()), key)) {
          found = &kv.value();
          break;
        }
      }
    }
    // Null is tested after the key is chosen, so an exact key holding null hides a differently
    // cased one: {"devsn":null,"DevSn":"a"} reads as absent.
    return found == nullptr || found->is_null() ? nullptr : found;
  }
  errors::Error NotSet(std::string_view key) const {
    return errors::Errorf("field \"{}.{}\" is not set", path_, key);
  }
  errors::Error Mismatch(std::string_view key) const {
    return errors::Errorf("type mismatch for field \"{}.{}\"", path_, key);
  }

  const bj::object& obj_;
  std::string path_;
};

errors::Error ReadDevice(ObjectReader& r, TerminalDevice& d) {
  // The braced list runs all eleven reads, left to right, before the loop looks at a result. With
  // several bad fields the one listed first is reported: if both "id" and "hostname" are missing,
  // the error names "id".
  for (errors::Error err :
       {r.Text("id", d.Id), r.Text("devsn", d.DevSn), r.Text("sn", d.Sn, true),
        r.Text("hostname", d.Hostname), r.Text("mac", d.Mac, true), r.Text("arch", d.Arch, true),
        r.Text("kernel", d.Kernel, true), r.Text("osversion", d.OSVersion, true),
        r.Text("environment", d.Environment, true), r.Text("clientversion", d.ClientVersion, true),
        r.Text("ipaddress", d.IPAddress)}) {
    if (err) return err;
  }
  return {};
}

errors::Error ReadUser(ObjectReader& r, User& u) {
  if (auto err = r.Text("id", u.Id)) return err;
  return r.Text("account", u.Account);
}

errors::Error ReadMeta(ObjectReader& r, HttpRequestMeta& m) {
  if (auto err = r.Text("x-real-ip", m.XRealIP)) return err;
  if (auto err = r.TextList("x-forwarded-for", m.XForwardedFor)) return err;
  return r.Text("user-agent", m.UserAgent);
}

// The binder's parse function for a nested record read by read.
template <class T>
auto Nested(std::string name, std::optional<T> NotifyDomainRequest::*member,
            errors::Error (*read)(ObjectReader&, T&)) {
  return
      [name = std::move(name), member, read](const bj::value& v, NotifyDomainRequest& rec) -> errors::Error {
        if (!v.is_object()) return errors::Errorf("type mismatch for field \"{}\"", name);
        ObjectReader r(v.get_object(), name);
        // Filled apart from the request record, so a failed read leaves the optional member unset
        // instead of holding part of a record.
        T out;
        if (errors::Error err = read(r, out)) return err;
        rec.*member = std::move(out);
        return {};
      };
}

}  // namespace

const http::Binding<NotifyDomainRequest>& NotifyDomainRequest::Fields() {
  using R = NotifyDomainRequest;
  // Built once, on the first call, and kept for the life of the process, so the returned reference
  // stays valid; the language makes that first initialization safe between threads.
  static const auto binding =
      http::Binding<R>()
          .JsonWith("device", Nested<TerminalDevice>("device", &R::Device, &ReadDevice))
          .JsonWith("user", Nested<types::User>("user", &R::User, &ReadUser))
          .JsonWith("from", Nested<HttpRequestMeta>("from", &R::From, &ReadMeta));
  return binding;
}

const http::Binding<ExitDomainByServerRequest>& ExitDomainByServerRequest::Fields() {
  using R = ExitDomainByServerRequest;
  static const auto binding =
      http::Binding<R>().Json("devsns", &R::DevSns).Json("expire_time", &R::ExpireTime);
  return binding;
}

const http::Binding<UpdateTerminalHostnameRequest>& UpdateTerminalHostnameRequest::Fields() {
  using R = UpdateTerminalHostnameRequest;
  static const auto binding = http::Binding<R>().Json("devsn", &R::DevSn).Json("hostname", &R::Hostname);
  return binding;
}

const http::Binding<ExitDomainDeleteRequest>& ExitDomainDeleteRequest::Fields() {
  static const auto binding =
      http::Binding<ExitDomainDeleteRequest>().Path("devsn", &ExitDomainDeleteRequest::ClientId);
  return binding;
}

}  // namespace tav::types
