/*
 * Checks DataDirLock within one process. Acquiring creates the missing folders and a lock file
 * holding the process id and a newline. A second acquire fails as Held, names that id and leaves
 * the file as it was. A moved lock stays held, and destroying the holder releases it. A path
 * beneath a regular file fails as Io.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "state/data_dir_lock.hpp"
#include "testing/temp_dir.hpp"
#include "util/fs.hpp"

namespace quorvel::state {
namespace {

TEST(DataDirLock, OneHolderAtATimeAndTheSecondChangesNothing) {
  testing::TempDir tmp;
  const auto dir = tmp / "data" / "com.quorvel.desktop";
  {
    auto first = DataDirLock::acquire(dir);
    ASSERT_TRUE(first) << first.error().display();
    std::string before;
    // read_file returns an error, so false means the read succeeded.
    ASSERT_FALSE(util::read_file(dir / kDataDirLockName, before));
    EXPECT_EQ(before, std::to_string(::getpid()) + "\n");

    auto second = DataDirLock::acquire(dir);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), DataDirLockError::Kind::Held);
    EXPECT_EQ(second.error().holder(), ::getpid());
    EXPECT_EQ(second.error().display(), "the data folder " + dir.string() +
                                            " is in use by another Quorvel (process " +
                                            std::to_string(::getpid()) + ")");
    std::string after;
    ASSERT_FALSE(util::read_file(dir / kDataDirLockName, after));
    EXPECT_EQ(after, before);

    // moving the lock keeps it held
    DataDirLock moved = std::move(*first);
    EXPECT_FALSE(DataDirLock::acquire(dir));
  }
  // released with its holder
  EXPECT_TRUE(DataDirLock::acquire(dir));
}

TEST(DataDirLock, AFolderThatCannotBeMadeIsAnIoError) {
  testing::TempDir tmp;
  // A regular file where a folder should go makes creating the folders beneath it fail.
  ASSERT_FALSE(util::atomic_write(tmp / "file", "x"));
  auto lock = DataDirLock::acquire(tmp / "file" / "data");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind(), DataDirLockError::Kind::Io);
  EXPECT_EQ(lock.error().code(), "io");
}

}  // namespace
}  // namespace quorvel::state
