/*
 * Declares the bridge's error codes, BridgeError and the BridgeResult alias. A command fails by
 * returning bridge_error(code, text), and the bridge writes it out through to_json.
 */
#pragma once
// BridgeError: the one error every command answers with. On the wire
// {"code":"ALREADY_TRACKING","message":"already tracking: stop first"}; the message is cut
// to 300 characters.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace quorvel {

// The values are written out because code_name uses them as indexes into its name table. A new
// code needs its name at the same position, or it is sent as "INTERNAL".
enum class ErrorCode : std::uint8_t {
  NotSignedIn = 0,
  AlreadyTracking = 1,
  PermissionDenied = 2,
  UpdateRequired = 3,
  ConsentRequired = 4,
  InvalidArgument = 5,
  KeychainUnavailable = 6,
  NotFound = 7,
  Unsupported = 8,
  UrlNotAllowed = 9,
  UpdateFailed = 10,
  Internal = 11,
};

std::string_view code_name(ErrorCode code);  // "NOT_SIGNED_IN" ...

class BridgeError {
 public:
  static constexpr std::size_t kMaxChars = 300;

  BridgeError(ErrorCode code, std::string_view message);
  BridgeError(ErrorCode code, std::string&& message);
  // A string literal converts equally well to string_view and to a temporary std::string, so
  // without this overload the call would be ambiguous. This overload sends literals to the
  // string_view constructor.
  BridgeError(ErrorCode code, const char* message) : BridgeError(code, std::string_view(message)) {}

  ErrorCode code() const { return code_; }
  std::string_view code_name() const { return quorvel::code_name(code_); }
  const std::string& message() const { return message_; }

  nlohmann::ordered_json to_json() const;
  // Compares both the code and the (already trimmed) message.
  bool operator==(const BridgeError&) const = default;

 private:
  ErrorCode code_;
  std::string message_;
};

template <class T>
using BridgeResult = util::Result<T, BridgeError>;

inline std::unexpected<BridgeError> bridge_error(ErrorCode code, std::string_view message) {
  return std::unexpected(BridgeError(code, message));
}

}  // namespace quorvel
