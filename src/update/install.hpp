#pragma once
// Installing a verified release over the running program's own folder, and starting it.
//
// A release is a .tar.gz holding one folder with the program's files (the executable, its
// desktop entry, icon and README). It is unpacked beside the program, so every swap is a
// rename within one file system: each file is renamed over its old self, the executable
// last, and the old files stay as ".quorvel-previous.NAME" until the new program has started (it
// removes them) or, when the start fails, are put back.
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "update/update_error.hpp"
#include "update/updater.hpp"

namespace quorvel::update {

struct ProgramLocation {
  std::filesystem::path executable;  // absolute
  std::filesystem::path folder() const { return executable.parent_path(); }
  // The running program (/proc/self/exe).
  static std::optional<ProgramLocation> current();
};

// A folder the user cannot write (one the system's package manager installed) is never
// touched: ManagedInstall.
[[nodiscard]] UpdateResult<void> check_replaceable(const ProgramLocation& program);

// Where the download goes: a fresh name in the program's folder.
std::filesystem::path download_path(const ProgramLocation& program);

// The files swapped in, with the way back.
class InstalledRelease {
 public:
  struct Swap {
    std::filesystem::path target;
    std::filesystem::path previous;  // the old file, kept; empty when there was none
  };
  explicit InstalledRelease(std::vector<Swap> swaps) : swaps_(std::move(swaps)) {}
  // Puts every old file back.
  void roll_back();

 private:
  std::vector<Swap> swaps_;
};

// Unpacks `archive` beside the program and swaps its files in. On failure nothing is left
// changed.
[[nodiscard]] UpdateResult<InstalledRelease> install_release(const std::filesystem::path& archive,
                                                             const ProgramLocation& program);

// Executes the program again with the arguments this process was started with. Returns only
// when that fails, after putting the old program back.
UpdateError restart(const ProgramLocation& program, InstalledRelease& installed);

// Removes what an earlier update left in the program's folder: the old files and unfinished
// downloads. Called when the program starts.
void finish_previous_update(const ProgramLocation& program);

struct InstallHooks {
  ProgressSink progress;
  // Stops tracking and flushes the queue before the files are replaced.
  std::function<void()> prepare_quit;
};

// The whole install: the feed, the download beside the program, its signature, prepare_quit,
// the swap and the restart. Returns only on failure.
UpdateError install_update(Updater& updater, const std::optional<FeedAuth>& auth,
                           const ProgramLocation& program, const InstallHooks& hooks);

}  // namespace quorvel::update
