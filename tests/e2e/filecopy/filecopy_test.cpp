// File copy applications and uploads end to end: the built gateway with a temporary base folder,
// the test MariaDB and a private Redis. Applications are posted and stored, files uploaded as
// streamed multipart bodies, and the cases where a stored file could be half-written, written
// outside its folder, lost or deleted by the wrong request.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/gateway.h"
#include "support/wait_until.h"

namespace tav::e2e {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Shared by the bodies Multipart builds and the Content-Type header that announces them; if the
// two differed, the gateway would find no parts.
constexpr const char* kBoundary = "tavBoundary7MA4YWxk";

// One part of a form body. An empty filename does more than leave the name blank: Multipart then
// writes neither a filename attribute nor a part Content-Type.
struct Part {
  std::string field;
  std::string filename;  // empty: a plain field
  std::string data;
};

// Builds the body in the order of the parts. Names are inserted as given, without escaping, so a
// newline in a filename reaches the gateway raw, which the name tests rely on; a double quote
// would end the attribute early.
std::string Multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& p : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.field + "\"";
    if (!p.filename.empty())
      body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + p.data + "\r\n";
  }
  // The closing delimiter is the boundary with two dashes on both sides and a CRLF.
  // ABodyCutOffLeavesNoFileAndNoTemporaryFile cuts off exactly this tail, so a change here must be
  // made there too.
  return body + "--" + kBoundary + "--\r\n";
}

