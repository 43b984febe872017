// Connection texts and the helpers of the database layer that need no server.
#include <gtest/gtest.h>

#include "core/database/database.h"

namespace tav::database {
namespace {

using namespace std::chrono_literals;

// Each case changes one thing in a default Config whose Database is "d" and compares the whole
// connection text. An empty Host removes the parenthesised address together with the port, while
// port 0 removes only ":3306". A zero Timeout drops all three timeout parameters, and 90s is
// written as 1m30s.
TEST(DsnTest, Cases) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas capture nothing; an edit that needs a
    // local such as tail would not convert to it.
    void (*edit)(Config&);
    std::string want;
  };
  // Holds only for the default charset and timeout, so cases that change either one spell out the
  // full query.
  const std::string tail =
      "charset=utf8&timeout=10s&readTimeout=10s&writeTimeout=10s&parseTime=true&loc=Local";
  std::vector<Case> cases = {
      {"defaults", [](Config&) {}, "tcp(127.0.0.1:3306)/d?" + tail},
      {"user and password", [](Config& c) { c.Username = "u", c.Password = "p"; },
       "u:p@tcp(127.0.0.1:3306)/d?" + tail},
      {"user only", [](Config& c) { c.Username = "u"; }, "u@tcp(127.0.0.1:3306)/d?" + tail},
      {"password without user is dropped", [](Config& c) { c.Password = "p"; },
       "tcp(127.0.0.1:3306)/d?" + tail},
      {"empty host", [](Config& c) { c.Host = ""; }, "tcp/d?" + tail},
      {"port 0", [](Config& c) { c.Port = 0; }, "tcp(127.0.0.1)/d?" + tail},
      {"timeout 0", [](Config& c) { c.Timeout = 0s; },
       "tcp(127.0.0.1:3306)/d?charset=utf8&parseTime=true&loc=Local"},
      {"timeout text", [](Config& c) { c.Timeout = 90s; },
       "tcp(127.0.0.1:3306)/"
       "d?charset=utf8&timeout=1m30s&readTimeout=1m30s&writeTimeout=1m30s&parseTime=true&loc=Local"},
      {"timeout below a second", [](Config& c) { c.Timeout = 500ms; },
       "tcp(127.0.0.1:3306)/"
       "d?charset=utf8&timeout=500ms&readTimeout=500ms&writeTimeout=500ms&parseTime=true&loc=Local"},
      {"utf8mb4", [](Config& c) { c.Charset = "utf8mb4"; },
       "tcp(127.0.0.1:3306)/"
       "d?charset=utf8mb4&timeout=10s&readTimeout=10s&writeTimeout=10s&parseTime=true&loc=Local"},
      {"no charset", [](Config& c) { c.Charset = ""; },
       "tcp(127.0.0.1:3306)/d?timeout=10s&readTimeout=10s&writeTimeout=10s&parseTime=true&loc=Local"},
      {"database escaped as a path segment", [](Config& c) { c.Database = "a b/c"; },
       "tcp(127.0.0.1:3306)/a%20b%2Fc?" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Config keeps one case's edit out of the next. Database is set before the edit so
    // that the escaping case can replace it.
    Config cfg;
    cfg.Database = "d";
    c.edit(cfg);
    EXPECT_EQ(Dsn(cfg), c.want);
  }
}

// One Config is changed step by step, so each expectation depends on the assignments above it. The
// 1500ms timeout appears as 2 because these texts carry whole seconds and the fraction is not cut
// off.
TEST(ConnectTextTest, BackendsGetTheSameSettings) {
  Config c;
  c.Database = "d";
  c.Username = "u";
  c.Password = "p'q";
  c.Timeout = 1500ms;
  EXPECT_EQ(MySQLConnectText(c),
            "db='d' user='u' password='p\\'q' host='127.0.0.1' port=3306 charset='utf8' connect_timeout=2 "
            "read_timeout=2 write_timeout=2");
  c.OdbcDriver = "MariaDB Unicode";
  // A value holding ";" or "}" is put in braces with each "}" doubled, so a;b} becomes {a;b}}}:
  // the last brace closes the value.
  c.Password = "a;b}";
  EXPECT_EQ(OdbcConnectText(c),
            "DRIVER={MariaDB Unicode};SERVER=127.0.0.1;PORT=3306;DATABASE=d;UID=u;PWD={a;b}}};CHARSET=utf8;"
            "CONN_TIMEOUT=2;READ_TIMEOUT=2;WRITE_TIMEOUT=2;");
  // Port and Password keep their values here, yet both vanish from the texts: the port goes with
  // the empty host and the password with the empty user.
  c.Host = "";
  c.Timeout = 0s;
  c.Username = "";
  EXPECT_EQ(OdbcConnectText(c), "DRIVER={MariaDB Unicode};DATABASE=d;CHARSET=utf8;");
  EXPECT_EQ(MySQLConnectText(c), "db='d' charset='utf8'");
}

// An empty list gives empty text rather than "()", so the caller gets no condition at all.
// Arguments keep their input order because they are matched to the question marks by position.
TEST(BuildInArrayConditionTest, Cases) {
  auto [none, none_args] = BuildInArrayCondition(std::vector<std::string>{});
  EXPECT_EQ(none, "");
  EXPECT_TRUE(none_args.empty());
  auto [one, one_args] = BuildInArrayCondition(std::vector<std::string>{"a"});
  EXPECT_EQ(one, "(?)");
  EXPECT_EQ(one_args, std::vector<std::string>{"a"});
  auto [three, three_args] = BuildInArrayCondition(std::vector<int>{3, 1, 2});
  EXPECT_EQ(three, "(?,?,?)");
  EXPECT_EQ(three_args, (std::vector<int>{3, 1, 2}));
}

// Numbering starts at 1 and counts only real placeholders. In the second query three question
// marks sit inside single, double and back quotes and are copied as they are, so the fourth
// becomes :p1.
TEST(RebindTest, PlaceholdersOutsideQuotesOnly) {
  EXPECT_EQ(Rebind("SELECT a FROM t WHERE b = ? AND c IN (?,?)"),
            "SELECT a FROM t WHERE b = :p1 AND c IN (:p2,:p3)");
  EXPECT_EQ(Rebind("SELECT '?', \"?\", `?` FROM t WHERE x=?"), "SELECT '?', \"?\", `?` FROM t WHERE x=:p1");
}

// An absent error means success, hence EXPECT_FALSE for one affected row. A failed execution hands
// back the same error, not the "no rows" one.
TEST(VerifySqlExecuteResultAffectedTest, Cases) {
  EXPECT_FALSE(VerifySqlExecuteResultAffected(ExecResult(1)));
  errors::Error none = VerifySqlExecuteResultAffected(ExecResult(0));
  ASSERT_TRUE(none);
  EXPECT_EQ(none.Text(), "sql execute but no rows affected");
  errors::Error failed = errors::Error::New("boom");
  EXPECT_TRUE(VerifySqlExecuteResultAffected(ExecResult(errors::unexpected(failed))).Is(failed));
}

// A cursor over fixed rows that fails on a chosen row and records that it was closed.
class FakeRows : public NextScanner {
 public:
  // fail_at is a zero-based row index; -1 means no failure, since i_ is at least 0 once Next has
  // been called.
  FakeRows(std::vector<std::string> rows, int fail_at) : rows_(std::move(rows)), fail_at_(fail_at) {}
  bool Next() override { return ++i_ < static_cast<int>(rows_.size()); }
  // The failure check comes before the write, so a failing row leaves its destination untouched.
  // Only the first destination is filled, and it must be a string pointer.
  errors::Error Scan(const std::vector<ScanDest>& dest) override {
    if (i_ == fail_at_) return errors::Error::New("bad column");
    *std::get<std::string*>(dest.at(0)) = rows_[i_];
    return {};
  }
  errors::Error Close() override {
    closed = true;
    return {};
  }
  bool closed = false;

