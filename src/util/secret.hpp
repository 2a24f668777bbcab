#pragma once
// A secret text (an access or refresh token). It has no implicit conversion to text, no
// stream output and cannot become a log field; reading it takes an explicit `expose()`.
#include <string>
#include <string_view>

#include <sodium.h>

namespace quorvel {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  Secret(Secret&&) noexcept = default;
  Secret& operator=(Secret&&) noexcept = default;
  ~Secret() { sodium_memzero(value_.data(), value_.size()); }

  const std::string& expose() const { return value_; }
  bool empty() const { return value_.empty(); }
  bool operator==(const Secret& o) const { return value_ == o.value_; }

 private:
  std::string value_;
};

}  // namespace quorvel
