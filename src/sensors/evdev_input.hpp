#pragma once
// Input counting from the kernel's input devices (/dev/input/event*), for Wayland sessions,
// where the compositor shows no client the input of others. Works only where the user may
// read the devices (membership of the `input` group); the permissions report says so.
// Reads the devices' event records on a thread "quorvel-input-tap" and counts, as on X11,
// key releases and releases of the left, middle and right buttons, each after its press;
// never keeps which key or where.
#include <linux/input.h>

#include <bitset>
#include <filesystem>
#include <vector>

#include "sensors/input.hpp"

namespace quorvel::sensors {

// The counting rule for one device, fed its records in order.
class EvdevEventCounter {
 public:
  void feed(const input_event& event, InputCounters& counters);

 private:
  // A release counts only after its press (a device opened while a key is held gives its
  // release alone); auto-repeat records (value 2) never count.
  std::bitset<KEY_CNT> down_;
};

class EvdevInputBackend final : public InputBackend {
 public:
  // `devices`: the files to read; empty means every readable /dev/input/event* at start.
  explicit EvdevInputBackend(std::vector<std::filesystem::path> devices = {})
      : devices_(std::move(devices)) {}

  // Fails with Permission when no device can be read.
  std::expected<std::unique_ptr<HookHandle>, InputError> start_hooks(
      std::shared_ptr<InputCounters> counters) override;

  // The event devices of `dir` this user may read.
  static std::vector<std::filesystem::path> readable_devices(
      const std::filesystem::path& dir = "/dev/input");

 private:
  std::vector<std::filesystem::path> devices_;
};

}  // namespace quorvel::sensors
