/*
 * Maps each error kind to its short code and to the text the user interface shows. Both switches
 * give the same strings as the kRows table beside the class.
 */
#include "update/update_error.hpp"

namespace quorvel::update {

std::string_view UpdateError::code() const {
  switch (kind_) {
    case Kind::NotConfigured:
      return "not_configured";
    case Kind::TokenNotSent:
      return "token_not_sent";
    case Kind::NoUpdate:
      return "no_update";
    case Kind::Write:
      return "write";
    case Kind::InvalidAnswer:
      return "invalid_answer";
    case Kind::NoPlatform:
      return "no_platform";
    case Kind::Unreachable:
      return "unreachable";
    case Kind::BadSignature:
      return "bad_signature";
    case Kind::ManagedInstall:
      return "managed_install";
    // Failed, and any value outside the listed kinds, leaves the switch and takes the generic code
    // below.
    case Kind::Failed:
      break;
  }
  return "failed";
}

std::string_view UpdateError::message() const {
  switch (kind_) {
    case Kind::NotConfigured:
      return "the update feed is not configured";
    case Kind::TokenNotSent:
      return "the access token can't be sent";
    case Kind::NoUpdate:
      return "no update available";
    case Kind::Write:
      return "the update could not be written to disk";
    case Kind::InvalidAnswer:
      return "the update server gave no valid answer";
    case Kind::NoPlatform:
      return "no update for this platform";
    case Kind::Unreachable:
      return "the update server could not be reached";
    case Kind::BadSignature:
      return "the update signature is not valid";
    case Kind::ManagedInstall:
      return "this installation is updated by the system's package manager";
    // As in code(), Failed and any unlisted value fall through to the generic text.
    case Kind::Failed:
      break;
  }
  return "the update failed";
}

}  // namespace quorvel::update
