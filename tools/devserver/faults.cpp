/*
 * Holds the faults that tests arm against routes and hands them out one use at a time.
 * fault_from_json turns a request body into a Fault, FaultTable::add stores it under a fresh id,
 * and FaultTable::take gives out the first stored fault whose method and path pattern fit a
 * request, counting its uses down. route_matches does the pattern test segment by segment, and
 * fault_to_json shapes a fault for listing. The mutex guards the fault list and the id counter.
 */
#include "faults.hpp"

namespace devserver {

namespace {

// Empty segments are dropped, so "/a//b/" gives ["a", "b"] and "" or "/" gives none.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) out.push_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

bool route_matches(std::string_view pattern, std::string_view path) {
  const auto want = segments(pattern);
  const auto have = segments(path);
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "**" && i + 1 == want.size()) return true;
    if (i >= have.size()) return false;
    if (want[i] != "*" && want[i] != have[i]) return false;
  }
  return want.size() == have.size();
}

// The caller must pass an empty problem, because the range check below judges failure by whether
// problem was set.
std::optional<Fault> fault_from_json(const nlohmann::json& body, std::string& problem) {
  if (!body.is_object() || !body.contains("route") || !body["route"].is_string()) {
    problem = "route must be \"METHOD /path\"";
    return std::nullopt;
  }
  Fault fault;
  const std::string route = body["route"];
  const auto space = route.find(' ');
  // With no space the whole route is the path and any method matches. "GET  /x" (two spaces)
  // yields the path " /x", which is refused below.
  fault.method = space == std::string::npos ? "*" : route.substr(0, space);
  fault.path = space == std::string::npos ? route : route.substr(space + 1);
  if (fault.path.empty() || fault.path.front() != '/') {
    problem = "route must be \"METHOD /path\"";
    return std::nullopt;
  }
  // An absent or null key yields nullopt and leaves problem untouched. A bad key also yields
  // nullopt but sets problem, and a later bad key overwrites an earlier one.
  auto integer = [&](const char* key, int64_t min, int64_t max) -> std::optional<int64_t> {
    if (!body.contains(key) || body[key].is_null()) return std::nullopt;
    if (!body[key].is_number_integer() || body[key].get<int64_t>() < min ||
        body[key].get<int64_t>() > max) {
      problem = std::string(key) + " is out of range";
      return std::nullopt;
    }
    return body[key].get<int64_t>();
  };
  fault.remaining = integer("count", 1, 1'000'000).value_or(1);
  if (auto s = integer("status", 100, 599)) fault.status = static_cast<int>(*s);
  fault.retry_after_s = integer("retryAfter", 0, 86'400);
  fault.delay_ms = integer("delayMs", 0, 120'000).value_or(0);
  if (!problem.empty()) return std::nullopt;
  fault.drop = body.value("drop", false);
  fault.code = body.value("code", std::string{});
  fault.message = body.value("message", std::string{});
  // A code, message or retryAfter alone has no effect, so one of these three is required.
  if (!fault.status && !fault.drop && fault.delay_ms == 0) {
    problem = "a fault needs a status, a delay or drop";
    return std::nullopt;
  }
  return fault;
}

// The message is not listed, and a fault armed without a method lists as "* /path".
nlohmann::json fault_to_json(const Fault& f) {
  return {{"id", f.id},
          {"route", f.method + " " + f.path},
          {"remaining", f.remaining},
          {"applied", f.applied},
          {"status", f.status ? nlohmann::json(*f.status) : nlohmann::json(nullptr)},
          {"code", f.code},
          {"retryAfter", f.retry_after_s ? nlohmann::json(*f.retry_after_s) : nlohmann::json()},
          {"delayMs", f.delay_ms},
          {"drop", f.drop}};
}

int64_t FaultTable::add(Fault fault) {
  std::lock_guard lock(mutex_);
  // Ids start at 1 and clear() never resets the counter, so ids are not reused.
  fault.id = next_id_++;
  faults_.push_back(std::move(fault));
  return faults_.back().id;
}

std::optional<Fault> FaultTable::take(std::string_view method, std::string_view path) {
  std::lock_guard lock(mutex_);
  // Faults are tried in the order they were added. Spent ones stay in the list, so list() still
  // shows their applied counts.
  for (auto& f : faults_) {
    if (f.remaining <= 0) continue;
    if (f.method != "*" && f.method != method) continue;
    if (!route_matches(f.path, path)) continue;
    --f.remaining;
    ++f.applied;
    // The returned copy already carries the decremented remaining.
    return f;
  }
  return std::nullopt;
}

std::vector<Fault> FaultTable::list() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

void FaultTable::clear() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

}  // namespace devserver
