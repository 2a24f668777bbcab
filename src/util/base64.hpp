#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::util {
std::string base64_encode(std::string_view bytes);                // standard alphabet, padded
std::string base64url_encode(std::string_view bytes);             // URL-safe, no padding
std::optional<std::string> base64_decode(std::string_view text);  // standard, padded
// "data:<type>;base64,<standard base64>"
std::string data_url(std::string_view content_type, std::string_view bytes);
}  // namespace quorvel::util
