#pragma once
// File copy applications in the platform's table `authority_approval`, with the host name of each
// application kept in Redis for its upload ("OutSourceFile:" + id).
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "core/database/database.h"
#include "core/errors/error.h"
#include "core/opctx/context.h"
#include "pkg/qredis/redis.h"
#include "types/file_copy.h"

namespace tav::repo {

class FileUploadRepo {
 public:
  virtual ~FileUploadRepo() = default;
  // Stores the application (a new id from the default ID generator when it has none; a repeated
  // id sets is_agree to its retCode, and retCode 8 also sets dead_time to now) and records its host
  // name for the upload. Gives the application's id. A failure of the statement or of the Redis
  // write is returned: without its host name the application could never be uploaded.
  virtual boost::asio::awaitable<errors::Result<std::string>> OutsourceFileInsert(
      const opctx::Context& ctx, const types::FileCopyApplication& application) = 0;
  // Marks the application as uploaded (is_agree '3'). A failed statement is returned; no row
  // changed is only logged.
  virtual boost::asio::awaitable<errors::Error> OutsourceFileSave(const opctx::Context& ctx,
                                                                  std::string id) = 0;
};

std::shared_ptr<FileUploadRepo> NewFileUploadRepo(std::shared_ptr<database::DB> db,
                                                  std::shared_ptr<qredis::Redis> redis);

// The Redis key of an application's host name.
std::string OutSourceFileKey(std::string_view id);

}  // namespace tav::repo
