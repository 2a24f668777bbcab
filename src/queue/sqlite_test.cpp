#include "queue/sqlite.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "testing/temp_dir.hpp"

namespace quorvel::sql {
namespace {

namespace fs = std::filesystem;

// How many of this process's descriptors are open on `file`.
int descriptors_on(const fs::path& file) {
  int open = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == file) ++open;
  }
  return open;
}

class SqliteTest : public ::testing::Test {
 protected:
  Database open() {
    auto db = Database::open(file_);
    EXPECT_TRUE(db) << db.error().message;
    return std::move(*db);
  }
  quorvel::testing::TempDir tmp_;
  fs::path file_ = tmp_ / "kept.sqlite3";
};

// A statement taken again runs with its new parameters only, and one that ended midway (a
// row read, the rest not) no longer reads the database: the write-ahead log can be emptied.
TEST_F(SqliteTest, AKeptStatementRunsAgainCleanAndEndsItsRead) {
  Database db = open();
  ASSERT_TRUE(db.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (k INTEGER, v TEXT)"));
  for (std::int64_t k = 0; k < 3; ++k) {
    auto insert = db.prepare("INSERT INTO t (k, v) VALUES (?1, ?2)");
    ASSERT_TRUE(insert);
    insert->bind(1, k);
    if (k != 1) insert->bind(2, "v" + std::to_string(k));  // 1 keeps no value of 0's
    ASSERT_TRUE(insert->run());
  }
  for (std::int64_t k = 0; k < 3; ++k) {
    auto select = db.prepare("SELECT v FROM t WHERE k >= ?1 ORDER BY k");
    ASSERT_TRUE(select);
    ASSERT_EQ(*select->bind(1, k).step(), Step::Row);
    EXPECT_EQ(select->opt_text(0),
              k == 1 ? std::nullopt : std::optional<std::string>("v" + std::to_string(k)));
  }

  Database other = open();
  auto checkpoint = other.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(checkpoint);
  ASSERT_EQ(*checkpoint->step(), Step::Row);
  EXPECT_EQ(checkpoint->int64(0), 0) << "a reader held the log";
  EXPECT_EQ(fs::file_size(fs::path(file_.string() + "-wal")), 0u);
}

// The connection closes with the Database even though statements were kept; a statement that
// outlives its Database closes it when it ends.
TEST_F(SqliteTest, KeptStatementsDoNotKeepTheFileOpen) {
  {
    Database db = open();
    ASSERT_TRUE(db.exec("CREATE TABLE t (k INTEGER)"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(db.prepare("SELECT count(*) FROM t")->step());
    EXPECT_EQ(descriptors_on(file_), 1);
  }
  EXPECT_EQ(descriptors_on(file_), 0);

  std::optional<Statement> late;
  {
    Database db = open();
    late.emplace(std::move(*db.prepare("SELECT count(*) FROM t")));
  }
  EXPECT_EQ(descriptors_on(file_), 1);
  late.reset();
  EXPECT_EQ(descriptors_on(file_), 0);
}

}  // namespace
}  // namespace quorvel::sql
