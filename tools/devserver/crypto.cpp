/*
 * Wraps libsodium and OpenSSL for the dev server's encodings, hashes, one-time codes and minisign
 * signatures. The Base64 and hex encoders size a buffer with room for libsodium's terminating NUL
 * and trim it afterwards; Base32 is hand-written with a bit buffer. TOTP turns a step number the
 * caller derives into an HMAC-SHA1 code. MinisignKey derives its key id from the public key and
 * puts that id into both the key line and every signature line.
 */
#include "crypto.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <fmt/format.h>

namespace devserver::crypto {

namespace {
const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
std::string as_string(const unsigned char* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}
}  // namespace

bool init() {
  return sodium_init() >= 0;
}

// Two hex characters per byte, so random_hex(16) is 32 characters long.
std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  return hex_encode(raw);
}

std::string random_token(size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  // The computed length includes the terminating NUL, and strlen trims the string to the text; 32
  // bytes give 43 characters.
  std::string out(sodium_base64_ENCODED_LEN(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes_of(raw), raw.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes_of(bytes), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Decoded data is never longer than its text, so the text's size bounds the buffer; newlines,
  // carriage returns and spaces are skipped.
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), "\n\r ", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::string hex_encode(std::string_view bytes) {
  // One extra byte holds the NUL that sodium_bin2hex writes, and pop_back drops it.
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes_of(bytes), bytes.size());
  out.pop_back();
  return out;
}

std::string token_hash(std::string_view token) {
  unsigned char digest[32];
  crypto_generichash(digest, sizeof digest, bytes_of(token), token.size(), nullptr, 0);
  return hex_encode(as_string(digest, sizeof digest));
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes_of(bytes), bytes.size());
  return hex_encode(as_string(digest, sizeof digest));
}

// Moderate Argon2id cost (t=2, m=19 MiB): the commonly recommended floor, and quick enough
// for test suites that sign in many times.
std::expected<std::string, std::string> hash_password(std::string_view password) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), 2, 19ULL * 1024 * 1024,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return std::unexpected("out of memory while hashing a password");
  }
  return std::string(out);
}

// Takes a std::string because the encoded hash, which carries its own salt and cost, must be
// passed NUL-terminated.
bool verify_password(const std::string& encoded, std::string_view password) {
  return crypto_pwhash_str_verify(encoded.c_str(), password.data(), password.size()) == 0;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes_of(message), message.size(),
       digest, &len);
  return hex_encode(as_string(digest, len));
}

// Only the lengths are compared early; texts of equal length take the same time wherever they
// differ.
bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Emits the top five waiting bits whenever five are held; bits shifted out of the 32-bit buffer
// have already been used. One byte 0x66 ("f") gives 01100 = M, and the leftover 110, padded to
// 11000, gives Y: "MY".
std::string base32_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 0x1f]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 0x1f]);
  return out;
}

// Each character adds five bits, and one byte is output per eight bits gathered. Leftover bits
// under eight are dropped, so "MY" decodes to 0x66 alone; input that yields no byte returns
// nullopt.
std::optional<std::string> base32_decode(std::string_view text) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=' || c == ' ' || c == '-') continue;
    const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    uint32_t v;
    if (u >= 'A' && u <= 'Z') {
      v = static_cast<uint32_t>(u - 'A');
    } else if (u >= '2' && u <= '7') {
      v = static_cast<uint32_t>(u - '2' + 26);
    } else {
      return std::nullopt;
    }
    buffer = (buffer << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

uint32_t totp(std::string_view secret, int64_t step, unsigned digits) {
  // The step is written as an 8-byte big-endian counter, highest byte first.
  unsigned char counter[8];
  for (int i = 7; i >= 0; --i) {
    counter[i] = static_cast<unsigned char>(step & 0xff);
    step >>= 8;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), counter, sizeof counter, digest,
       &len);
  // Dynamic truncation: the low four bits of the last digest byte pick where four bytes are read,
  // and the top bit is masked so the number stays below 2^31.
  const unsigned offset = digest[len - 1] & 0x0f;
  const uint32_t binary = (static_cast<uint32_t>(digest[offset] & 0x7f) << 24) |
                          (static_cast<uint32_t>(digest[offset + 1]) << 16) |
                          (static_cast<uint32_t>(digest[offset + 2]) << 8) |
                          static_cast<uint32_t>(digest[offset + 3]);
  // This is 10^digits, and the code is the remainder, so six digits give 0 to 999999.
  uint32_t modulus = 1;
  for (unsigned i = 0; i < digits; ++i) modulus *= 10;
  return binary % modulus;
}

std::string totp_text(std::string_view secret, int64_t step, unsigned digits) {
  // Zero-pads to the digit count: 7081804 with eight digits becomes 07081804.
  return fmt::format("{:0{}d}", totp(secret, step, digits), digits);
}

// The seed must hold crypto_sign_SEEDBYTES bytes, since it is read without a length check; the
// same seed always gives the same key and key id.
MinisignKey MinisignKey::from_seed(std::string_view seed) {
  MinisignKey key;
  crypto_sign_seed_keypair(key.public_.data(), key.secret_.data(), bytes_of(seed));
  unsigned char digest[32];
  crypto_generichash(digest, sizeof digest, key.public_.data(), key.public_.size(), nullptr, 0);
  std::copy_n(digest, 8, key.key_id_.begin());
  // minisign shows the key id as the little-endian 64-bit number in upper-case hex.
  std::string id;
  for (int i = 7; i >= 0; --i) id += fmt::format("{:02X}", key.key_id_[static_cast<size_t>(i)]);
  key.key_id_hex_ = id;
  return key;
}

std::string MinisignKey::generate_seed() {
  std::string seed(crypto_sign_SEEDBYTES, '\0');
  randombytes_buf(seed.data(), seed.size());
  return seed;
}

std::string MinisignKey::public_key_line() const {
  // Two algorithm bytes, the 8-byte key id and the 32-byte public key make 42 bytes, which encode
  // to 56 Base64 characters.
  std::string raw = "Ed";
  raw += as_string(key_id_.data(), key_id_.size());
  raw += as_string(public_.data(), public_.size());
  return base64_encode(raw);
}

std::string MinisignKey::public_key_file() const {
  return fmt::format("untrusted comment: minisign public key {}\n{}\n", key_id_hex_,
                     public_key_line());
}

std::string MinisignKey::sign_file(std::string_view content,
                                   std::string_view trusted_comment) const {
  // The signature covers this 64-byte BLAKE2b digest rather than the content; the "ED" prefix
  // below, unlike the key line's "Ed", labels that prehashed form.
  unsigned char prehash[crypto_generichash_BYTES_MAX];
  crypto_generichash(prehash, sizeof prehash, bytes_of(content), content.size(), nullptr, 0);
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, prehash, sizeof prehash, secret_.data());

  std::string sig_line = "ED";
  sig_line += as_string(key_id_.data(), key_id_.size());
  sig_line += as_string(signature, sizeof signature);

  // The global signature covers the first signature followed by the trusted comment, so neither
  // can be swapped without this signature failing to verify.
  std::string global_message = as_string(signature, sizeof signature);
  global_message += trusted_comment;
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, bytes_of(global_message), global_message.size(),
                       secret_.data());

  return fmt::format(
      "untrusted comment: signature from quorvel-devserver secret key\n{}\ntrusted comment: "
      "{}\n{}\n",
      base64_encode(sig_line), trusted_comment, base64_encode(as_string(global, sizeof global)));
}

}  // namespace devserver::crypto
