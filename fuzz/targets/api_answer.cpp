// The API's answers as the upload path reads them: the status, headers (Retry-After, Date)
// and body of an answer to create-activity, confirm or another request, classified; the
// create-activity body decoded; the HTTP dates and Retry-After values on their own.
// Input: byte 0 picks the request, bytes 1-2 the status, then "Name: value" lines up to an
// empty line, then the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "queue/api.hpp"
#include "support/quiet.hpp"

namespace {

using quorvel::queue::UploadOutcome;
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kNow = 1'765'000'000'000;  // December 2025

void check_date(std::string_view text) {
  if (auto ms = quorvel::queue::parse_http_date(text); ms && *ms % 1000 != 0) std::abort();
  auto delay = quorvel::queue::retry_after_ms(std::string(text));
  if (delay && (*delay < 0 || *delay > kHourMs)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorvel::fuzz::quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const auto request = static_cast<quorvel::queue::ApiRequest>(data[0] % 3);
  quorvel::util::HttpResponse answer;
  answer.status = 100 + (data[1] << 8 | data[2]) % 500;
  std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  while (!rest.empty()) {
    auto end = rest.find('\n');
    auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string value(line.substr(colon + 1));
    check_date(value);
    answer.headers.push_back({std::string(line.substr(0, colon)), std::move(value)});
  }
  answer.body = std::string(rest);

  const std::int64_t captured_at = kNow - 10 * 60'000;
  auto outcome = quorvel::queue::classify_answer(request, answer, captured_at, kNow);
  if (outcome.server_delay_ms &&
      (*outcome.server_delay_ms < 0 || *outcome.server_delay_ms > kHourMs))
    std::abort();
  if (outcome.ok() != (answer.status >= 200 && answer.status <= 299)) std::abort();
  (void)quorvel::queue::kind_name(outcome.kind);

  if (auto created = quorvel::queue::decode_create(answer.body)) {
    for (const auto& upload : created->uploads)
      if (upload.variant != "original" && upload.variant != "thumb" && upload.variant != "tooltip")
        std::abort();
  }
  return 0;
}
