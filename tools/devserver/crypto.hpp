#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace devserver::crypto {

// Must run once before anything else here (sodium_init).
bool init();

std::string random_hex(size_t bytes);
// URL-safe Base64 without padding, for bearer tokens.
std::string random_token(size_t bytes = 32);

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
std::string hex_encode(std::string_view bytes);

// BLAKE2b-256 of a token as hex: tokens are stored and looked up only in this form.
std::string token_hash(std::string_view token);
std::string sha256_hex(std::string_view bytes);

// Argon2id password hashes (libsodium's encoded form).
std::expected<std::string, std::string> hash_password(std::string_view password);
bool verify_password(const std::string& encoded, std::string_view password);

// HMAC-SHA256 as hex, and a constant-time comparison of two texts.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);
bool equal_constant_time(std::string_view a, std::string_view b);

// RFC 4648 Base32 (upper or lower case, padding and blanks ignored).
std::optional<std::string> base32_decode(std::string_view text);
// Upper case, without padding: what authenticator apps take as a key.
std::string base32_encode(std::string_view bytes);
// RFC 6238 TOTP with HMAC-SHA1 and 30-second steps.
uint32_t totp(std::string_view secret, int64_t step, unsigned digits = 6);
std::string totp_text(std::string_view secret, int64_t step, unsigned digits = 6);

// An Ed25519 key for minisign-format signatures.
class MinisignKey {
 public:
  // From a 32-byte seed; the key id is the first 8 bytes of BLAKE2b(public key).
  static MinisignKey from_seed(std::string_view seed);
  static std::string generate_seed();

  const std::string& key_id_hex() const { return key_id_hex_; }
  // The public key file (comment line and key line) and just its key line.
  std::string public_key_file() const;
  std::string public_key_line() const;
  // A complete .minisig file for the content (pre-hashed, BLAKE2b-512), with the trusted comment.
  std::string sign_file(std::string_view content, std::string_view trusted_comment) const;

 private:
  std::array<unsigned char, 64> secret_{};
  std::array<unsigned char, 32> public_{};
  std::array<unsigned char, 8> key_id_{};
  std::string key_id_hex_;
};

}  // namespace devserver::crypto
