/*
 * Encodes bytes as standard padded or URL-safe unpadded base64, decodes standard base64, and
 * builds a data URL, all through libsodium. Both encoders share one helper that sizes the output
 * with libsodium's length function and then trims that length's extra byte.
 */
#include "util/base64.hpp"

#include <sodium.h>

namespace quorvel::util {
namespace {
std::string encode(std::string_view bytes, int variant) {
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
  return encode(bytes, sodium_base64_VARIANT_ORIGINAL);
}
std::string base64url_encode(std::string_view bytes) {
  return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Each 4 characters decode to at most 3 bytes, and the extra 3 cover a partial last group (8
  // characters give a 9-byte buffer); any character outside the alphabet makes decoding fail with
  // nullopt.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string data_url(std::string_view content_type, std::string_view bytes) {
  std::string out = "data:";
  out += content_type;
  out += ";base64,";
  out += base64_encode(bytes);
  return out;
}

}  // namespace quorvel::util
