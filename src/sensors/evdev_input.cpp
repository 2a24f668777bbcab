#include "sensors/evdev_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "diag/logger.hpp"
#include "util/fs.hpp"

namespace quorvel::sensors {
namespace {

constexpr diag::Logger kLog{"quorvel_desktop_lib::sensors::input"};

InputError failed(std::string message) {
  return {InputError::Kind::Failed, std::move(message)};
}

enum class Counted : std::uint8_t { None, Keyboard, Mouse };

// Keyboard keys are the codes below the button range and the extra keys above it; of the
// buttons only left, right and middle count (side buttons, touch and pads do not).
Counted classify(unsigned code) {
  if (code == BTN_LEFT || code == BTN_RIGHT || code == BTN_MIDDLE) return Counted::Mouse;
  if ((code >= KEY_ESC && code < BTN_MISC) || (code >= KEY_OK && code < BTN_TRIGGER_HAPPY))
    return Counted::Keyboard;
  return Counted::None;
}

struct Device {
  util::UniqueFd fd;
  EvdevEventCounter rule;
  std::size_t pending = 0;  // bytes of a record read only in part (a pipe may split one)
  alignas(input_event) unsigned char buffer[sizeof(input_event) * 64];
};

// Reads what is there; false when the device is gone (unplugged, or the writer closed).
bool read_device(Device& d, InputCounters& counters) {
  for (;;) {
    ssize_t n = ::read(d.fd.get(), d.buffer + d.pending, sizeof d.buffer - d.pending);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return false;
    std::size_t have = d.pending + static_cast<std::size_t>(n);
    std::size_t whole = have / sizeof(input_event);
    for (std::size_t i = 0; i < whole; ++i) {
      input_event e;
      std::memcpy(&e, d.buffer + i * sizeof e, sizeof e);
      d.rule.feed(e, counters);
    }
    d.pending = have - whole * sizeof(input_event);
    std::memmove(d.buffer, d.buffer + whole * sizeof(input_event), d.pending);
  }
}

void hook_thread(std::vector<std::unique_ptr<Device>> devices,
                 std::shared_ptr<InputCounters> counters, int stop_fd,
                 std::shared_ptr<std::atomic<bool>> alive) {
  pthread_setname_np(pthread_self(), "quorvel-input-t");
  while (!devices.empty()) {
    std::vector<pollfd> fds;
    for (const auto& d : devices) fds.push_back({d->fd.get(), POLLIN, 0});
    fds.push_back({stop_fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      kLog.warn("the input thread could not wait for events", {{"errno", errno}});
      break;
    }
    if (fds.back().revents) break;  // stop requested
    for (std::size_t i = devices.size(); i-- > 0;) {
      if (!fds[i].revents) continue;
      if (!read_device(*devices[i], *counters)) devices.erase(devices.begin() + i);
    }
  }
  alive->store(false);
}

}  // namespace

void EvdevEventCounter::feed(const input_event& event, InputCounters& counters) {
  if (event.type != EV_KEY || event.code >= KEY_CNT) return;
  const Counted counted = classify(event.code);
  if (counted == Counted::None) return;
  if (event.value == 1) {
    down_.set(event.code);
  } else if (event.value == 0 && down_.test(event.code)) {
    down_.reset(event.code);
    (counted == Counted::Mouse ? counters.mouse : counters.keyboard)
        .fetch_add(1, std::memory_order_relaxed);
  }
}

std::vector<std::filesystem::path> EvdevInputBackend::readable_devices(
    const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("event") && ::access(entry.path().c_str(), R_OK) == 0)
      found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::expected<std::unique_ptr<HookHandle>, InputError> EvdevInputBackend::start_hooks(
    std::shared_ptr<InputCounters> counters) {
  auto paths = devices_.empty() ? readable_devices() : devices_;
  std::vector<std::unique_ptr<Device>> devices;
  for (const auto& path : paths) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    auto d = std::make_unique<Device>();
    d->fd = std::move(fd);
    devices.push_back(std::move(d));
  }
  if (devices.empty())
    return std::unexpected(
        InputError{InputError::Kind::Permission,
                   "no input device can be read: keyboard and mouse counts need the input group"});
  util::UniqueFd stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_fd) return std::unexpected(failed("could not start the input thread"));
  auto alive = std::make_shared<std::atomic<bool>>(true);
  std::thread thread;
  try {
    thread =
        std::thread(hook_thread, std::move(devices), std::move(counters), stop_fd.get(), alive);
  } catch (const std::system_error&) {
    return std::unexpected(failed("could not start the input thread"));
  }
  return std::make_unique<ThreadHookHandle>(std::move(thread), std::move(stop_fd),
                                            std::move(alive));
}

}  // namespace quorvel::sensors
