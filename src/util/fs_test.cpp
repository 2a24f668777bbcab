/*
 * Checks atomic_write in a temporary directory: a second write replaces the first, missing parents
 * are made, no temporary file stays, and the mode follows the umask. It also checks refusal of a
 * target without a file name and the not_a_directory kind.
 */
#include "util/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/temp_dir.hpp"

namespace quorvel::util {
namespace {

namespace fs = std::filesystem;

TEST(AtomicWrite, CreatesMissingDirectoriesAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  const auto target = dir / "a/b/install-id";
  ASSERT_FALSE(atomic_write(target, "first", 0666));
  ASSERT_FALSE(atomic_write(target, "second", 0666));
  std::string text;
  ASSERT_FALSE(read_file(target, text));
  EXPECT_EQ(text, "second");
  EXPECT_FALSE(fs::exists(temp_path_for(target)));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a/b"), fs::directory_iterator()), 1);

  // The umask can only be read by setting it, so it is set to 0 and restored.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST(AtomicWrite, RefusesATargetWithoutAFileNameAndNamesTheErrorKind) {
  testing::TempDir dir;
  EXPECT_EQ(atomic_write(dir.path() / "", "x"), std::errc::invalid_argument);
  auto file = dir / "file";
  ASSERT_FALSE(atomic_write(file, "x"));
  auto ec = atomic_write(file / "below", "x");  // a parent that is a file
  EXPECT_EQ(io_error_kind(ec), "not_a_directory");
}

}  // namespace
}  // namespace quorvel::util
