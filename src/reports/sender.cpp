#include "reports/sender.hpp"

#include "queue/api.hpp"

namespace quorvel::reports {
namespace {
// The sender's own lines; the collector never turns them into reports.
constexpr diag::Logger kLog{"quorvel_desktop_lib::diag"};
}  // namespace

ReportSender::ReportSender(std::shared_ptr<ReportBuffer> reports,
                           std::shared_ptr<util::HttpClient> http, CredentialsSource credentials,
                           SenderOptions options)
    : reports_(std::move(reports)),
      http_(std::move(http)),
      credentials_(std::move(credentials)),
      options_(options) {}

std::chrono::milliseconds ReportSender::pass() {
  const auto wait = options_.interval;
  auto credentials = credentials_ ? credentials_() : std::nullopt;
  if (!credentials) return wait;
  const auto batch = reports_->oldest(kReportsPerRequest);
  if (batch.empty()) return wait;
  auto url = queue::api_url(credentials->api_base_url,
                            {"organisations", credentials->organisation_id, "desktop", "errors"},
                            options_.allow_local_http);
  if (!url) return wait;

  nlohmann::ordered_json body;
  body["reports"] = nlohmann::ordered_json::array();
  const std::string app_version = diag::version();
  std::vector<std::uint64_t> sent;
  for (const auto& waiting : batch) {
    body["reports"].push_back(to_json(waiting.report, app_version));
    sent.push_back(waiting.id);
  }
  const std::string text =
      body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

  util::HttpRequest request;
  request.method = "POST";
  request.url = std::move(*url);
  request.headers.push_back({"Content-Type", "application/json"});
  request.bearer = std::move(credentials->access_token);
  request.body = text;
  request.timeout = options_.request_timeout;
  auto answer = http_->send(request);
  if (!answer) {
    kLog.debug("diagnostics not sent (network)");
    return wait;
  }
  const long status = answer->status;
  kLog.debug("diagnostics sent", {{"status", status}, {"count", batch.size()}});
  // Refused for now (token, rate limit, server trouble): they go again next round. Anything
  // else, accepted or refused for good, is done with: exactly the reports that went, whatever
  // the buffer took in or dropped meanwhile.
  if (status != 401 && status != 429 && status < 500) reports_->remove(std::move(sent));
  return wait;
}

void ReportSender::start() {
  if (driver_) return;
  driver_ = std::make_unique<util::LoopDriver>(
      "quorvel-diag", [this, first = true]() mutable -> std::chrono::milliseconds {
        if (first) {
          first = false;
          return options_.interval;
        }
        return pass();
      });
  driver_->start();
}

}  // namespace quorvel::reports
