/*
 * Stores a file copy application in two steps, first the SQL row and then the Redis key with its
 * host name, and later marks the row by the same id. The id is settled before anything is written,
 * because the row, the work order name, the Redis key and the return value all carry it. No
 * transaction spans the steps: each failure is logged and ends the call, and what was written
 * before it stays.
 */
#include "repo/file_upload_repo.h"

#include <chrono>
#include <ctime>

#include "pkg/quuid/quuid.h"

namespace tav::repo {

namespace {

// The date is in the process's local time zone, not UTC. Its ten characters and the terminator fit
// the 16-byte buffer.
std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d", &tm);
  return buf;
}

class currentFileRepo : public FileUploadRepo {
 public:
  currentFileRepo(std::shared_ptr<database::DB> db, std::shared_ptr<qredis::Redis> redis)
      : db_(std::move(db)), redis_(std::move(redis)) {}

  // Both arguments are references held across several suspensions, so the caller must keep them
  // alive until the awaited result arrives.
  boost::asio::awaitable<errors::Result<std::string>> OutsourceFileInsert(
      const opctx::Context& ctx, const types::FileCopyApplication& a) override {
    std::string id = a.UUID;
    if (id.empty()) id = quuid::NextID().String();
    // User ann with id 42 gets ann_YYYY-MM-DD_42. A repeated id does not rename the order, since
    // the duplicate branch below leaves this column alone.
    const std::string work_order = a.ApplyUser + "_" + Today() + "_" + id;
    // A new row starts with is_agree 1 whatever RetCode says; RetCode is bound last and reaches
    // is_agree only when the id already exists. In that case no other column changes, so the first
    // application's times, paths and reason stay.
    auto inserted = co_await db_->ExecUntil(
        ctx.Deadline(),
        "INSERT INTO authority_approval (id, sn, apply_user, apply_time, dead_time, file_name, "
        "file_path,devsn, apply_reason, is_agree, full_path, ori_path, ori_filename, work_order_name, "
        "dev_type,approval_user,hostname,md5_code ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?) ON DUPLICATE KEY UPDATE is_agree = ?",
        id, std::string(), a.ApplyUser, a.ApplyTime, a.DeadTime, a.FileName, a.FilePath, a.Devsn,
        a.ApplyReason, 1, a.FilePath, a.FilePath, a.FileName, work_order, static_cast<long long>(a.DevType),
        std::string(), a.HostName, a.Md5Code, static_cast<long long>(a.RetCode));
    if (!inserted) {
      ctx.Logger().Errorf("OutsourceFileInsert ExecContext fail {}", inserted.error());
      co_return errors::Fail(inserted.error());
    }
    // Zero rows is not a failure: MySQL can report it when a repeated id already holds the same
    // is_agree.
    if (*inserted == 0) ctx.Logger().Infof("OutsourceFileInsert file insert {} not affected rows", id);

    // This runs for new and repeated ids alike and replaces the DeadTime just inserted with the
    // current Unix time in seconds, as text.
    if (a.RetCode == 8) {
      const std::string now = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count());
      auto updated = co_await db_->ExecUntil(
          ctx.Deadline(), "UPDATE authority_approval SET  dead_time = ?  WHERE id = ?", now, id);
      if (!updated) {
        ctx.Logger().Errorf("OutsourceFileInsert  ExecContext update desdtime fail {}", updated.error());
        co_return errors::Fail(updated.error());
      }
    }

    auto set = co_await redis_->Set(OutSourceFileKey(id), a.HostName, std::chrono::milliseconds(0),
                                    ctx.DeadlineOpt());
    if (!set) {
      ctx.Logger().Errorf("OutsourceFileInsert redis set OutSourceFile:{}  fail {}", id, set.error());
      co_return errors::Fail(set.error());
    }
    co_return id;
  }

  boost::asio::awaitable<errors::Error> OutsourceFileSave(const opctx::Context& ctx,
                                                          std::string id) override {
    auto updated = co_await db_->ExecUntil(ctx.Deadline(),
                                           "UPDATE authority_approval SET is_agree = '3'  WHERE id=?", id);
    if (!updated) {
      ctx.Logger().Errorf("OutsourceFileSave ExecContext fail {}", updated.error());
      co_return updated.error();
    }
    if (*updated == 0) ctx.Logger().Infof("OutsourceFileSave file save uuid {}  not affected rows", id);
    co_return errors::Error{};
  }

 private:
  std::shared_ptr<database::DB> db_;
  std::shared_ptr<qredis::Redis> redis_;
};

}  // namespace

std::string OutSourceFileKey(std::string_view id) { return "OutSourceFile:" + std::string(id); }

std::shared_ptr<FileUploadRepo> NewFileUploadRepo(std::shared_ptr<database::DB> db,
                                                  std::shared_ptr<qredis::Redis> redis) {
  return std::make_shared<currentFileRepo>(std::move(db), std::move(redis));
}

}  // namespace tav::repo
