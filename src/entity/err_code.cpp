/*
 * Maps a numeric business error to its reply code and its two texts, both looked up in one
 * constant table by the error's value.
 */
#include "entity/err_code.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace tav::entity {
namespace {

struct Text {
  std::string_view message;
  std::string_view description;
};

// The position in the table is the error value, so the order must follow the constants in the
// header; a new code needs its entry at the matching index and a larger array size.
constexpr std::array<Text, 10> kTexts = {{
    {"Success", "成功"},
    {"server internal error", "服务内部错误"},
    {"bad request parameter", "请求参数错误"},
    {"terminal not exist", "终端不存在"},
    {"terminal already exist", "终端已经存在"},
    {"auth failed", "认证失败"},
    {"apply exit domain token failed", "申请退域令牌失败"},
    {"database operator failed", "数据库操作失败"},
    {"exit domain token already expired", "退域令牌已经过期"},
    {"termianl exit domain token not exist", "终端不存在退域令牌"},
}};

constexpr int64_t kReplyCodeBase = 300000;

// Guards each index into kTexts: with ten entries, 0 to 9 are known, while -1 and 10 are not.
bool Known(int64_t v) { return v >= 0 && v < static_cast<int64_t>(kTexts.size()); }

}  // namespace

int64_t ErrCode::Int64() const { return value_ == 0 ? 0 : value_ + kReplyCodeBase; }

std::string ErrCode::Error() const {
  // Negative values are never made; should one appear it reads like any other unknown code.
  return std::string(Known(value_) ? kTexts[value_].message : kTexts[1].message);
}

std::string ErrCode::String() const {
  if (Known(value_)) return std::string(kTexts[value_].description);
  return fmt::format("ErrCode({})", value_);
}

errors::Error AsError(ErrCode code) { return errors::Error::Of(code, code.Error()); }

std::optional<ErrCode> FindErrCode(const errors::Error& err) { return errors::Find<ErrCode>(err); }

}  // namespace tav::entity
