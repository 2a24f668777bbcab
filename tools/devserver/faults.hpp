#pragma once
// Faults that tests arm on a route for its next N requests.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace devserver {

struct Fault {
  int64_t id = 0;
  std::string method;  // "*" for any
  std::string path;    // segments; "*" matches one segment, a final "**" the rest
  int64_t remaining = 1;
  int64_t applied = 0;
  std::optional<int> status;
  std::string code;
  std::string message;
  std::optional<int64_t> retry_after_s;
  int64_t delay_ms = 0;
  bool drop = false;
};

// Parses "METHOD /path" (or just "/path" for any method) plus the other keys of a fault request.
std::optional<Fault> fault_from_json(const nlohmann::json& body, std::string& problem);
nlohmann::json fault_to_json(const Fault& fault);
bool route_matches(std::string_view pattern, std::string_view path);

class FaultTable {
 public:
  int64_t add(Fault fault);
  // Takes one use of the first fault armed for this request, if any.
  std::optional<Fault> take(std::string_view method, std::string_view path);
  std::vector<Fault> list() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Fault> faults_;
  int64_t next_id_ = 1;
};

}  // namespace devserver