 private:
  std::vector<std::string> rows_;
  int fail_at_;
  // Starts before the first row, so the first Next moves to index 0.
  int i_ = -1;
};

struct Named {
  std::string Name;
};

TEST(ScanRowsToPointerTest, Cases) {
  std::function<Named()> make = [] { return Named{}; };
  // The pointer refers into the record passed in, so that record must stay in place until Scan has
  // written to it.
  std::function<std::vector<ScanDest>(Named&)> fields = [](Named& n) {
    return std::vector<ScanDest>{&n.Name};
  };

  auto [nil_rows, nil_err] = ScanRowsToPointer<Named>(nullptr, make, fields);
  ASSERT_TRUE(nil_err);
  EXPECT_EQ(nil_err.Text(), "next scanner is nil");

  FakeRows ok({"a", "b"}, -1);
  auto [all, all_err] = ScanRowsToPointer<Named>(&ok, make, fields);
  EXPECT_FALSE(all_err);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].Name, "b");
  EXPECT_TRUE(ok.closed);

  // Row 0 is read, row 1 fails and "c" is never reached, so one record comes back along with the
  // error, and the cursor is still closed.
  FakeRows bad({"a", "b", "c"}, 1);
  auto [some, some_err] = ScanRowsToPointer<Named>(&bad, make, fields);
  ASSERT_TRUE(some_err);
  // The text contains the full type name, so renaming Named or moving it to another namespace
  // changes this expectation.
  EXPECT_EQ(some_err.Text(), "scan rows to tav::database::(anonymous namespace)::Named failed: bad column");
  ASSERT_EQ(some.size(), 1u);  // the records read before the failure
  EXPECT_TRUE(bad.closed);
}

}  // namespace
}  // namespace tav::database
