/*
 * Reads minisign public key and .minisig files and checks both signatures of a file with
 * libsodium. The parsers split the text into lines, Base64-decode the key and signature lines,
 * check each line's tag and exact length, and copy fixed byte ranges into arrays. A caller feeds
 * the file to FileHasher and passes the hash, a parsed key and a parsed signature to verify.
 * signed_version then reads the version from the trusted comment that verify has bound to the
 * signature.
 */
#include "update/minisign.hpp"

#include <algorithm>
#include <vector>

#include "util/base64.hpp"

namespace quorvel::update {
namespace {

// The lines are views into text, so text must outlive them. A trailing newline adds no empty last
// line, and empty text gives no lines: "a\r\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // every carriage return before the newline, as the minisign tool reads its lines
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Copies exactly N bytes, so each caller checks the decoded length first: a 42-byte key line (2
// tag, 8 id, 32 key) leaves 32 bytes after offset 10.
template <std::size_t N>
void copy_into(std::array<unsigned char, N>& out, std::string_view bytes) {
  std::copy_n(reinterpret_cast<const unsigned char*>(bytes.data()), N, out.begin());
}

}  // namespace

std::optional<MinisignPublicKey> parse_public_key(std::string_view text_or_base64) {
  std::string text(text_or_base64);
  // Text without the comment header is taken as the whole key file in Base64 and is decoded once.
  if (!text.starts_with("untrusted comment:")) {
    auto decoded = util::base64_decode(text);
    if (!decoded) return std::nullopt;
    text = std::move(*decoded);
  }
  auto lines = lines_of(text);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) return std::nullopt;
  // The key line must decode to the tag "Ed", an 8-byte key id and the key; any other tag or
  // length gives nullopt.
  auto raw = util::base64_decode(lines[1]);
  if (!raw || raw->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || !raw->starts_with("Ed"))
    return std::nullopt;
  MinisignPublicKey key;
  copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(key.key, std::string_view(*raw).substr(10));
  return key;
}

std::optional<MinisignSignature> parse_signature(std::string_view text) {
  // Lines after the fourth are ignored. The "trusted comment: " prefix, with its space, is
  // required and is cut off before the comment is stored.
  auto lines = lines_of(text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(kTrusted))
    return std::nullopt;
  auto raw = util::base64_decode(lines[1]);
  // "ED": the hashed form; the legacy "Ed" form is not accepted
  if (!raw || raw->size() != 2 + 8 + crypto_sign_BYTES || !raw->starts_with("ED"))
    return std::nullopt;
  // The global signature has no tag or id: exactly 64 bytes.
  auto global = util::base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return std::nullopt;
  MinisignSignature signature;
  copy_into(signature.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(signature.signature, std::string_view(*raw).substr(10));
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_into(signature.global_signature, *global);
  return signature;
}

// Unkeyed BLAKE2b with the longest output, the 64-byte hash that an "ED" signature covers.
FileHasher::FileHasher() {
  crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void FileHasher::update(std::string_view chunk) {
  crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(chunk.data()),
                            chunk.size());
}

Blake2b512 FileHasher::finish() {
  Blake2b512 out{};
  crypto_generichash_final(&state_, out.data(), out.size());
  return out;
}

bool verify(const MinisignPublicKey& key, const MinisignSignature& signature,
            const Blake2b512& file_hash) {
  // If libsodium fails to initialise, the check fails.
  if (sodium_init() < 0) return false;
  // Key ids are compared before any Ed25519 work.
  if (signature.key_id != key.key_id) return false;
  if (crypto_sign_verify_detached(signature.signature.data(), file_hash.data(), file_hash.size(),
                                  key.key.data()) != 0)
    return false;
  // the trusted comment is bound to this very signature
  std::string global(signature.signature.begin(), signature.signature.end());
  // The comment is appended without its prefix, in the form parse_signature stores it.
  global += signature.trusted_comment;
  return crypto_sign_verify_detached(signature.global_signature.data(),
                                     reinterpret_cast<const unsigned char*>(global.data()),
                                     global.size(), key.key.data()) == 0;
}

// Splits on tabs: "timestamp:1\tversion:2.1.0" gives "2.1.0"; a comment with no "version:" item
// gives nullopt.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
  std::optional<std::string> version;
  while (true) {
    auto tab = trusted_comment.find('\t');
    std::string_view item = trusted_comment.substr(0, tab);
    if (item.starts_with("version:")) {
      if (version) return std::nullopt;  // two versions name none
      version = std::string(item.substr(8));
    }
    if (tab == std::string_view::npos) break;
    trusted_comment.remove_prefix(tab + 1);
  }
  return version;
}

}  // namespace quorvel::update
