#pragma once
// The updater's own error: a kind, whose message is the one the user interface shows, and
// the underlying detail for the log.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quorvel::update {

class UpdateError {
 public:
  enum class Kind : std::uint8_t {
    NotConfigured,   // no endpoint, or not a valid URL; no release key
    TokenNotSent,    // the access token cannot form a header
    NoUpdate,        // install asked with nothing newer on offer
    Write,           // the download could not be written
    InvalidAnswer,   // the feed's answer is not a release
    NoPlatform,      // no release for this system and processor
    Unreachable,     // connection or HTTP failure
    BadSignature,    // signature not valid, not Base64, not text, or for another version
    ManagedInstall,  // the program's folder is not ours to replace
    Failed,          // anything else, including unpacking and restarting
  };

  explicit UpdateError(Kind kind, std::string detail = {})
      : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "not_configured", "unreachable", ... (log fields)
  std::string_view code() const;
  // The message of this kind: "the update signature is not valid", ...
  std::string_view message() const;
  bool operator==(const UpdateError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
};

template <class T>
using UpdateResult = util::Result<T, UpdateError>;

}  // namespace quorvel::update
