#pragma once
// Verifying minisign signatures (Ed25519 over the BLAKE2b-512 hash of the file, plus the
// signature over the trusted comment) with libsodium. Only the hashed "ED" form is accepted;
// the legacy form that signs the whole file is refused.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sodium.h>

namespace quorvel::update {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct MinisignSignature {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

using Blake2b512 = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

// A public key file ("untrusted comment: ..." and the key line), or that file's text in
// Base64 (the form the build configuration and the update feed's server carry).
std::optional<MinisignPublicKey> parse_public_key(std::string_view text_or_base64);

// A .minisig file's text: untrusted comment, signature line, trusted comment, global signature.
std::optional<MinisignSignature> parse_signature(std::string_view text);

// The file's BLAKE2b-512 hash, fed chunk by chunk while it downloads.
class FileHasher {
 public:
  FileHasher();
  void update(std::string_view chunk);
  Blake2b512 finish();

 private:
  crypto_generichash_state state_{};
};

// True when both signatures hold: the file's hash under the key, and the trusted comment.
bool verify(const MinisignPublicKey& key, const MinisignSignature& signature,
            const Blake2b512& file_hash);

// The "version:" item of a trusted comment ("timestamp:1\tfile:x\tversion:2.1.0").
std::optional<std::string> signed_version(std::string_view trusted_comment);

}  // namespace quorvel::update
