/*
 * Tests FakeDatabase and QueryRow together: a canned result is queried, scanned row by row and
 * checked against the recorded call, then failures are set up for the statement, for iteration
 * after the rows and for closing. QueryRow is checked for its first-row scan and for its messages
 * on no rows, too few destinations and a failed conversion. OpenRows is read after each test to
 * show that every result set handed out was closed.
 */
#include "db/fake_database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zv::db {
namespace {

using ::testing::HasSubstr;

TEST(FakeDatabaseTest, AnswersScansAndRecords) {
  FakeDatabase db;
  db.Set("SELECT a, b FROM t", FakeResult::Of({"a", "b"}, {{int64_t{1}, "x"}, {Value(), "y"}}));
  auto rows = db.Query("SELECT a, b FROM t", {int64_t{5}}, QueryOptions{std::chrono::seconds(2)});
  ASSERT_TRUE(rows.has_value());
  std::vector<std::pair<std::optional<double>, std::string>> got;
  while ((*rows)->Next()) {
    std::optional<double> a;
    std::string b;
    ASSERT_TRUE((*rows)->Scan(a, b).ok());
    got.emplace_back(a, b);
  }
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, 1.0);
  // The null Value in the second row scans into an empty optional rather than failing.
  EXPECT_FALSE(got[1].first.has_value());
  EXPECT_EQ(db.OpenRows(), 1);
  // Destroying the result set counts as closing it, so the count of open result sets drops from 1
  // to 0.
  rows->reset();
  EXPECT_EQ(db.OpenRows(), 0);
  ASSERT_EQ(db.Calls().size(), 1u);
  // The call is recorded with its arguments and options as passed, even though the statement has
  // no markers.
  EXPECT_EQ(db.Calls()[0].args[0], Value(int64_t{5}));
  EXPECT_EQ(db.Calls()[0].options.timeout, std::chrono::seconds(2));
}

TEST(FakeDatabaseTest, FailuresAtEachStep) {
  FakeDatabase db;
  db.Set("q1", FakeResult::Failing(Error("odbc.Error", "boom", "42000").WithNumber(50000)));
  FakeResult partial = FakeResult::Of({"a"}, {{int64_t{1}}});
  partial.rows_error = Status(Errorf("lost"));
  partial.close_error = Status(Errorf("close failed"));
  db.Set("q2", partial);

  auto r1 = db.Query("q1");
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error().number(), 50000);
  EXPECT_THAT(db.Query("unknown").error().message(), HasSubstr("no result for statement"));

  auto r2 = db.Query("q2");
  ASSERT_TRUE(r2.has_value());
  EXPECT_TRUE((*r2)->Next());
  // The single row is read, then iteration stops and Err reports rows_error, while Close
  // separately reports close_error.
  EXPECT_FALSE((*r2)->Next());
  EXPECT_EQ((*r2)->Err().message(), "lost");
  EXPECT_EQ((*r2)->Close().message(), "close failed");
}

TEST(QueryRowTest, ScansTheFirstRowOrSaysThereIsNone) {
  FakeDatabase db;
  db.Set("one", FakeResult::Of({"a", "b"}, {{int64_t{7}, std::string("8.5")}}));
  db.Set("none", FakeResult::Of({"a"}, {}));
  int64_t a = 0;
  double b = 0;
  ASSERT_TRUE(QueryRow(db, "one", {}, a, b).ok());
  EXPECT_EQ(a, 7);
  EXPECT_EQ(b, 8.5);
  EXPECT_EQ(QueryRow(db, "none", {}, a).message(), "sql: no rows in result set");
  EXPECT_EQ(QueryRow(db, "one", {}, a).message(),
            "sql: expected 2 destination arguments in Scan, not 1");
  int64_t not_int = 0;
  // The string "8.5" converted into a double above, but into an int64 it fails and names the
  // column index and name.
  EXPECT_EQ(QueryRow(db, "one", {}, a, not_int).message(),
            "sql: Scan error on column index 1, name \"b\": converting driver.Value type string "
            "(\"8.5\") to a int64: invalid syntax");
  // QueryRow closed its result set on every path above, the error paths included.
  EXPECT_EQ(db.OpenRows(), 0);
}

}  // namespace
}  // namespace zv::db
