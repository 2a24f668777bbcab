#pragma once
// The report sender: every 60 seconds, while someone is signed in, posts up to 20 of the
// oldest waiting reports to the organisation's API and removes them once the API has taken
// them (or refused them for good). One request at a time; the buffer is never locked while a
// request is in flight.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "reports/reports.hpp"
#include "util/http.hpp"
#include "util/loop.hpp"
#include "util/secret.hpp"

namespace quorvel::reports {

// What the sender needs of the signed-in user's credentials.
struct SenderCredentials {
  std::string api_base_url;
  std::string organisation_id;
  Secret access_token;
};
// Copies the credentials slot; nullopt while nobody is signed in.
using CredentialsSource = std::function<std::optional<SenderCredentials>()>;

struct SenderOptions {
  // Plain HTTP to this machine; development builds only, for the local development server.
  bool allow_local_http = false;
  std::chrono::milliseconds interval{60'000};
  std::chrono::milliseconds request_timeout{30'000};
};

inline constexpr std::size_t kReportsPerRequest = 20;

class ReportSender {
 public:
  ReportSender(std::shared_ptr<ReportBuffer> reports, std::shared_ptr<util::HttpClient> http,
               CredentialsSource credentials, SenderOptions options = {});

  // One round: copy the credentials and the oldest reports, send them, remove what the API
  // took. Answers how long to wait before the next round.
  std::chrono::milliseconds pass();

  // Runs the rounds on the thread "quorvel-diag", the first one interval after the start.
  void start();

 private:
  std::shared_ptr<ReportBuffer> reports_;
  std::shared_ptr<util::HttpClient> http_;
  CredentialsSource credentials_;
  SenderOptions options_;
  std::unique_ptr<util::LoopDriver> driver_;
};

}  // namespace quorvel::reports
