#pragma once
// The command surface: 29 named commands from the interface to the core. A command name is
// matched exactly; a name outside the table, or one the capability does not grant, is
// refused with a plain-text error (not a BridgeError). Arguments are decoded with messages
// that never echo the received value; bodies run on the worker pool.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "app/core.hpp"
#include "bridge/error.hpp"
#include "util/json.hpp"
#include "util/worker_pool.hpp"

namespace quorvel {

// What an invocation gets back: a result, a BridgeError, or the shell's plain-text refusal.
struct Refusal {
  std::string text;
};
using CommandAnswer = std::variant<OrderedJson, BridgeError, Refusal>;

// "allow-tracker-start" / "deny-tracker-start" for the command tracker_start.
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

class Capability {
 public:
  // The application's own capability: every "allow-" permission of the 29 commands.
  static Capability application();
  explicit Capability(std::set<std::string> permissions) : permissions_(std::move(permissions)) {}
  bool grants(std::string_view command) const;

 private:
  std::set<std::string> permissions_;
};

class CommandDispatcher {
 public:
  using Reply = std::function<void(CommandAnswer)>;

  CommandDispatcher(std::shared_ptr<Core> core, util::WorkerPool& pool,
                    Capability capability = Capability::application());

  // Answers through `reply`, on a worker thread (or at once for a refusal).
  void invoke(std::string_view name, json::Json args, Reply reply);
  // The same, waiting for the answer (tests and the headless bridge).
  CommandAnswer invoke_and_wait(std::string_view name, json::Json args);

  static const std::vector<std::string_view>& names();

 private:
  std::shared_ptr<Core> core_;
  util::WorkerPool& pool_;
  Capability capability_;
};

// Reads the argument `key`: "`key` is required" when absent, "`key`: <cleaned message>" when
// it does not decode.
template <class T>
BridgeResult<T> decode_arg(const json::Json& args, std::string_view key) {
  auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end())
    return bridge_error(ErrorCode::InvalidArgument, "`" + std::string(key) + "` is required");
  auto v = json::decode<T>(*it);
  if (!v)
    return bridge_error(ErrorCode::InvalidArgument,
                        "`" + std::string(key) + "`: " + v.error().shown);
  return std::move(*v);
}

}  // namespace quorvel
