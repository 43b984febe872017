/*
 * Sends an audit event to the recorders meant for it by way of two maps: the action gives a list
 * of business types, and each business type gives its recorder. AddRecorder fills both maps,
 * Record only reads them.
 */
#include "pkg/auditmgr/auditmgr.h"

#include <fmt/format.h>

namespace tav::auditmgr {

std::string String(ActionType a) {
  switch (a) {
    case ActionType::AddDomain:
      return "AddDomain";
    case ActionType::ExitDomain:
      return "ExitDomain";
    case ActionType::Auth:
      return "Auth";
    case ActionType::Heartbeat:
      return "Heartbeat";
    case ActionType::Strategy:
      return "Strategy";
    case ActionType::IPChange:
      return "IPChange";
  }
  return "Unknown";
}

std::string String(BusiType b) {
  switch (b) {
    case BusiType::Eslog:
      return "eslog";
    case BusiType::NoltLogPlatform:
      return "noltlogplatform";
    case BusiType::NoltTransLog:
      return "nolttranslog";
    case BusiType::P13Audit:
      return "p13audit";
    case BusiType::WebPlatform:
      return "webplatfrom";
  }
  return "unknown";
}

namespace {

class container : public RecorderContainer {
 public:
  errors::Error AddRecorder(ActionType action, BusiType busi, std::shared_ptr<Recorder> recorder) override {
    // The recorder is keyed by business type alone. Adding P13Audit for Auth and then, with
    // another recorder, for Heartbeat makes Auth events use the second one too.
    busiType2RecorderMap_[busi] = std::move(recorder);
    actionType2BusiTypeMap_[action].push_back(busi);
    return {};
  }

  errors::Error Record(const opctx::Context& ctx, ActionType action, const Content& content,
                       std::vector<BusiType> busi) override {
    if (busi.empty()) {
      // find, unlike operator[], inserts nothing for an unknown action, which keeps this path
      // read-only for requests running at once. Types named by the caller skip the lookup, so they
      // work even for an action without a list.
      auto it = actionType2BusiTypeMap_.find(action);
      if (it == actionType2BusiTypeMap_.end()) {
        return errors::Error::New(
            fmt::format("invoke Record failed, no register of actionType[{}] ", String(action)));
      }
      busi = it->second;
    }
    for (BusiType b : busi) {
      auto r = busiType2RecorderMap_.find(b);
      // A type without a recorder, or with a null one, is passed over without a log line.
      if (r == busiType2RecorderMap_.end() || !r->second) continue;
      if (errors::Error err = r->second->Record(ctx, action, content)) {
        ctx.Logger().Errorf("record elastic has err:{}", err);
      }
    }
    // The caller sees an error only for a missing list, not for a failed recorder.
    return {};
  }

 private:
  std::map<ActionType, std::vector<BusiType>> actionType2BusiTypeMap_;
  std::map<BusiType, std::shared_ptr<Recorder>> busiType2RecorderMap_;
};

}  // namespace

std::shared_ptr<RecorderContainer> NewRecorderContainer() { return std::make_shared<container>(); }

}  // namespace tav::auditmgr
