#pragma once
// ApiClient: the upload protocol as the organisation's API speaks it. Builds request URLs from
// the API base, sends the three requests of a capture's delivery (create the activity, put each
// image to the storage URL the API handed out, confirm), and classifies every answer into an
// UploadOutcome the uploader acts on. Also the health request of the connectivity monitor.
//
// The access token travels only in the Authorization header; it never appears in an outcome's
// message, a log line or an event.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/records.hpp"
#include "queue/capture_queue.hpp"
#include "util/http.hpp"
#include "util/json.hpp"

namespace quorvel::queue {

// The classified result of a request, and of a whole capture's delivery.
struct [[nodiscard]] UploadOutcome {
  enum class Kind : std::uint8_t { Success, Retry, Final, TokenRefused, SessionChanged };

  Kind kind = Kind::Success;
  std::string message;                          // retry and final
  std::optional<std::int64_t> server_delay_ms;  // retry: what the server asked for
  bool network = false;                         // retry: a transport failure
  bool signed_out = false;                      // token refused: the session itself is over
  std::string body;                             // success: the answer body

  static UploadOutcome success(std::string body = {}) {
    return {Kind::Success, {}, {}, false, false, std::move(body)};
  }
  static UploadOutcome retry(std::string message, std::optional<std::int64_t> delay = {},
                             bool network = false) {
    return {Kind::Retry, std::move(message), delay, network, false, {}};
  }
  static UploadOutcome final_(std::string message) {
    return {Kind::Final, std::move(message), {}, false, false, {}};
  }
  static UploadOutcome token_refused(bool signed_out) {
    return {Kind::TokenRefused, {}, {}, false, signed_out, {}};
  }
  static UploadOutcome session_changed() {
    return {Kind::SessionChanged, {}, {}, false, false, {}};
  }

  bool ok() const { return kind == Kind::Success; }
  bool operator==(const UploadOutcome&) const = default;
};
std::string_view kind_name(UploadOutcome::Kind kind);  // "success", "retry", ...

// One storage URL the create answer hands out, for one image.
struct ActivityUploadDto {
  std::string variant;  // "original", "thumb" or "tooltip"
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string expires_at;  // read, not acted on
  bool operator==(const ActivityUploadDto&) const = default;
};

struct CreateActivityResponse {
  std::vector<ActivityUploadDto> uploads;
  bool created = false;
  bool operator==(const CreateActivityResponse&) const = default;
};

// Which request an answer belongs to: a few codes mean different things on each.
enum class ApiRequest : std::uint8_t { Create, Confirm, Other };

// The request URL: the base, without query and fragment and one trailing slash, followed by
// each segment percent-encoded ("." and ".." are skipped). https, or http to localhost and
// 127.0.0.1 when `local_http` is set. Errors: "invalid API URL", "insecure API URL".
std::expected<std::string, std::string> api_url(std::string_view base,
                                                const std::vector<std::string>& segments,
                                                bool local_http);

// The create-activity body, keys in the wire order.
nlohmann::ordered_json create_activity_body(const CaptureRecord& capture);

// "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT" or
// "Sun Nov  6 08:49:37 1994" as Unix ms.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// The delay a "Retry-After" header of decimal seconds asks for, capped at one hour.
std::optional<std::int64_t> retry_after_ms(std::optional<std::string> header);

// Classifies an API answer. `captured_at` and `now` serve the clock check of a refused
// capture time on create.
UploadOutcome classify_answer(ApiRequest request, const util::HttpResponse& answer,
                              std::int64_t captured_at, std::int64_t now);

// The create-activity answer's body ({"data": {"uploads": [...], "created": bool}}), or
// nullopt when it does not have that shape.
std::optional<CreateActivityResponse> decode_create(const std::string& body);

// A transport failure as an outcome: "request timed out", "could not connect", "network error".
UploadOutcome transport_failure(const util::HttpError& error);

// The health endpoint's answer, as the connectivity monitor reads it.
struct HealthAnswer {
  enum class Kind : std::uint8_t { Healthy, Unhealthy, Status, Transport, NoOrigin };
  Kind kind = Kind::NoOrigin;
  long status = 0;                         // Status
  std::optional<util::HttpError> error{};  // Transport
};

class ApiClient {
 public:
  // `now_ms` stands for the local clock in the clock check.
  ApiClient(std::shared_ptr<util::HttpClient> http, bool local_http);

  // POST organisations/{id}/activities.
  std::expected<CreateActivityResponse, UploadOutcome> create_activity(const CoreAuth& auth,
                                                                       const CaptureRecord& capture,
                                                                       std::int64_t now);
  // PUT one image to its storage URL (no access token).
  UploadOutcome upload_image(const ActivityUploadDto& upload, std::string_view bytes);
  // POST organisations/{id}/activities/{capture id}/uploaded.
  UploadOutcome confirm_upload(const CoreAuth& auth, const std::string& capture_id);
  // GET /api/v1/health at the root of `origin`, 3 s limit, no authorisation.
  HealthAnswer health(std::string_view origin);

  bool local_http() const { return local_http_; }

 private:
  std::shared_ptr<util::HttpClient> http_;
  bool local_http_;
};

}  // namespace quorvel::queue
