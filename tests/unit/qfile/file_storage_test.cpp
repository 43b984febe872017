// The local file storage on a temporary base: folders and files with their owner and modes, the
// exclusive or overwriting save, and the cases where terminals' names or a failing upload must not
// leave anything half-written, outside the base, or in place of an older file.
#include "pkg/qfile/file_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tav::qfile {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Content handed out in small pieces, failing after `fail_after` bytes when set.
ContentReader Content(std::string text, size_t fail_after = std::string::npos) {
  auto at = std::make_shared<size_t>(0);
  return [text = std::move(text), fail_after, at](std::span<char> out) -> errors::Result<size_t> {
    if (*at >= fail_after) return errors::Fail("unexpected EOF");
    const size_t n = std::min({out.size(), size_t{5}, text.size() - *at, fail_after - *at});
    std::copy_n(text.data() + *at, n, out.data());
    *at += n;
    return n;
  };
}

// Every entry under dir, as relative paths.
std::vector<std::string> Tree(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.push_back(e.path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

class FileStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(testing::TempDir()) / ("qfile-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "outside");
    base_ = root_ / "base";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::shared_ptr<FileStorage> Storage(bool overwrite) {
    auto s = NewLocalFileStorage(base_.string(), overwrite);
    EXPECT_TRUE(s) << s.error().Text();
    return *s;
  }

  fs::path root_, base_;
};

TEST_F(FileStorageTest, BaseChecks) {
  // A missing base is made with its parents.
  base_ = root_ / "deep" / "base";
  ASSERT_TRUE(NewLocalFileStorage(base_.string(), false));
  EXPECT_TRUE(fs::is_directory(base_));

  const fs::path file = root_ / "plain";
  std::ofstream(file) << "x";
  auto refused = NewLocalFileStorage(file.string(), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "base path " + file.string() + " is not dir");

  auto under_file = NewLocalFileStorage((file / "sub").string(), false);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().Text(), "check path " + (file / "sub").string() + " status fail: stat " +
                                           (file / "sub").string() + ": not a directory");
}

TEST_F(FileStorageTest, SaveMakesFoldersAndFilesWithTheirOwnerAndModes) {
  auto s = Storage(false);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  auto stored = s->Save("host-1/report.txt", Content("first content"));
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->Path, (base_ / "host-1" / "report.txt").string());
  EXPECT_TRUE(stored->Created);
  EXPECT_EQ(stored->Bytes, 13);
  EXPECT_EQ(ReadText(base_ / "host-1" / "report.txt"), "first content");

  struct stat dir, file;
  ASSERT_EQ(::stat((base_ / "host-1").c_str(), &dir), 0);
  ASSERT_EQ(::stat((base_ / "host-1" / "report.txt").c_str(), &file), 0);
  EXPECT_EQ(dir.st_mode & 07777, 0775 & ~mask);
  EXPECT_EQ(file.st_mode & 07777, 0664 & ~mask);
  if (::geteuid() == 0) {
    EXPECT_EQ(dir.st_uid, 1109u);
    EXPECT_EQ(dir.st_gid, 1109u);
    EXPECT_EQ(file.st_uid, 1109u);
    EXPECT_EQ(file.st_gid, 1109u);
  }
  // Only the file itself is left: no temporary file beside it.
  EXPECT_EQ(Tree(base_), (std::vector<std::string>{"host-1", "host-1/report.txt"}));

  // Read back, and removed once.
  auto f = s->Get("host-1/report.txt");
  ASSERT_TRUE(f);
  std::array<char, 64> buf;
  auto n = (*f)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.data(), *n), "first content");
  EXPECT_FALSE((*f)->Close());
  EXPECT_EQ(s->Del("host-1/report.txt"), true);
  EXPECT_EQ(s->Del("host-1/report.txt"), false);
  EXPECT_EQ(s->Del("no-such-host/report.txt"), false);
  EXPECT_FALSE(s->Get("host-1/report.txt"));
}

TEST_F(FileStorageTest, ExclusiveOrOverwritingSave) {
  ASSERT_TRUE(Storage(false)->Save("h/f.txt", Content("the older, longer content")));
  const std::string path = (base_ / "h" / "f.txt").string();

  auto refused = Storage(false)->Save("h/f.txt", Content("new"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "create file fail: open " + path + ": file exists");
  EXPECT_EQ(ReadText(path), "the older, longer content");

  auto replaced = Storage(true)->Save("h/f.txt", Content("new"));
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(replaced->Created);
  EXPECT_EQ(ReadText(path), "new");
  EXPECT_EQ(Tree(base_ / "h"), (std::vector<std::string>{"f.txt"}));

  // Two saves of one new name at once with overwriting off: the first to finish keeps the name,
  // the other fails when it comes to put its file in place.
  auto s = Storage(false);
  auto a = s->Create("h/race.txt");
  auto b = s->Create("h/race.txt");
  ASSERT_TRUE(a && b);
  ASSERT_FALSE((*a)->Write(std::string_view("from a")));
  ASSERT_FALSE((*b)->Write(std::string_view("from b")));
  ASSERT_TRUE((*b)->Commit());
  auto lost = (*a)->Commit();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Text(),
            "create file fail: open " + (base_ / "h" / "race.txt").string() + ": file exists");
  EXPECT_EQ(ReadText(base_ / "h" / "race.txt"), "from b");
  EXPECT_EQ(Tree(base_ / "h"), (std::vector<std::string>{"f.txt", "race.txt"}));
}

