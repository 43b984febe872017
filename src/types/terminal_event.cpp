/*
 * Declares how requests about terminal events are read into their records: which key or path part
 * fills which member, which values are accepted and which keys may be missing. The tables are
 * static locals, built on first use and then shared, so callers get a reference that stays valid.
 */
#include "types/terminal_event.h"

namespace tav::types {

const http::Binding<LoginOrLogoutPutRequest>& LoginOrLogoutPutRequest::Fields() {
  using R = LoginOrLogoutPutRequest;
  // Type is limited to the two words in the options list. Without event_time, Occurred stays
  // empty, so code using it must handle an empty text.
  static const auto binding = http::Binding<R>()
                                  .Json("type", &R::Type, "options=login|logout")
                                  .Json("devsn", &R::Devsn)
                                  .Json("username", &R::Username)
                                  .Json("hostname", &R::Hostname)
                                  .Json("ip", &R::Ipaddress)
                                  .Json("event_time", &R::Occurred, "optional");
  return binding;
}

const http::Binding<PlugInOrOutPutRequest>& PlugInOrOutPutRequest::Fields() {
  using R = PlugInOrOutPutRequest;
  // Hostname and serial may be missing and then stay empty; the other keys are required.
  static const auto binding = http::Binding<R>()
                                  .Json("type", &R::Type, "options=usb_storage_plug_in|usb_storage_pull_out")
                                  .Json("devsn", &R::Devsn)
                                  .Json("vid", &R::Vid)
                                  .Json("pid", &R::Pid)
                                  .Json("make", &R::Make)
                                  .Json("model", &R::Model)
                                  .Json("devpath", &R::DevPath)
                                  .Json("hostname", &R::Hostname, "optional")
                                  .Json("serial", &R::Serial, "optional");
  return binding;
}

const http::Binding<NotificationResponsePutRequest>& NotificationResponsePutRequest::Fields() {
  using R = NotificationResponsePutRequest;
  static const auto binding =
      http::Binding<R>().Json("devsn", &R::ClientId).Json("status", &R::Status).Json("uuid", &R::UUID);
  return binding;
}

const http::Binding<UpgradeCompletePutRequest>& UpgradeCompletePutRequest::Fields() {
  // The path part is called registercode, but it fills Devsn.
  static const auto binding =
      http::Binding<UpgradeCompletePutRequest>().Path("registercode", &UpgradeCompletePutRequest::Devsn);
  return binding;
}

}  // namespace tav::types
