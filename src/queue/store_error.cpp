/*
 * Turns a queue store error into its short code, its readable text and the bridge error handed
 * outward; to_bridge reuses display, so the bridge carries those same texts.
 */
#include "queue/store_error.hpp"

namespace quorvel::queue {

std::string_view QueueStoreError::code() const {
  switch (kind()) {
    case Kind::Db:
      return "db";
    case Kind::Corrupt:
      return "corrupt";
    case Kind::Io:
      return "io";
    case Kind::Invalid:
      return "invalid";
    case Kind::NotFound:
      return "not_found";
    case Kind::Unavailable:
      return "unavailable";
  }
  // Reached only for a kind value outside the enumerators, which is then reported as "db".
  return "db";
}

std::string QueueStoreError::display() const {
  switch (kind()) {
    case Kind::Db:
      return "queue database error: " + message();
    case Kind::Corrupt:
      return "queue database damaged: " + message();
    case Kind::Io:
      return "queue file error: " + message();
    case Kind::Invalid:
      return message();
    case Kind::NotFound:
      return "capture not in the queue";
    case Kind::Unavailable:
      return "the capture queue could not be opened; restart the app";
  }
  return message();
}

BridgeError QueueStoreError::to_bridge() const {
  switch (kind()) {
    case Kind::Invalid:
      // Invalid passes the bare message; every other kind carries display(), and all but NotFound
      // map to Internal.
      return BridgeError(ErrorCode::InvalidArgument, message());
    case Kind::NotFound:
      return BridgeError(ErrorCode::NotFound, display());
    default:
      return BridgeError(ErrorCode::Internal, display());
  }
}

}  // namespace quorvel::queue
