#pragma once
// The input activity counter: how many keys and clicks the user completed since the counts
// were last taken. Only numbers are kept, never which key or where.
//
// The counter is platform-free; a backend installs the system hooks that bump the shared
// counters (X11InputBackend here, a fake in tests).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bridge/kind_error.hpp"
#include "util/fs.hpp"

namespace quorvel::sensors {

enum class InputErrorKind : std::uint8_t {
  Permission = 0,   // the system does not let the app observe input
  Unsupported = 1,  // the platform has no way to count input
  Failed = 2,       // the hooks could not be set up
};

// The message is the hooks' own text, for the log; the display text is what a refused start
// of tracking says.
class InputError : public KindError<InputError, InputErrorKind> {
 public:
  static constexpr Row kRows[] = {
      {Kind::Permission, "permission", "input monitoring permission is missing",
       ErrorCode::PermissionDenied},
      {Kind::Unsupported, "unsupported", "input counts are not supported here",
       ErrorCode::Unsupported},
      {Kind::Failed, "failed", "the input hooks could not start", ErrorCode::Internal},
  };
  using KindError::KindError;
};

struct InputCounts {
  std::uint64_t keyboard = 0;
  std::uint64_t mouse = 0;
  bool operator==(const InputCounts&) const = default;
};

// The engine's port.
class InputCounter {
 public:
  virtual ~InputCounter() = default;
  // Installs the hooks, or keeps running ones (then the counts are not reset).
  virtual std::expected<void, InputError> start() = 0;
  // Removes the hooks; the counts stay until the next start.
  virtual void stop() = 0;
  // Whether the hook thread is still alive.
  virtual bool is_running() const = 0;
  // Returns (keyboard, mouse) and resets both to 0.
  virtual InputCounts take_counts() = 0;
};

// Shared between the hook thread (increments) and take_counts (exchanges); lock-free.
struct InputCounters {
  std::atomic<std::uint64_t> keyboard{0};
  std::atomic<std::uint64_t> mouse{0};
};

// Running hooks. stop() removes them and joins their thread; it is called at most once.
class HookHandle {
 public:
  virtual ~HookHandle() = default;
  virtual bool is_running() const = 0;
  virtual void stop() = 0;
};

// Hooks read on a thread of their own that polls `stop_fd` (an eventfd): stop() writes to it,
// which wakes the thread at once, and joins it. `alive` is the thread's to clear when it ends.
class ThreadHookHandle final : public HookHandle {
 public:
  ThreadHookHandle(std::thread thread, util::UniqueFd stop_fd,
                   std::shared_ptr<std::atomic<bool>> alive);
  ~ThreadHookHandle() override;
  bool is_running() const override;
  void stop() override;

 private:
  std::thread thread_;
  util::UniqueFd stop_fd_;
  std::shared_ptr<std::atomic<bool>> alive_;
};

// The platform part that installs the hooks. start_hooks returns once the hooks are live
// (or failed); it never leaves a thread behind on failure.
class InputBackend {
 public:
  virtual ~InputBackend() = default;
  virtual std::expected<std::unique_ptr<HookHandle>, InputError> start_hooks(
      std::shared_ptr<InputCounters> counters) = 0;
};

class HookedInputCounter final : public InputCounter {
 public:
  // How long start() waits for the hooks: a display that accepts the connection and never
  // answers must not hold up tracking control.
  static constexpr std::chrono::milliseconds kDefaultStartBound{5000};

  explicit HookedInputCounter(std::unique_ptr<InputBackend> backend,
                              std::chrono::milliseconds start_bound = kDefaultStartBound);
  ~HookedInputCounter() override;  // stops running hooks
  HookedInputCounter(const HookedInputCounter&) = delete;
  HookedInputCounter& operator=(const HookedInputCounter&) = delete;

  // Waits at most the start bound, then answers Failed; hooks that come up later are
  // removed at once.
  std::expected<void, InputError> start() override;
  // Never waits for a start in progress: that start then fails and removes its own hooks.
  void stop() override;
  bool is_running() const override;
  InputCounts take_counts() override;

 private:
  // Shared with a start that outlives its wait (and possibly this counter).
  std::shared_ptr<InputBackend> backend_;
  std::shared_ptr<InputCounters> counters_;
  std::chrono::milliseconds start_bound_;
  mutable std::mutex handle_mutex_;  // never held while the backend starts
  std::unique_ptr<HookHandle> handle_;
  std::uint64_t generation_ = 0;  // bumped by every start and stop
};

// For sessions where no input can be observed (a Wayland session whose input devices the
// user may not read): the hooks start at once and count nothing; the idle route decides
// whether an interval was active.
class UncountedInputBackend final : public InputBackend {
 public:
  std::expected<std::unique_ptr<HookHandle>, InputError> start_hooks(
      std::shared_ptr<InputCounters> counters) override;
};

}  // namespace quorvel::sensors
