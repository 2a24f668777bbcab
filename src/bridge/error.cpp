/*
 * Maps error codes to their wire names and builds BridgeError. Each constructor trims the message
 * to kMaxChars characters, so no caller can send an over-long message.
 */
#include "bridge/error.hpp"

#include "util/text.hpp"

namespace quorvel {
namespace {
void cut(std::string& message) {
  // shorter than 32 bytes can never be over the limit
  if (message.size() < 32) return;
  // The message is shortened in place to the byte length of what cut_chars keeps at 300
  // characters.
  auto kept = util::cut_chars(message, BridgeError::kMaxChars);
  message.resize(kept.size());
}
}  // namespace

std::string_view code_name(ErrorCode code) {
  static constexpr std::string_view kNames[] = {
      "NOT_SIGNED_IN",    "ALREADY_TRACKING", "PERMISSION_DENIED",    "UPDATE_REQUIRED",
      "CONSENT_REQUIRED", "INVALID_ARGUMENT", "KEYCHAIN_UNAVAILABLE", "NOT_FOUND",
      "UNSUPPORTED",      "URL_NOT_ALLOWED",  "UPDATE_FAILED",        "INTERNAL",
  };
  auto i = static_cast<std::size_t>(code);
  // The enum value is the index into kNames, e.g. UpdateFailed = 10 gives "UPDATE_FAILED". Any
  // value past the table answers "INTERNAL".
  return i < std::size(kNames) ? kNames[i] : "INTERNAL";
}

BridgeError::BridgeError(ErrorCode code, std::string_view message)
    : code_(code), message_(message) {
  cut(message_);
}

BridgeError::BridgeError(ErrorCode code, std::string&& message)
    : code_(code), message_(std::move(message)) {
  cut(message_);
}

nlohmann::ordered_json BridgeError::to_json() const {
  nlohmann::ordered_json j;
  j["code"] = code_name();
  j["message"] = message_;
  return j;
}

}  // namespace quorvel
