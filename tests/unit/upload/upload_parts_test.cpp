// The file parts of an upload stored as they arrive, against a storage that fails where told: a
// part whose write fails is reported and the next part is still stored; a body that breaks off
// takes back the files the request made, and only those.
#include "logic/upload_parts.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <mutex>
#include <set>

#include "support/piece_body.h"

namespace tav::logic {
namespace {

namespace asio = boost::asio;

using support::PieceBody;

// Files in memory; a write to a name in fail_writes fails once it has taken fail_after bytes.
class FakeStorage : public qfile::FileStorage {
 public:
  struct Pending : qfile::PendingFile {
    FakeStorage* s;
    std::string name, data;
    errors::Error Write(std::span<const char> d) override {
      std::lock_guard lock(s->mu);
      if (s->fail_writes.count(name) && data.size() + d.size() > s->fail_after) {
        return errors::Error::New("write to file fail: write " + name + ": no space left on device");
      }
      data.append(d.data(), d.size());
      return {};
    }
    errors::Error Fail(const errors::Error& cause) override {
      return errors::Errorf("write to file fail: {}", cause);
    }
    errors::Result<qfile::Stored> Commit() override {
      std::lock_guard lock(s->mu);
      const bool created = !s->files.count(name);
      s->files[name] = data;
      return qfile::Stored{"/base/" + name, created, static_cast<int64_t>(data.size())};
    }
  };
  errors::Result<std::unique_ptr<qfile::PendingFile>> Create(std::string_view name) override {
    {
      std::lock_guard lock(mu);
      created.emplace_back(name);
    }
    auto p = std::make_unique<Pending>();
    p->s = this;
    p->name = name;
    return p;
  }
  errors::Result<qfile::Stored> Save(std::string_view, const qfile::ContentReader&) override {
    return errors::Fail("unused");
  }
  errors::Result<std::unique_ptr<qfile::ReadFile>> Get(std::string_view) override {
    return errors::Fail("unused");
  }
  errors::Result<bool> Del(std::string_view name) override {
    std::lock_guard lock(mu);
    return files.erase(std::string(name)) > 0;
  }

  std::mutex mu;
  std::map<std::string, std::string> files;
  std::set<std::string> fail_writes;
  size_t fail_after = 0;
  std::vector<std::string> created;  // every name a file was begun for, in order
};

std::string Form(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string body;
  for (const auto& [name, data] : files) {
    body += "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n\r\n" + data +
            "\r\n";
  }
  return body + "--b--\r\n";
}

errors::Result<StoredParts> Store(http::BodyStream& body, FakeStorage& storage, size_t max_files = 100) {
  asio::io_context io;
  asio::thread_pool pool(2);
  const opctx::Context ctx;
  FolderLookup folder = []() -> asio::awaitable<errors::Result<std::string>> {
    co_return std::string("host");
  };
  auto fut =
      asio::co_spawn(io, StoreFileParts(ctx, body, "b", storage, pool, folder, max_files), asio::use_future);
  io.run();
  pool.join();
  return fut.get();
}

TEST(StoreFileParts, AFailedWriteSkipsItsPartOnly) {
  FakeStorage storage;
  storage.fail_writes = {"host/full.bin"};
  storage.fail_after = 100000;
  const std::string big(300000, 'x');
  PieceBody body(Form({{"a.bin", big}, {"full.bin", big}, {"c.bin", "after"}}), 7000);
  auto parts = Store(body, storage);
  ASSERT_TRUE(parts) << parts.error().Text();
  ASSERT_EQ(parts->errors.size(), 1u);
  EXPECT_EQ(parts->errors[0].Text(), "write to file fail: write host/full.bin: no space left on device");
  ASSERT_EQ(parts->stored.size(), 2u);
  EXPECT_EQ(parts->stored[0].name, "host/a.bin");
  EXPECT_EQ(parts->stored[1].name, "host/c.bin");
  EXPECT_EQ(storage.files["host/a.bin"], big);
  EXPECT_EQ(storage.files["host/c.bin"], "after");
  EXPECT_EQ(storage.files.count("host/full.bin"), 0u);
}

TEST(StoreFileParts, ABodyThatBreaksOffTakesBackOnlyTheFilesItMade) {
  FakeStorage storage;
  storage.files["host/old.bin"] = "an older upload";
  storage.files["host/other.bin"] = "untouched";
  const std::string form =
      Form({{"new.bin", "fresh"}, {"old.bin", "replacement"}, {"third.bin", "cut here"}});
  PieceBody body(form.substr(0, form.size() - 20), 11, errors::Error::New("unexpected EOF"));
  auto parts = Store(body, storage);
  ASSERT_FALSE(parts);
  EXPECT_EQ(parts.error().Text(), "unexpected EOF");
  EXPECT_EQ(storage.files, (std::map<std::string, std::string>{{"host/old.bin", "replacement"},
                                                               {"host/other.bin", "untouched"}}));
}

// One file part past the limit refuses the request as a bad request before anything of it is
// written, and the files the request stored go again; parts of other names do not count.
TEST(StoreFileParts, AFilePartPastTheLimitRefusesTheRequestAndTakesBackItsFiles) {
  FakeStorage storage;
  storage.files["host/old.bin"] = "an older upload";
  std::string form =
      Form({{"1.bin", "one"}, {"old.bin", "replacement"}, {"3.bin", "three"}, {"4.bin", "four"}});
  form.insert(0, "--b\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nnot a file\r\n");
  PieceBody body(form, 5);
  auto parts = Store(body, storage, 3);
  ASSERT_FALSE(parts);
  EXPECT_TRUE(errors::IsBadRequest(parts.error()));
  EXPECT_EQ(parts.error().Text(), "at most 3 files per request: bad request");
  EXPECT_EQ(storage.created, (std::vector<std::string>{"host/1.bin", "host/old.bin", "host/3.bin"}));
  EXPECT_EQ(storage.files, (std::map<std::string, std::string>{{"host/old.bin", "replacement"}}));

  // At the limit the request goes through.
  PieceBody whole(Form({{"a.bin", "a"}, {"b.bin", "b"}, {"c.bin", "c"}}), 5);
  auto stored = Store(whole, storage, 3);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->stored.size(), 3u);
}

TEST(StoreFileParts, BaseNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"a.txt", "a.txt"},
      {"dir/a.txt", "a.txt"},
      {"/abs/dir/", "dir"},
      {"///", "/"},
      {"..", ".."},
      {"a/..", ".."},
      {"", "."},
      {"C:\\x\\y.txt", "C:\\x\\y.txt"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(BaseName(in), out) << in;
}

}  // namespace
}  // namespace tav::logic
