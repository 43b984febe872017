// The monitored and protected file lists of terminalRepo: Redis hashes written by the platform with
// the fields "version" and "filenames" (a JSON array of paths).
#include <boost/json/parse.hpp>
#include <boost/system/error_code.hpp>

#include "entity/json_decode.h"
#include "repo/terminal_repo.h"

namespace tav::repo {

Task<std::string> terminalRepo::getFileDataVersion(const Ctx& ctx, const char* key) {
  co_return co_await redisClient->HGet(key, "version", ctx.Deadline());
}

Task<entity::FileManagementData> terminalRepo::getFileDataContent(const Ctx& ctx, const char* key) {
  auto fields = co_await redisClient->HGetAll(key, ctx.Deadline());
  if (!fields) co_return errors::Fail(fields.error());
  entity::FileManagementData data;
  if (auto v = fields->find("version"); v != fields->end()) data.Version = v->second;
  if (auto f = fields->find("filenames"); f != fields->end()) {
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(f->second, ec);
    errors::Error err;
    if (ec) {
      err = errors::Error::New("invalid json: " + ec.message());
    } else {
      err = entity::jsondec::ReadStringList(doc, "filenames", data.Files);
    }
    // A damaged list is the platform's to fix; the terminal still gets the version and no files.
    if (err) {
      data.Files.reset();
      ctx.Logger().Errorf("decode filenames of {} failed, err:{}", key, err);
    }
  }
  co_return data;
}

Task<std::string> terminalRepo::GetFileMonitorDataVersion(const Ctx& ctx) {
  co_return co_await getFileDataVersion(ctx, kFileMonitorKey);
}

Task<std::string> terminalRepo::GetFileProtectDataVersion(const Ctx& ctx) {
  co_return co_await getFileDataVersion(ctx, kFileProtectKey);
}

Task<entity::FileManagementData> terminalRepo::GetFileMonitorDataContent(const Ctx& ctx) {
  co_return co_await getFileDataContent(ctx, kFileMonitorKey);
}

Task<entity::FileManagementData> terminalRepo::GetFileProtectDataContent(const Ctx& ctx) {
  co_return co_await getFileDataContent(ctx, kFileProtectKey);
}

}  // namespace tav::repo
