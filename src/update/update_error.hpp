#pragma once
// The updater's own error: a kind, whose text is the one the user interface shows, and the
// underlying detail for the log (the message).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "bridge/kind_error.hpp"
#include "util/result.hpp"

namespace quorvel::update {

enum class UpdateErrorKind : std::uint8_t {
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

// Every kind crosses the bridge as UPDATE_FAILED with its text; the detail stays in the log.
class UpdateError : public KindError<UpdateError, UpdateErrorKind> {
 public:
  static constexpr Row kRows[] = {
      {Kind::NotConfigured, "not_configured", "the update feed is not configured",
       ErrorCode::UpdateFailed},
      {Kind::TokenNotSent, "token_not_sent", "the access token can't be sent",
       ErrorCode::UpdateFailed},
      {Kind::NoUpdate, "no_update", "no update available", ErrorCode::UpdateFailed},
      {Kind::Write, "write", "the update could not be written to disk", ErrorCode::UpdateFailed},
      {Kind::InvalidAnswer, "invalid_answer", "the update server gave no valid answer",
       ErrorCode::UpdateFailed},
      {Kind::NoPlatform, "no_platform", "no update for this platform", ErrorCode::UpdateFailed},
      {Kind::Unreachable, "unreachable", "the update server could not be reached",
       ErrorCode::UpdateFailed},
      {Kind::BadSignature, "bad_signature", "the update signature is not valid",
       ErrorCode::UpdateFailed},
      {Kind::ManagedInstall, "managed_install",
       "this installation is updated by the system's package manager", ErrorCode::UpdateFailed},
      {Kind::Failed, "failed", "the update failed", ErrorCode::UpdateFailed},
  };
  using KindError::KindError;
};

template <class T>
using UpdateResult = util::Result<T, UpdateError>;

}  // namespace quorvel::update
