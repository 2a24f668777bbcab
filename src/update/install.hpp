#pragma once
// Installing a verified release over the running program's own folder, and starting it.
//
// A release is a .tar.gz holding one folder with the program's files (the executable, its
// desktop entry, icon and README). It is unpacked beside the program, so every swap is a
// rename within one file system: each file is renamed over its old self, the executable
// last, and the old files stay as ".quorvel-previous.NAME" until the new program confirms a
// healthy start (its set-up finished) or, when it does not, are put back.
//
// An installed update is pending (".quorvel-pending-update") until the new program confirms
// it. A watcher left by the restart puts the old program back when the new one ends without
// confirming; a start that finds the update unconfirmed for too long, or after too many
// starts, does the same. Either leaves ".quorvel-rolled-back" with the version that did not
// start: the restored program says so, and does not install that version again.
//
// Everything that touches these files (an install from its download to its restart, a
// start's clean-up, a confirmation, a roll-back) holds the program folder's lock, and a start
// removes only work files whose process is gone: copies of the program started from the same
// folder never delete each other's files.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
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

// A copy the system's package manager installed carries a file of this name beside the
// program; its line "launcher=PATH" names the command that starts it (/usr/bin/quorvel where
// the program itself lives in /usr/lib/quorvel). The package manager updates such a copy: the
// updater never replaces it, and start on login names the launcher, not the program's folder.
inline constexpr std::string_view kSystemPackageFile = "system-package";

struct SystemPackage {
  std::filesystem::path launcher;  // absolute; the program itself when the file names none
};
// nullopt for a copy of the user's own (no such file beside the program).
std::optional<SystemPackage> system_package(const ProgramLocation& program);

// A copy of the system's package, or a folder the user cannot write (one a package manager
// installed), is never touched: ManagedInstall.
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
  const std::vector<Swap>& swaps() const { return swaps_; }
  // Puts every old file back.
  void roll_back();

 private:
  std::vector<Swap> swaps_;
};

// Unpacks `archive` beside the program and swaps its files in. On failure nothing is left
// changed.
[[nodiscard]] UpdateResult<InstalledRelease> install_release(const std::filesystem::path& archive,
                                                             const ProgramLocation& program);

// How long a new program has to confirm its start, and how often it may start without.
inline constexpr std::chrono::milliseconds kConfirmWithin{120'000};
inline constexpr int kMaxUnconfirmedStarts = 3;

// Marks the swapped-in release as pending until the new program confirms it.
[[nodiscard]] UpdateResult<void> mark_pending(const ProgramLocation& program,
                                              const InstalledRelease& installed,
                                              const std::string& version);

// Executes the program again with the arguments this process was started with, leaving a
// watcher that puts the old program back (and starts it) should the new one end without
// confirming. Returns only when the restart fails, after putting the old program back.
UpdateError restart(const ProgramLocation& program, InstalledRelease& installed,
                    const std::string& version);

// What a start found of earlier updates.
struct PreviousUpdate {
  // The version of an update that did not start here and was rolled back.
  std::optional<std::string> rolled_back;
};

// Called when the program starts. Removes what earlier installs left whose process is gone;
// rolls back a pending update older than kConfirmWithin or started kMaxUnconfirmedStarts
// times, then starts the previous program in this process's place (returning only when that
// fails); otherwise counts this start. Skipped while another process holds the folder's lock.
PreviousUpdate check_previous_update(const ProgramLocation& program);

// Called once set-up has finished: a pending update has started well. Its old files go.
void confirm_update(const ProgramLocation& program);

// The check for the program at `program`: the feed's offer, or nothing for the system's
// package (its package manager brings its updates; the feed is not asked).
[[nodiscard]] UpdateResult<std::optional<Release>> check_update(Updater& updater,
                                                                const std::optional<FeedAuth>& auth,
                                                                const ProgramLocation& program);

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
