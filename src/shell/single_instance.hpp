#pragma once
// One copy of the program per data folder. The first copy holds the data folder's lock and
// listens on an AF_UNIX socket in the runtime directory; a later copy finds the lock taken,
// hands its arguments to the first over the socket and ends.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/fs.hpp"

namespace quorvel::shell {

// The socket of the copy that owns this data folder (named after the folder, so copies on
// different data folders do not meet).
std::filesystem::path instance_socket_path(const std::filesystem::path& runtime_dir,
                                           const std::filesystem::path& data_dir);

// Hands the arguments to the running copy and waits for its acknowledgement, all within
// `timeout`: a copy that does not take them in time (hung, or held up by another client) is
// given up on.
std::expected<void, std::string> forward_to_running(
    const std::filesystem::path& socket, const std::vector<std::string>& args,
    std::chrono::milliseconds timeout = std::chrono::seconds(3));

// The first copy's end: accepts forwards on its own thread ("quorvel-instance") and calls
// the handler there with the new copy's arguments. Only peers of the same user are heard, one
// at a time, each for a short while and a short message.
class InstanceListener {
 public:
  using Handler = std::function<void(std::vector<std::string> args)>;
  static std::expected<std::unique_ptr<InstanceListener>, std::string> start(
      std::filesystem::path socket, Handler handler);
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

 private:
  InstanceListener(std::filesystem::path socket, util::UniqueFd fd, util::UniqueFd wake_read,
                   util::UniqueFd wake_write, Handler handler);
  void serve();
  void answer(int client);
  std::filesystem::path socket_;
  util::UniqueFd fd_;
  util::UniqueFd wake_read_;  // becomes readable when the listener is being dropped
  util::UniqueFd wake_write_;
  Handler handler_;
  std::thread thread_;
};

}  // namespace quorvel::shell