const std::map<std::string, std::string> kMultipartType = {
    {"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}};

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, the
// same as an empty file, so comparisons against non-empty content also prove that the file exists.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every entry under dir, relative, sorted; empty when dir does not exist.
std::vector<std::string> Tree(const fs::path& dir) {
  std::vector<std::string> out;
  // The iterator would throw on a missing folder, and tests ask about folders that a refused
  // upload may not have created.
  if (!fs::exists(dir)) return out;
  // The iterator lists a symbolic link to a folder as an entry but does not go into it, so files
  // behind a link do not show up here.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.push_back(e.path().lexically_relative(dir).string());
  // Directory order is unspecified; sorting lets tests compare with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// The regular files under dir.
std::vector<std::string> Files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const std::string& p : Tree(dir)) {
    // The status of the entry itself is taken, not of what it points to, so links are left out
    // along with folders.
    if (fs::is_regular_file(fs::symlink_status(dir / p))) out.push_back(p);
  }
  return out;
}

// The seed fixes the content, so a failing run can be repeated with the same bytes. The low eight
// bits of each generated number are kept, which covers zero bytes, CR and LF.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Whole seconds since the epoch, the unit in which the tests send apply_time.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A value unique to this test run, for ids and markers in the shared test database.
std::string Unique(const std::string& prefix) {
  // Process id and start second are fixed at the first call and shared by later ones; the counter
  // tells the calls apart. With process 4242 and second 1700000000, the first user- value is
  // user-4242-1700000000-1.
  static const std::string run = std::to_string(::getpid()) + "-" + std::to_string(Now());
  static int n = 0;
  return prefix + run + "-" + std::to_string(++n);
}

// Drops the line ending that the command output carries. Other white space stays and takes part in
// the comparison.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The upload module on a fresh base folder; extra lines go into its block.
class Upload {
 public:
  // module_extra: lines of the upload block; extra: top-level lines.
  explicit Upload(const std::string& module_extra = "", const std::string& extra = "")
      : root_(TempDir()),
        gw_(extra + "Modules:\n  FileUpload:\n    BasePath: " + root_ + "/upload\n" + module_extra) {
    // Outside sits beside the base folder and has to exist: a file name that climbed out of the
    // base would then really land there, and the check that it is empty would fail.
    fs::create_directories(Outside());
  }
  // This body runs before the members are destroyed, so the folder is removed while the gateway
  // object still exists.
  ~Upload() { fs::remove_all(root_); }
  Gateway& gw() { return gw_; }
  fs::path Base() const { return fs::path(root_) / "upload"; }
  fs::path Outside() const { return fs::path(root_) / "outside"; }

  // The prefix picks the API version: empty for version 1, /v2 for version 2.
  HttpReply Post(const boost::json::object& application, const std::string& prefix = "") {
    return gw_.Request("POST", prefix + "/filecopyapplication", boost::json::serialize(application),
                       {{"Content-Type", "application/json"}});
  }
  // Posts an application for host and gives its order number.
  std::string Apply(const std::string& host, const std::string& id = "") {
    // Uses the current time so that the application passes the age check. Without an id the
    // gateway makes one up, and the caller must use the returned order number for the upload.
    boost::json::object a{{"apply_time", std::to_string(Now())}, {"hostname", host}, {"apply_user", "u"}};
    if (!id.empty()) a["id"] = id;
    HttpReply r = Post(a);
    // A failed expectation does not stop the function; it goes on to parse the reply, which throws
    // if the body is not JSON.
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = boost::json::parse(r.body);
    EXPECT_EQ(v.at("retCode").as_int64(), 0) << r.body;
    return std::string(v.at("orderNo").as_string());
  }
  HttpReply Send(const std::string& path, const std::vector<Part>& parts) {
    return gw_.Request("POST", path, Multipart(parts), kMultipartType);
  }
  // The application's status as the tests see it: 1 once stored, 3 after a successful upload, and
  // the posted retCode when an application is sent again.
  std::string IsAgree(const std::string& id) {
    return Trim(Sql("SELECT is_agree FROM authority_approval WHERE id='" + id + "'"));
  }

 private:
  // Must stay declared before gw_, whose configuration text is built from it: members are
  // initialized in the order of declaration, whatever the initializer list says.
  std::string root_;
  Gateway gw_;
};

// Writes raw bytes to the gateway and reads until it closes the connection; what it answered.
std::string RawExchange(int port, const std::string& bytes, bool close_after_write = false) {
  // A plain socket is used because the callers announce more body than they send, to see what the
  // gateway does before or without the rest.
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  asio::write(sock, asio::buffer(bytes));
  // Returning destroys the socket and so closes the connection, leaving the announced body
  // incomplete.
  if (close_after_write) return "";
  struct timeval tv {
    5, 0
  };
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string out;
  char buf[4096];
  boost::system::error_code ec;
  for (;;) {
    const size_t n = sock.read_some(asio::buffer(buf), ec);
    // Appending before looking at the error is harmless, since a failed read reports zero bytes.
    // The close of the connection also arrives as an error and ends the loop, with everything read
    // so far kept.
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

// ---- applications ----

TEST(FileCopyApplication, Timeliness) {
  struct Case {
    std::string apply_time;
    int code;
  };
  const int64_t now = Now();
  // 1.5 hours is 90 minutes, so an age of 80 minutes passes and 100 does not; with 1 hour, 50
  // minutes passes and 120 does not. The ten-minute margins absorb the time the test itself takes.
  // Times in the future pass, and a leading plus sign is accepted as part of a number.
  const std::pair<std::string, std::vector<Case>> gateways[] = {
      {"1.5",
       {{std::to_string(now), 0},
        {std::to_string(now - 80 * 60), 0},
        {std::to_string(now - 100 * 60), -1},
        {std::to_string(now + 3600), 0},
        {"+" + std::to_string(now), 0},
        {"not a time", -1},
        {"", -1}}},
      {"1", {{std::to_string(now - 2 * 3600), -1}, {std::to_string(now - 50 * 60), 0}}},
      // A time-out that is not a number of hours: nothing older than now passes.
      {"soon", {{std::to_string(now - 300), -1}, {std::to_string(now + 300), 0}}},
  };
  for (const auto& [time_out, cases] : gateways) {
    // The time-out is quoted in the configuration, so it arrives as text even when it looks like a
    // number.
    Upload up("    TimeOut: \"" + time_out + "\"\n");
    for (const Case& c : cases) {
      SCOPED_TRACE("TimeOut " + time_out + ", apply_time " + c.apply_time);
      // A refused application gets no order number to search by, so a user name unique to the case
      // is what finds, or fails to find, its row.
      const std::string user = Unique("timely-");
      HttpReply r = up.Post({{"apply_time", c.apply_time},
                             {"apply_user", user},
                             {"hostname", "h1"},
                             {"md5Code", "5d41402abc4b2a76b9719d911017c592"}});
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
      auto v = boost::json::parse(r.body).as_object();
      const std::string order(v.at("orderNo").as_string());
      // Comparing the whole body fixes the order of the fields too. The HTTP status is 200 for
      // refused applications as well; the outcome is in retCode, and md5Code is echoed either way.
      EXPECT_EQ(r.body, R"({"type":"Submit FileCopyApply Result","retCode":)" + std::to_string(c.code) +
                            R"(,"retDesc":"File Application Post Finish","orderNo":")" + order +
                            R"(","md5Code":"5d41402abc4b2a76b9719d911017c592"})");
      if (c.code == 0) {
        EXPECT_FALSE(order.empty());
        // Order numbers the gateway makes up consist of digits and lower-case letters.
        EXPECT_EQ(order.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
        EXPECT_EQ(Trim(Sql("SELECT is_agree FROM authority_approval WHERE id='" + order + "'")), "1");
        // The host name is kept in Redis under the order number. The upload later reads it from
        // there to choose the folder, so a stored row without this key would be of no use.
        EXPECT_EQ(Trim(up.gw().RedisCli("GET OutSourceFile:" + order)), "h1");
      } else {
        EXPECT_EQ(order, "");
        EXPECT_EQ(Trim(Sql("SELECT COUNT(*) FROM authority_approval WHERE apply_user='" + user + "'")), "0");
      }
    }
  }
}

TEST(FileCopyApplication, ANewApplicationAndARepeatedOne) {
  Upload up;
  const std::string user = Unique("user-");
  const std::string apply_time = std::to_string(Now());
  // A retCode is posted here too, yet the row checked below holds is_agree 1: for a new
  // application the posted code is not what gets stored.
  HttpReply r = up.Post({{"apply_reason", "quarterly report"},
                         {"apply_time", apply_time},
                         {"apply_user", user},
                         {"dead_time", "1999"},
                         {"devtype", 3},
                         {"file_name", "report.xlsx"},
                         {"devsn", "SN-001"},
                         {"file_path", "C:/work/report.xlsx"},
                         {"retCode", 0},
                         {"md5Code", "abc"},
                         {"remarks", "none"},
                         {"only_once", true},
                         {"hostname", "pc-7"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id(boost::json::parse(r.body).at("orderNo").as_string());
  ASSERT_FALSE(id.empty());

  // The gateway dates the work order in its own zone, Asia/Shanghai (UTC+8, no daylight saving),
  // whatever the host's zone is.
  char today[16];
  // Shifting the time by eight hours and then formatting it as UTC gives the Shanghai date without
  // depending on the host's zone. At 17:00 UTC the result is already the next day, 01:00.
  const std::time_t t = std::time(nullptr) + 8 * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(today, sizeof(today), "%Y-%m-%d", &tm);
  // CONCAT_WS skips a NULL together with its separator, so the empty places for sn and
  // approval_user also show that those columns hold empty strings and not NULL. The one posted
  // path fills file_path, full_path and ori_path.
  EXPECT_EQ(
      Trim(Sql("SELECT CONCAT_WS('|', sn, apply_user, apply_time, dead_time, file_name, file_path, devsn, "
               "apply_reason, is_agree, full_path, ori_path, ori_filename, work_order_name, dev_type, "
               "approval_user, hostname, md5_code) FROM authority_approval WHERE id='" +
               id + "'")),
      "|" + user + "|" + apply_time +
          "|1999|report.xlsx|C:/work/report.xlsx|SN-001|quarterly report|1|C:/work/report.xlsx|"
          "C:/work/report.xlsx|report.xlsx|" +
          user + "_" + today + "_" + id + "|3||pc-7|abc");
  EXPECT_EQ(Trim(up.gw().RedisCli("GET OutSourceFile:" + id)), "pc-7");

  // Posted again with its id: is_agree follows retCode; retCode 8 also sets dead_time to now.
  r = up.Post({{"id", id}, {"apply_time", apply_time}, {"retCode", 8}, {"hostname", "pc-8"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(boost::json::parse(r.body).at("orderNo").as_string(), id);
  EXPECT_EQ(up.IsAgree(id), "8");
  const int64_t dead =
      std::stoll(Trim(Sql("SELECT dead_time FROM authority_approval WHERE id='" + id + "'")));
  // The gateway read its clock a little before the test does; a minute of slack covers that and
  // still tells a fresh time from the earlier 1999.
  EXPECT_LE(std::abs(dead - Now()), 60);
  // Posting again replaces the host name in Redis, so a later upload would go to the new host's
  // folder.
  EXPECT_EQ(Trim(up.gw().RedisCli("GET OutSourceFile:" + id)), "pc-8");

  // Version 2 updates the same application. Code 2 changes the status but leaves dead_time at the
  // value read above, unlike code 8.
  r = up.Post({{"id", id}, {"apply_time", apply_time}, {"retCode", 2}}, "/v2");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(up.IsAgree(id), "2");
  EXPECT_EQ(Trim(Sql("SELECT dead_time FROM authority_approval WHERE id='" + id + "'")),
            std::to_string(dead));

  // A new application with an id of its own keeps it.
  const std::string own = Unique("own-");
  // The id given by the caller comes back as the order number, hyphens included, although
  // generated numbers have none.
  EXPECT_EQ(up.Apply("pc-9", own), own);

  // Withdrawing changes nothing and answers null.
  for (const char* prefix : {"", "/v2"}) {
    HttpReply del = up.gw().Request("DELETE", std::string(prefix) + "/filecopyapplication/" + id,
                                    R"({"id":")" + id + "\"}", {{"Content-Type", "application/json"}});
    EXPECT_EQ(del.status, 200);
    EXPECT_EQ(del.body, "null");
  }
  EXPECT_EQ(up.IsAgree(id), "2");
  EXPECT_NE(up.gw().Output().find("File Copy Application Delete request req:"), std::string::npos);
}

TEST(FileCopyApplication, MalformedBodiesAndStoringFailures) {
  Upload up;
  const struct {
    std::string body;
    std::string reply;
  } malformed[] = {
      {R"({"devtype":"three"})", "type mismatch for field \"devtype\"\n"},
      {R"({"only_once":"yes"})", "type mismatch for field \"only_once\"\n"},
      {R"([1,2])", "json: cannot unmarshal array into the request record\n"},
      {R"({"apply_time":)", "invalid JSON body: incomplete JSON\n"},
  };
  // A body that cannot be read is a plain-text 400, in contrast to the storing failures below,
  // which answer 200 with a retCode of 1.
  for (const auto& m : malformed) {
    HttpReply r =
        up.gw().Request("POST", "/filecopyapplication", m.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 400) << m.body;
    EXPECT_EQ(r.body, m.reply) << m.body;
  }

  // The table refuses the row (an id longer than its column): code 1, no order number.
  const std::string now = std::to_string(Now());
  HttpReply r = up.Post({{"id", std::string(80, 'x')}, {"apply_time", now}, {"hostname", "h"}});
  ASSERT_EQ(r.status, 200);
  // md5Code is empty because none was posted, and the long id is not echoed as an order number.
  EXPECT_EQ(
      r.body,
      R"({"type":"Submit FileCopyApply Result","retCode":1,"retDesc":"File Application Post Finish","orderNo":"","md5Code":""})");

  // Redis refuses the host name: without it the application could never be uploaded, so the
  // terminal is told it was not stored.
  ASSERT_EQ(Trim(up.gw().RedisCli("CONFIG SET maxmemory 1")), "OK");
  // With the limit at one byte, Redis turns down writes that need memory, so storing the host name
  // fails even though Redis is reachable.
  r = up.Post({{"apply_time", now}, {"hostname", "h"}});
  // Lifted before the next assertion, because a failed ASSERT leaves the test at once.
  up.gw().RedisCli("CONFIG SET maxmemory 0");
  ASSERT_EQ(r.status, 200);
  auto v = boost::json::parse(r.body);
  EXPECT_EQ(v.at("retCode").as_int64(), 1);
  EXPECT_EQ(v.at("orderNo").as_string(), "");
  EXPECT_NE(up.gw().Output().find("File Copy Application POST OutsourceFileInsert() err:"),
            std::string::npos);
}

// ---- uploads ----

TEST(FileUpload, FilesAreStoredOnBothVersions) {
  Upload up;
  // 3 << 20 is 3 MiB, or 3145728 bytes.
  const std::string big = RandomBytes(3 << 20, 7);  // several of the reader's buffers
  // The content holds a line that starts like a delimiter but goes on after the boundary. A reader
  // that stopped at the boundary text alone would cut the file short here.
  const std::string small = "a line\r\n--" + std::string(kBoundary) + "-not-the-end\r\n";
  for (const char* prefix : {"", "/v2"}) {
    SCOPED_TRACE(prefix);
    // An empty prefix begins with the terminating zero, which counts as false, so it yields
    // host-v1 and /v2 yields host-v2. Separate folders keep the second round from meeting the
    // first one's files.
    const std::string host = std::string("host") + (*prefix ? "-v2" : "-v1");
    const std::string id = up.Apply(host);
    // Four parts go out and two are stored: a plain field and a file part under another field name
    // are dropped without an error, and a path sent as a filename is cut down to its last element.
    HttpReply r = up.Send(std::string(prefix) + "/filecopyapplicationupload/" + id,
                          {{"comment", "", "a plain field, dropped"},
                           {"file", "disk.img", big},
                           {"file", "C:/Users/me/dir/notes.txt", small},
                           {"other", "ignored.bin", "not a file part of ours"}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"retCode":0,"retDesc":"","id":""})");
    EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
    // An exact listing also shows that no temporary file stays behind.
    EXPECT_EQ(Tree(up.Base() / host), (std::vector<std::string>{"disk.img", "notes.txt"}));
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
    EXPECT_TRUE(ReadText(up.Base() / host / "disk.img") == big);
    EXPECT_EQ(ReadText(up.Base() / host / "notes.txt"), small);
    EXPECT_EQ(up.IsAgree(id), "3");
    // Changing a file's owner takes root, so the owner is checked when the test runs as root and
    // skipped otherwise.
    if (::geteuid() == 0) {
      struct stat st;
      ASSERT_EQ(::stat((up.Base() / host / "disk.img").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 1109u);
    }
  }
  // The plain upload stores under the folder the terminal's registration names.
  for (const char* prefix : {"", "/v2"}) {
    const std::string devsn = std::string("dev") + (*prefix ? "2" : "1");
    // The registered folder differs from the device name in the path, folder-dev1 against dev1, so
    // the test can tell which of the two the gateway used.
    up.gw().RedisCli("HSET " + devsn + ":RegisterInfo Devsn folder-" + devsn);
    HttpReply r = up.Send(std::string(prefix) + "/upload/" + devsn, {{"file", "log.txt", "log of " + devsn}});
    EXPECT_EQ(r.status, 200) << r.body;
    // orderNo and md5Code are answered with their own names as fixed text; the plain upload has no
    // application to take values from.
    EXPECT_EQ(
        r.body,
        R"({"type":"FileUploadResult","retCode":0,"retDesc":"","orderNo":"orderNo","md5Code":"md5Code"})");
    EXPECT_EQ(ReadText(up.Base() / ("folder-" + devsn) / "log.txt"), "log of " + devsn);
  }
}

TEST(FileUpload, Errors) {
  Upload up;
  // Sets up two lookups: known has a host name and can get as far as its body, while devnofield is
  // registered but lacks the Devsn field, which must fail like a missing registration.
  up.gw().RedisCli("SET OutSourceFile:known host-k");
  up.gw().RedisCli("HSET devnofield:RegisterInfo Other x");
  const std::string file = Multipart({{"file", "f.txt", "data"}});
  // Sent to dev1, which is not registered in this test, and still answered with the missing-file
  // error: the folder is looked up once a file part turns up, not before.
  const std::string plain_only = Multipart({{"note", "", "x"}, {"other", "o.txt", "y"}});
  // The body ends inside the file part with no closing delimiter, though its length matches the
  // header, so the failure comes from the multipart reader and not from the connection.
  const std::string cut = std::string("--") + kBoundary +
                          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\nno end";
  const struct {
    std::string path;
    std::string content_type;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"/filecopyapplicationupload/%20%20", "multipart", file, 400, "UUID required: bad request"},
      {"/upload/%20", "multipart", file, 400, "devsn required: bad request"},
      {"/filecopyapplicationupload/known", "application/json", "{}", 400, "file required: bad request"},
      {"/upload/dev1", "", file, 400, "file required: bad request"},
      {"/filecopyapplicationupload/known", "multipart", plain_only, 400, "file should upload: bad request"},
      {"/upload/dev1", "multipart", plain_only, 400, "file should upload: bad request"},
      {"/filecopyapplicationupload/unknown-id", "multipart", file, 400,
       "can not get UUID unknown-id hostname\n"},
      {"/upload/nodev", "multipart", file, 400, "can not get client nodev hostname\n"},
      {"/upload/devnofield", "multipart", file, 400, "can not get client devnofield hostname\n"},
      {"/filecopyapplicationupload/known", "multipart", cut, 400, "multipart: NextPart: unexpected EOF\n"},
  };
  for (const auto& c : cases) {
    for (const char* prefix : {"", "/v2"}) {
      SCOPED_TRACE(prefix + c.path + " " + c.content_type);
      std::map<std::string, std::string> headers;
      if (c.content_type == "multipart") {
        headers = kMultipartType;
      } else if (!c.content_type.empty()) {
        headers["Content-Type"] = c.content_type;
      }
      HttpReply r = up.gw().Request("POST", prefix + c.path, c.body, headers);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.reply);
      // Two forms of error reply exist, and the trailing newline tells them apart in the table.
      // Those with it are the plain-text form, which must also carry the nosniff header.
      if (c.reply.ends_with("\n")) {
        EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
        EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
      }
    }
  }
  // Counts files and not folders, so an empty folder left by a refused upload would not fail the
  // test.
  EXPECT_TRUE(Files(up.Base()).empty());
  // Version 1 of the plain upload logs its failures; version 2 does not.
  const std::string out = up.gw().Output();
  // The blank device name is posted once per version, so the line must occur exactly once: found
  // from the start, and not found again from one character further on.
  const std::string line = "[UploadFilePost] UploadFilePost failed, err:devsn required: bad request";
  const size_t first = out.find(line);
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(out.find(line, first + 1), std::string::npos);
}

TEST(FileUpload, WithoutTheModuleTheRoutesAnswerAnErrorAndReadNoBody) {
  // The default configuration has no FileUpload block, which is what keeps the module from
  // loading.
  Gateway gw;
  EXPECT_EQ(gw.Output().find("module file upload load..."), std::string::npos);
  const struct {
    std::string method, path, body;
    std::map<std::string, std::string> headers;
  } routes[] = {
      {"POST", "/filecopyapplication", R"({"apply_time":"1"})", {{"Content-Type", "application/json"}}},
      {"DELETE", "/filecopyapplication/x", "{}", {{"Content-Type", "application/json"}}},
      {"POST", "/filecopyapplicationupload/x", Multipart({{"file", "f", "d"}}), kMultipartType},
      {"POST", "/upload/x", Multipart({{"file", "f", "d"}}), kMultipartType},
  };
  // The bodies and headers are well formed for their routes, so the 400 can be put down to the
  // absent module.
  for (const auto& r : routes) {
    for (const char* prefix : {"", "/v2"}) {
      HttpReply reply = gw.Request(r.method, prefix + r.path, r.body, r.headers);
      EXPECT_EQ(reply.status, 400) << prefix << r.path;
      EXPECT_EQ(reply.body, "file upload module not configured\n") << prefix << r.path;
    }
  }
  // The upload is answered without being asked for its body.
  const std::string answer = RawExchange(
      gw.Port(), std::string("POST /upload/x HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
                             "boundary=") +
                     kBoundary + "\r\nContent-Length: 1000000\r\nExpect: 100-continue\r\n\r\n");
  // The header announces 1000000 bytes and none are sent. Had the gateway asked for them, an
  // interim 100 Continue would stand first in the answer, so the check on its very beginning
  // matters.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer.substr(0, 60);
  EXPECT_NE(answer.find("file upload module not configured"), std::string::npos);
}

// On version 2 the authorization comes first: a refused upload is answered before its body is
// asked for, and an authorized one is stored.
TEST(FileUpload, VersionTwoIsAuthorizedBeforeTheBodyIsRead) {
  Upload up("", "ZelApi:\n  EnableV2ApiAuthorization: true\n  Address: {fake_http}\n");
  // The application is posted on version 1, which goes through without a token even though version
  // 2 authorization is on.
  const std::string id = up.Apply("host-v2");
  const std::string answer = RawExchange(
      up.gw().Port(), "POST /v2/filecopyapplicationupload/" + id +
                          " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                          "\r\nContent-Length: 1000000\r\nExpect: 100-continue\r\n\r\n");
  // As no body was sent, a gateway that read it before authorizing would still be waiting and
  // could not give this answer.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << answer.substr(0, 60);
  EXPECT_TRUE(Files(up.Base()).empty());

  // A copy of the shared headers, so the token added here does not leak into other tests.
  auto headers = kMultipartType;
  headers["Authorization"] = "Bearer t";
  // Uses the same order number as the refused attempt, which shows that a refusal does not use up
  // the application.
  HttpReply r = up.gw().Request("POST", "/v2/filecopyapplicationupload/" + id,
                                Multipart({{"file", "v2.txt", "authorized"}}), headers);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ReadText(up.Base() / "host-v2" / "v2.txt"), "authorized");
}

TEST(FileUpload, ASecondPartThatExistsWithOverwritingOff) {
  Upload up;
  const std::string id = up.Apply("host-x");
  // The folder and an older b.txt are laid down by hand. OverwriteFile is not configured, so this
  // also shows that overwriting is off by default.
  fs::create_directories(up.Base() / "host-x");
  std::ofstream(up.Base() / "host-x" / "b.txt") << "older upload";
  HttpReply r =
      up.Send("/filecopyapplicationupload/" + id, {{"file", "a.txt", "new a"}, {"file", "b.txt", "new b"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            "create file fail: open " + (up.Base() / "host-x" / "b.txt").string() + ": file exists\n");
  // Parts are stored one after another and a later failure does not undo an earlier success, so
  // a.txt stays even though the request answers 400.
  EXPECT_EQ(ReadText(up.Base() / "host-x" / "a.txt"), "new a");
  EXPECT_EQ(ReadText(up.Base() / "host-x" / "b.txt"), "older upload");
  EXPECT_EQ(Tree(up.Base() / "host-x"), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(up.IsAgree(id), "1") << "no status update after a failed part";

  // Two failing parts: every failure, in order.
  r = up.Send("/filecopyapplicationupload/" + id, {{"file", "a.txt", "again"}, {"file", "b.txt", "again"}});
  const std::string dir = (up.Base() / "host-x").string();
  // Both names exist by now, a.txt from the previous request. One failure is reported bare; two
  // get the multi errors prefix and are joined by a comma without a space.
  EXPECT_EQ(r.body, "multi errors: create file fail: open " + dir +
                        "/a.txt: file exists,create file fail: open " + dir + "/b.txt: file exists\n");
}

// A failed status update removes the files this request stored, all of them and nothing else: not
// an older upload of the same name, not other files of the folder.
TEST(FileUpload, AFailedStatusUpdateRemovesOnlyThisRequestsFiles) {
  // Makes updates fail for rows whose id starts with failsave by setting the id to NULL, which the
  // column refuses; other rows keep their id. It acts on updates alone, so Apply can still insert
  // the row. Nothing here drops the trigger, hence IF NOT EXISTS for later runs.
  Sql("CREATE TRIGGER IF NOT EXISTS tav_test_failsave BEFORE UPDATE ON authority_approval FOR EACH ROW "
      "SET NEW.id = IF(NEW.id LIKE 'failsave%', NULL, NEW.id)");
  // Overwriting must be on, or b.txt would be refused as a part and the status update would not be
  // reached.
  Upload up("    OverwriteFile: true\n");
  const std::string id = up.Apply("host-f", Unique("failsave-"));
  const fs::path dir = up.Base() / "host-f";
  fs::create_directories(dir);
  std::ofstream(dir / "b.txt") << "older upload of b";
  std::ofstream(dir / "c.txt") << "another file";

  HttpReply r =
      up.Send("/filecopyapplicationupload/" + id, {{"file", "a.txt", "new a"}, {"file", "b.txt", "new b"}});
  EXPECT_EQ(r.status, 400);
  // The text comes from the database error, which shows that the request failed at the update and
  // not while storing a part.
  EXPECT_NE(r.body.find("cannot be null"), std::string::npos) << r.body;
  // a.txt was this request's own and goes; b.txt replaced an older upload (whose content is gone
  // already) and stays with the new content; c.txt was never touched.
  EXPECT_EQ(Tree(dir), (std::vector<std::string>{"b.txt", "c.txt"}));
  EXPECT_EQ(ReadText(dir / "b.txt"), "new b");
  EXPECT_EQ(ReadText(dir / "c.txt"), "another file");
  EXPECT_EQ(up.IsAgree(id), "1");

  // Neither name exists beforehand, so both files belong to this request and both must go, not
  // just the last one stored.
  r = up.Send("/filecopyapplicationupload/" + id, {{"file", "d.txt", "d"}, {"file", "e.txt", "e"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Tree(dir), (std::vector<std::string>{"b.txt", "c.txt"})) << "every file the request stored goes";
  EXPECT_NE(up.gw().Output().find("File Copy Application Upload OutsourceFileSave():"), std::string::npos);
}

TEST(FileUpload, NamesFromTerminalsStayInsideTheBase) {
  Upload up;
  fs::create_directories(up.Base());
  // The link lies inside the base and its name looks harmless, so a check on the path text alone
  // would let the upload through to the outside folder.
  fs::create_directory_symlink(up.Outside(), up.Base() / "linkhost");
  const std::string base = up.Base().string();
  // The host name and the filename are joined with a slash, so either can try to climb out. Host
  // names are used as they stand and refused if they leave the base, while filenames are first
  // reduced to their last element: ../../../outside/g.txt becomes g.txt and is stored under h.
  const struct {
    std::string host;      // the application's host name in Redis
    std::string filename;  // as the part sends it
    std::string reply;     // empty: stored
  } cases[] = {
      {"../outside", "f.txt", "create file fail: file name \"../outside/f.txt\" leaves the base directory\n"},
      {"a/../../outside", "f.txt",
       "create file fail: file name \"a/../../outside/f.txt\" leaves the base directory\n"},
      {"h", "..", "create file fail: file name \"h/..\" names no file\n"},
      {"h", "/", "create file fail: file name \"h//\" names no file\n"},
      {"h", "a\nb.txt", "create file fail: file name \"h/a\\nb.txt\" holds a control character\n"},
      {"h", "del\x7f.txt", "create file fail: file name \"h/del\\x7f.txt\" holds a control character\n"},
      {"linkhost", "f.txt", "create sub directory fail: open " + base + "/linkhost: symbolic link refused\n"},
      {"h", "../../../outside/g.txt", ""},  // reduced to its last element
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.filename);
    const std::string id = Unique("names-");
    // Writes the host name straight to Redis, without an application and its row, so the case
    // tests how the upload treats the name and not what the application route accepts.
    up.gw().RedisCli("SET OutSourceFile:" + id + " " + c.host);
    HttpReply r = up.Send("/filecopyapplicationupload/" + id, {{"file", c.filename, "payload"}});
    if (c.reply.empty()) {
      EXPECT_EQ(r.status, 200);
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, c.reply);
    }
  }
  // The plain upload takes its folder from the registration, so that value needs the same check.
  up.gw().RedisCli("HSET evil:RegisterInfo Devsn ../../outside");
  EXPECT_EQ(up.Send("/upload/evil", {{"file", "f.txt", "payload"}}).status, 400);

  EXPECT_TRUE(fs::is_empty(up.Outside()));
  // The exact listing holds the one accepted file, its folder and the link itself.
  EXPECT_EQ(Tree(up.Base()), (std::vector<std::string>{"h", "h/g.txt", "linkhost"}));
}

// A request with more file parts than MaxFilesPerRequest is refused at the first one too many, on
// both upload routes, and leaves none of its files behind; the application stays as it was.
TEST(FileUpload, MoreFilesThanTheLimitAreRefusedAndTakenBack) {
  Upload up("    MaxFilesPerRequest: 3\n");
  const std::string id = up.Apply("host-n");
  up.gw().RedisCli("HSET dev-n:RegisterInfo Devsn host-p");
  // One part more than the limit of three, so three files are already received when the refusal
  // comes and have to be taken back.
  const std::vector<Part> four = {
      {"file", "1.txt", "1"}, {"file", "2.txt", "2"}, {"file", "3.txt", "3"}, {"file", "4.txt", "4"}};
  for (const std::string& path : {"/filecopyapplicationupload/" + id, std::string("/upload/dev-n")}) {
    SCOPED_TRACE(path);
    HttpReply r = up.Send(path, four);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "at most 3 files per request: bad request");
  }
  EXPECT_TRUE(Files(up.Base()).empty());
  EXPECT_EQ(up.IsAgree(id), "1");

  // Leaves off the last part: exactly three files are within the limit, and the refused
  // application can still be used.
  HttpReply r = up.Send("/filecopyapplicationupload/" + id, {four.begin(), four.end() - 1});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Files(up.Base()).size(), 3u);
}

TEST(FileUpload, ABodyCutOffLeavesNoFileAndNoTemporaryFile) {
  Upload up;
  const std::string id = up.Apply("host-c");
  // Announces 10000000 bytes, far more than either body below holds, so closing the connection
  // leaves the request unfinished.
  const std::string head =
      "POST /filecopyapplicationupload/" + id +
      " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
      "\r\nContent-Length: 10000000\r\n\r\n";
  const std::string whole = Multipart({{"file", "first.bin", RandomBytes(300000, 1)}});
  // Cuts off the closing delimiter: the boundary plus six characters, four dashes and a CRLF, here
  // 19 + 6 = 25. What remains ends after the first file's data, and second_begun supplies the
  // delimiter that completes it.
  const std::string first_done = whole.substr(0, whole.size() - (std::string(kBoundary).size() + 6));
  const std::string second_begun =
      std::string("\r\n--") + kBoundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"second.bin\"\r\n\r\n" +
      RandomBytes(200000, 2);
  // The first cut at 150000 falls inside 300000 bytes of file data. The second body tests that a
  // file already received in full is removed too when a later part breaks off.
  const std::string bodies[] = {
      whole.substr(0, 150000),    // inside the only file
      first_done + second_begun,  // the first file complete, the second begun
  };
  // The gateway's output keeps growing over both rounds, so the wait is for as many failure lines
  // as connections cut so far; looking for one line would let the second round pass on the first
  // one's.
  int failures = 0;
  for (const std::string& body : bodies) {
    RawExchange(up.gw().Port(), head + body, /*close_after_write=*/true);
    ++failures;
    // The request ends once the gateway has seen the connection go.
    auto ended = [&] {
      const std::string out = up.gw().Output();
      size_t n = 0;
      // Moving on by one character after a match keeps the same line from being counted twice.
      for (size_t at = 0; (at = out.find("upload failed: unexpected EOF", at)) != std::string::npos; ++at)
        ++n;
      return static_cast<int>(n) >= failures;
    };
    // The gateway handles the closed connection in its own time, so looking at the folder straight
    // away could find a file still being cleaned up. It is an ASSERT because the listing proves
    // nothing until the request has ended.
    ASSERT_TRUE(support::WaitUntil(ended, 10s, "the upload's failure in the log", 20ms));
    EXPECT_TRUE(Tree(up.Base() / "host-c").empty()) << "no file, no temporary file";
  }
  // Neither broken upload may move the application on from its stored state.
  EXPECT_EQ(up.IsAgree(id), "1");
}

}  // namespace
}  // namespace tav::e2e
