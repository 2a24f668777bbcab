#include "queue/unavailable.hpp"

namespace quorvel::queue {
namespace {
std::unexpected<BridgeError> unavailable() {
  return bridge_error(ErrorCode::Internal, kQueueUnavailableMessage);
}
}  // namespace

BridgeResult<CaptureSummary> UnavailableQueue::insert(NewCapture) {
  return unavailable();
}
BridgeResult<QueueStatus> UnavailableQueue::status(const std::string&) {
  return unavailable();
}
BridgeResult<std::vector<CaptureSummary>> UnavailableQueue::recent(const std::string&,
                                                                   const RecentCapturesQuery&) {
  return unavailable();
}
BridgeResult<std::string> UnavailableQueue::image(const std::string&, const std::string&) {
  return unavailable();
}

}  // namespace quorvel::queue