TEST_F(FileStorageTest, AFailedContentLeavesNothingAndKeepsTheOlderFile) {
  auto s = Storage(true);
  ASSERT_TRUE(s->Save("h/keep.txt", Content("evidence")));
  auto failed = s->Save("h/keep.txt", Content("a replacement cut short", 9));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "write to file fail: unexpected EOF");
  EXPECT_EQ(ReadText(base_ / "h" / "keep.txt"), "evidence");

  failed = s->Save("h/new.txt", Content("cut", 2));
  ASSERT_FALSE(failed);
  EXPECT_EQ(Tree(base_ / "h"), (std::vector<std::string>{"keep.txt"}));

  // A pending file dropped without its commit leaves nothing either.
  {
    auto p = s->Create("h/dropped.txt");
    ASSERT_TRUE(p);
    ASSERT_FALSE((*p)->Write(std::string_view("partial")));
  }
  EXPECT_EQ(Tree(base_ / "h"), (std::vector<std::string>{"keep.txt"}));
}

TEST_F(FileStorageTest, NamesThatLeaveTheBaseNameNoFileOrHoldControlCharacters) {
  auto s = Storage(true);
  fs::create_directories(base_ / "h");
  const std::string names[] = {"../outside/x.txt",
                               "h/../../outside/x.txt",
                               "h/../..",
                               "..",
                               "",
                               ".",
                               "h/",
                               "h/.",
                               "h/..",
                               "/",
                               std::string("h/x\0y", 5),
                               "h/a\nb.txt",
                               "h/a\rb.txt",
                               "h/\x1b[31mred.txt",
                               "h/del\x7f.txt",
                               "h\t/x.txt"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(s->Save(name, Content("intruder")));
    EXPECT_FALSE(s->Get(name));
    EXPECT_FALSE(s->Del(name));
  }
  EXPECT_TRUE(fs::is_empty(root_ / "outside"));
  EXPECT_EQ(Tree(base_), (std::vector<std::string>{"h"}));

  // Steps back that stay inside, and a leading "/", are read relative to the base.
  ASSERT_TRUE(s->Save("/h/../h//./in.txt", Content("inside")));
  EXPECT_EQ(ReadText(base_ / "h" / "in.txt"), "inside");
}

TEST_F(FileStorageTest, SymbolicLinksBelowTheBaseAreNotFollowed) {
  auto s = Storage(true);
  const fs::path outside = root_ / "outside";
  std::ofstream(outside / "secret.txt") << "secret";
  fs::create_directories(base_ / "h");
  fs::create_directory_symlink(outside, base_ / "evil");
  fs::create_symlink(outside / "secret.txt", base_ / "h" / "link.txt");

  // A folder that is a link: nothing is written, read or removed through it.
  auto through = s->Save("evil/planted.txt", Content("x"));
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().Text(),
            "create sub directory fail: open " + (base_ / "evil").string() + ": symbolic link refused");
  EXPECT_FALSE(s->Get("evil/secret.txt"));
  EXPECT_FALSE(s->Del("evil/secret.txt"));
  EXPECT_TRUE(fs::exists(outside / "secret.txt"));

  // A file that is a link is neither read through nor written through: an overwriting save
  // replaces the link itself, and the file it pointed at stays as it was.
  EXPECT_FALSE(s->Get("h/link.txt"));
  ASSERT_TRUE(s->Save("h/link.txt", Content("replacement")));
  EXPECT_FALSE(fs::is_symlink(base_ / "h" / "link.txt"));
  EXPECT_EQ(ReadText(base_ / "h" / "link.txt"), "replacement");
  EXPECT_EQ(ReadText(outside / "secret.txt"), "secret");

  // With overwriting off a link counts as an existing file.
  fs::create_symlink(outside / "secret.txt", base_ / "h" / "link2.txt");
  EXPECT_FALSE(Storage(false)->Save("h/link2.txt", Content("x")));
  EXPECT_EQ(ReadText(outside / "secret.txt"), "secret");
  EXPECT_EQ(Tree(outside), (std::vector<std::string>{"secret.txt"}));
}

}  // namespace
}  // namespace tav::qfile
