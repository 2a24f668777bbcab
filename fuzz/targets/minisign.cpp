// Minisign text: a public key (its file's text, or that text in Base64), a .minisig file's
// text, and the check of one against the other over a file. The input is three parts split
// at NUL bytes: key, signature, file; with fewer parts the test vector's fill in.
// What parses writes back to itself; a signature that holds stops holding when the file's
// hash or the trusted comment changes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "support/minisign_vector.hpp"
#include "update/minisign.hpp"
#include "util/base64.hpp"

namespace {

using quorvel::update::MinisignPublicKey;
using quorvel::update::MinisignSignature;
namespace util = quorvel::util;

template <std::size_t N>
std::string text_of(const std::array<unsigned char, N>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), N);
}

std::string key_file(const MinisignPublicKey& key) {
  return "untrusted comment: again\n" +
         util::base64_encode("Ed" + text_of(key.key_id) + text_of(key.key)) + "\n";
}

std::string signature_file(const MinisignSignature& s) {
  return "untrusted comment: again\n" +
         util::base64_encode("ED" + text_of(s.key_id) + text_of(s.signature)) +
         "\ntrusted comment: " + s.trusted_comment + "\n" +
         util::base64_encode(text_of(s.global_signature)) + "\n";
}

bool same(const MinisignPublicKey& a, const MinisignPublicKey& b) {
  return a.key_id == b.key_id && a.key == b.key;
}

bool same(const MinisignSignature& a, const MinisignSignature& b) {
  return a.key_id == b.key_id && a.signature == b.signature &&
         a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

quorvel::update::Blake2b512 hash_of(std::string_view file) {
  quorvel::update::FileHasher hasher;
  hasher.update(file);
  return hasher.finish();
}

// Splits off the text before the next NUL; nullopt when the input has no more parts.
std::optional<std::string_view> next_part(std::string_view& input, bool& more) {
  if (!more) return std::nullopt;
  auto nul = input.find('\0');
  std::string_view part = input.substr(0, nul);
  if (nul == std::string_view::npos) {
    more = false;
  } else {
    input.remove_prefix(nul + 1);
  }
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  bool more = true;
  const std::string_view key_text = next_part(input, more).value_or(quorvel::fuzz::kTestPublicKey);
  const std::string_view signature_text =
      next_part(input, more).value_or(quorvel::fuzz::kTestSignature);
  const std::string_view file = next_part(input, more).value_or(quorvel::fuzz::kTestFile);

  auto key = quorvel::update::parse_public_key(key_text);
  if (key) {
    auto again = quorvel::update::parse_public_key(key_file(*key));
    auto again64 = quorvel::update::parse_public_key(util::base64_encode(key_file(*key)));
    if (!again || !same(*again, *key) || !again64 || !same(*again64, *key)) std::abort();
  }
  auto signature = quorvel::update::parse_signature(signature_text);
  if (signature) {
    if (signature->trusted_comment.find('\n') != std::string::npos) std::abort();
    auto again = quorvel::update::parse_signature(signature_file(*signature));
    if (!again || !same(*again, *signature)) std::abort();
    if (auto version = quorvel::update::signed_version(signature->trusted_comment);
        version && version->find('\t') != std::string::npos)
      std::abort();
  }
  if (!key || !signature) return 0;

  auto hash = hash_of(file);
  if (!quorvel::update::verify(*key, *signature, hash)) return 0;
  auto other_hash = hash;
  other_hash[hash.size() - 1] ^= 1;
  if (quorvel::update::verify(*key, *signature, other_hash)) std::abort();
  auto other_comment = *signature;
  other_comment.trusted_comment += "x";
  if (quorvel::update::verify(*key, other_comment, hash)) std::abort();
  return 0;
}
