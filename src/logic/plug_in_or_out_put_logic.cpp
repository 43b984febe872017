/*
 * Turns a USB storage report into one of two events, chosen by the exact text of Type, and sends
 * it through the inherited Report with startTime_ as its time. Any other Type ends in an error
 * before Report is called.
 */
#include "logic/plug_in_or_out_put_logic.h"

#include "rpc/management.h"

namespace tav::logic {

boost::asio::awaitable<errors::Result<std::string>> PlugInOrOutPutLogic::PlugInOrOutPut(
    const types::PlugInOrOutPutRequest& req) {
  if (req.Type == "usb_storage_plug_in") {
    rpc::managementpb::PlugInEvent e;
    e.set_plugid(req.DevPath);
    e.set_vid(req.Vid);
    e.set_pid(req.Pid);
    e.set_make(req.Make);
    e.set_model(req.Model);
    e.set_hostname(req.Hostname);
    e.set_serial(req.Serial);
    // Awaited here so that e stays alive in this coroutine's frame until Report finishes.
    co_return co_await Report(req.Devsn, e, startTime_);
  }
  if (req.Type == "usb_storage_pull_out") {
    // A pull-out names the device only: make, model and host name are not sent.
    rpc::managementpb::PlugOutEvent e;
    e.set_plugid(req.DevPath);
    e.set_vid(req.Vid);
    e.set_pid(req.Pid);
    e.set_serial(req.Serial);
    co_return co_await Report(req.Devsn, e, startTime_);
  }
  co_return errors::Fail(errors::Errorf("unknown event type {}", req.Type));
}

}  // namespace tav::logic
