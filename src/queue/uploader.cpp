#include "queue/uploader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <utility>

#include "diag/logger.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace quorvel::queue {
namespace {

constexpr diag::Logger kLog{"quorvel_desktop_lib::queue::uploader"};
constexpr std::int64_t kMaxServerDelayMs = 3'600'000;

std::string stored_error(std::string_view message) {
  return std::string(util::cut_chars(message, kStoredErrorChars));
}

}  // namespace

std::int64_t retry_backoff_ms(std::uint32_t attempts) {
  static constexpr std::array<std::int64_t, 4> kBackoff = {30'000, 120'000, 600'000, 1'800'000};
  const std::uint32_t index = std::min<std::uint32_t>(attempts == 0 ? 0 : attempts - 1, 3);
  return kBackoff[index];
}

std::int64_t max_image_bytes(ImageVariant variant) {
  switch (variant) {
    case ImageVariant::Original:
      return 10'485'760;
    case ImageVariant::Thumb:
      return 524'288;
    case ImageVariant::Tooltip:
      break;
  }
  return 2'097'152;
}

std::chrono::milliseconds wait_after(const UploadPass& pass, std::int64_t now) {
  if (pass.end == UploadPass::End::Processed) return std::chrono::milliseconds{0};
  if (pass.end == UploadPass::End::Idle && pass.retry_at)
    return std::chrono::milliseconds{
        std::clamp<std::int64_t>(*pass.retry_at - now, 0, kIdleWaitMs)};
  return std::chrono::milliseconds{kIdleWaitMs};
}

Uploader::Uploader(std::shared_ptr<QueueStore> store, std::shared_ptr<ApiClient> api,
                   std::shared_ptr<ConnectivityHandle> network, std::shared_ptr<const Clock> clock,
                   std::shared_ptr<EventSink> events)
    : store_(std::move(store)),
      api_(std::move(api)),
      network_(std::move(network)),
      clock_(std::move(clock)),
      events_(std::move(events)),
      driver_("quorvel-uploader", [this] {
        const UploadPass done = pass();
        return wait_after(done, clock_->now_ms());
      }) {}

Uploader::~Uploader() {
  driver_.stop();
}

void Uploader::set_authentication(std::optional<CoreAuth> auth) {
  {
    std::lock_guard lock(mutex_);
    slot_.auth = std::move(auth);
    slot_.token_refused = false;
    slot_.last_request.reset();
  }
  wake();
}

void Uploader::purge_if_due(std::int64_t now) {
  const std::int64_t last = last_purge_.load();
  if (last >= 0 && now - last < kPurgeEveryMs) return;
  last_purge_.store(now);
  auto purged = store_->purge(now);
  if (!purged) {
    kLog.warn("could not purge uploaded captures", {{"error", purged.error().display()}});
  } else if (*purged > 0) {
    kLog.debug("purged uploaded captures older than 24 h", {{"count", *purged}});
  }
}

void Uploader::request_token(TokenReason reason, std::int64_t expires_at) {
  {
    std::lock_guard lock(mutex_);
    const auto request = std::pair{reason, expires_at};
    if (slot_.last_request == request) return;
    slot_.last_request = request;
  }
  const auto wire = reason == TokenReason::Missing    ? TokenNeededReason::Missing
                    : reason == TokenReason::Expiring ? TokenNeededReason::Expiring
                                                      : TokenNeededReason::Rejected;
  events_->emit(AuthTokenNeeded{wire});
}

UploadPass Uploader::pass() {
  const std::int64_t now = clock_->now_ms();
  purge_if_due(now);
  if (unrecorded_) {
    const Unrecorded left = std::move(*unrecorded_);
    unrecorded_.reset();
    return record(left.auth, left.capture, left.outcome);
  }

  CoreAuth auth;
  {
    std::lock_guard lock(mutex_);
    if (!slot_.auth) return {UploadPass::End::NoSession};
    if (slot_.token_refused) return {UploadPass::End::WaitingForToken};
    auth = *slot_.auth;
  }

  auto due = store_->next_due(auth.user_id, auth.organisation_id, now, now + kDueHorizonMs);
  if (!due) {
    kLog.warn("the upload queue could not be read", {{"error", due.error().display()}});
    return {UploadPass::End::QueueError};
  }
  if (!*due) {
    auto earliest = store_->earliest_retry(auth.user_id, auth.organisation_id);
    if (!earliest) {
      kLog.warn("the upload queue could not be read", {{"error", earliest.error().display()}});
      return {UploadPass::End::QueueError};
    }
    return {UploadPass::End::Idle, *earliest};
  }
  const CaptureRecord capture = std::move(**due);

  const auto network = network_.lock();
  if (!network || !network->status().online) return {UploadPass::End::Offline};

  if (now >= auth.expires_at) {
    request_token(TokenReason::Missing, auth.expires_at);
    return {UploadPass::End::WaitingForToken};
  }
  if (auth.expires_at - now < kExpiringMs) request_token(TokenReason::Expiring, auth.expires_at);

  UploadOutcome outcome;
  held_state_ = capture.state;
  try {
    outcome = deliver(auth, capture);
  } catch (const std::exception& e) {
    kLog.warn("upload interrupted", {{"capture_id", capture.id}, {"error", e.what()}});
    outcome = UploadOutcome::retry("local queue error");
  }
  return record(auth, capture, outcome);
}

bool Uploader::same_session(const CoreAuth& auth) {
  std::lock_guard lock(mutex_);
  return slot_.auth && slot_.auth->user_id == auth.user_id &&
         slot_.auth->organisation_id == auth.organisation_id;
}

StoreResult<void> Uploader::set_state(const CaptureRecord& capture, CaptureState state) {
  auto done = store_->set_state(capture.id, state);
  if (done) announce(capture.id, capture.user_id, std::exchange(held_state_, state), state);
  return done;
}

UploadOutcome Uploader::deliver(const CoreAuth& auth, const CaptureRecord& capture) {
  // The id names the capture's image folder: one that is not an id of ours (a row written by
  // something else, "../..") never becomes a path.
  if (!is_valid_capture_id(capture.id)) return UploadOutcome::final_("the capture id is not valid");
  const std::int64_t sizes[] = {capture.original_size, capture.thumb_size, capture.tooltip_size};
  for (auto variant : kVariants) {
    const std::int64_t size = sizes[static_cast<size_t>(variant)];
    if (size <= 0 || size > max_image_bytes(variant))
      return UploadOutcome::final_(
          fmt::format("the {} image is larger than the API accepts", variant_name(variant)));
  }
  std::array<std::string, 3> images;
  for (auto variant : kVariants) {
    auto& bytes = images[static_cast<size_t>(variant)];
    if (auto ec =
            util::read_file(store_->image_path(capture.id, variant, capture.content_type), bytes)) {
      if (ec == std::errc::no_such_file_or_directory)
        return UploadOutcome::final_("the images are no longer on this computer");
      return UploadOutcome::retry("could not read the images");
    }
    if (static_cast<std::int64_t>(bytes.size()) != sizes[static_cast<size_t>(variant)])
      return UploadOutcome::final_("the images changed on disk");
  }

  if (!set_state(capture, CaptureState::Creating)) return UploadOutcome::retry("local queue error");
  auto created = api_->create_activity(auth, capture, clock_->now_ms());
  if (!created) return std::move(created.error());

  if (!same_session(auth)) return UploadOutcome::session_changed();
  if (!set_state(capture, CaptureState::Uploading))
    return UploadOutcome::retry("local queue error");
  for (const auto& upload : created->uploads) {
    if (!same_session(auth)) return UploadOutcome::session_changed();
    const auto variant = upload.variant == "original" ? ImageVariant::Original
                         : upload.variant == "thumb"  ? ImageVariant::Thumb
                                                      : ImageVariant::Tooltip;
    auto put = api_->upload_image(upload, images[static_cast<size_t>(variant)]);
    if (!put.ok()) return put;
  }

  if (!same_session(auth)) return UploadOutcome::session_changed();
  if (!set_state(capture, CaptureState::Confirming))
    return UploadOutcome::retry("local queue error");
  return api_->confirm_upload(auth, capture.id);
}

UploadPass Uploader::record(const CoreAuth& auth, const CaptureRecord& capture,
                            const UploadOutcome& outcome) {
  StoreResult<void> written;
  CaptureState after = CaptureState::Pending;
  UploadPass result{UploadPass::End::Processed};

  switch (outcome.kind) {
    case UploadOutcome::Kind::Success:
      kLog.diag("capture uploaded", {{"attempts", capture.attempts}});
      written = store_->mark_done(capture.id);
      after = CaptureState::Done;
      break;
    case UploadOutcome::Kind::Retry: {
      // a transport failure: let the monitor find out at once whether the API is gone
      if (auto network = network_.lock(); network && outcome.network) network->wake();
      const std::uint32_t attempts = capture.attempts == std::numeric_limits<std::uint32_t>::max()
                                         ? capture.attempts
                                         : capture.attempts + 1;
      const std::int64_t server =
          std::clamp<std::int64_t>(outcome.server_delay_ms.value_or(0), 0, kMaxServerDelayMs);
      const std::int64_t delay = std::max(retry_backoff_ms(attempts), server);
      const std::int64_t retry_at = clock_->now_ms() + delay;
      kLog.info("upload will be retried",
                {{"capture_id", capture.id}, {"attempts", attempts}, {"reason", outcome.message}});
      kLog.diag(
          "upload will be retried",
          {{"attempts", attempts}, {"reason", outcome.message}, {"network", outcome.network}});
      written = store_->mark_retry(capture.id, attempts, retry_at, stored_error(outcome.message));
      after = CaptureState::RetryWaiting;
      break;
    }
    case UploadOutcome::Kind::Final:
      kLog.warn("upload refused for good",
                {{"capture_id", capture.id}, {"reason", outcome.message}});
      written = store_->mark_failed(capture.id, stored_error(outcome.message));
      after = CaptureState::Failed;
      break;
    case UploadOutcome::Kind::TokenRefused: {
      kLog.info("the API refused the access token",
                {{"capture_id", capture.id}, {"signed_out", outcome.signed_out}});
      bool refused_now = false;
      {
        std::lock_guard lock(mutex_);
        if (slot_.auth && slot_.auth->access_token == auth.access_token && !slot_.token_refused) {
          slot_.token_refused = true;
          refused_now = true;
        }
      }
      written = store_->set_state(capture.id, CaptureState::Pending);
      if (refused_now) request_token(TokenReason::Rejected, auth.expires_at);
      result = refused_now ? UploadPass{UploadPass::End::WaitingForToken}
                           : UploadPass{UploadPass::End::Idle};
      break;
    }
    case UploadOutcome::Kind::SessionChanged:
      written = store_->set_state(capture.id, CaptureState::Pending);
      result = {UploadPass::End::Idle};
      break;
  }
  if (!written) {
    kLog.warn("could not record an upload result",
              {{"capture_id", capture.id}, {"error", written.error().display()}});
    unrecorded_ = Unrecorded{auth, capture, outcome};
    return {UploadPass::End::QueueError};
  }
  announce(capture.id, capture.user_id, std::exchange(held_state_, after), after);
  return result;
}

void Uploader::announce(const std::string& capture_id, const std::string& user_id,
                        CaptureState before, CaptureState after) {
  // a step the interface does not see (creating to uploading to confirming) is not read back
  if (folded_status(after) == folded_status(before) && after != CaptureState::RetryWaiting) return;
  {
    std::lock_guard lock(mutex_);
    if (!slot_.auth || slot_.auth->user_id != user_id) return;
  }
  auto row = store_->get(capture_id);
  if (!row || !*row) return;
  const CaptureRecord& now = **row;
  if (folded_status(now.state) == folded_status(before) && now.state != CaptureState::RetryWaiting)
    return;
  events_->emit(store_->summary_of(now));
  if (auto status = store_->status(user_id)) events_->emit(*status);
}

}  // namespace quorvel::queue
