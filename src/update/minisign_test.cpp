/*
 * Tests the minisign parsers, the chunked hasher and verify against files built by a test key, and
 * against files written by the minisign tool when it is installed. TestKey builds key and
 * signature files in the layout the parsers read, and holds runs one full parse and verify. The
 * tests check that a changed file, another key, an edited trusted comment or another key id is
 * refused. They also check that extra carriage returns are accepted and that the legacy tag is
 * refused.
 */
#include "update/minisign.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"
#include "util/base64.hpp"

namespace quorvel::update {
namespace {

// Turns raw bytes into a std::string for concatenation and Base64.
std::string bytes(const unsigned char* data, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(data), n);
}

// A key pair made for the test, and minisign files written the way the tool writes them.
struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // Every TestKey has this same id, so two keys differ only in their key bytes.
  std::string id = "\x01\x02\x03\x04\x05\x06\x07\x08";
  TestKey() { crypto_sign_keypair(pk, sk); }

  // Writes the tag "Ed", the id and the public key in Base64 under a comment header.
  std::string public_file() const {
    return "untrusted comment: minisign public key 0807060504030201\n" +
           util::base64_encode("Ed" + id + bytes(pk, sizeof pk)) + "\n";
  }
  // Signs the file's BLAKE2b-512 hash, then signs those signature bytes followed by the trusted
  // comment. algo changes only the tag, so "Ed" gives a well-formed file that only its tag makes
  // unacceptable.
  std::string sign(std::string_view file, std::string_view trusted,
                   std::string_view algo = "ED") const {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(file.data()),
                       file.size(), nullptr, 0);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk);
    const std::string global_message = bytes(sig, sizeof sig) + std::string(trusted);
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr,
                         reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), sk);
    return "untrusted comment: signature from a test key\n" +
           util::base64_encode(std::string(algo) + id + bytes(sig, sizeof sig)) +
           "\ntrusted comment: " + std::string(trusted) + "\n" +
           util::base64_encode(bytes(global, sizeof global)) + "\n";
  }
};

Blake2b512 hash_of(std::string_view file) {
  FileHasher hasher;
  // "release bytes" (13 bytes) is hashed in chunks of 6 and 7, which must match a hash of the
  // whole file.
  const std::size_t half = file.size() / 2;  // in two chunks, as a download arrives
  hasher.update(file.substr(0, half));
  hasher.update(file.substr(half));
  return hasher.finish();
}

bool holds(const TestKey& key, std::string_view file, const std::string& minisig) {
  // The key is passed in Base64, so each holds call also goes through the decoding step of
  // parse_public_key.
  auto pk = parse_public_key(util::base64_encode(key.public_file()));
  auto sig = parse_signature(minisig);
  return pk && sig && verify(*pk, *sig, hash_of(file));
}

TEST(Minisign, VerifiesTheFileAndTheTrustedComment) {
  TestKey key, other;
  const std::string file = "release bytes";
  const std::string good = key.sign(file, "timestamp:1\tfile:q\tversion:2.1.0");
  EXPECT_TRUE(holds(key, file, good));
  EXPECT_FALSE(holds(key, "release bytez", good));  // a changed file
  // The two keys share an id, so only the Ed25519 check can refuse this.
  EXPECT_FALSE(holds(other, file, good));           // another key (same id here)
  // a trusted comment edited after signing
  std::string edited = good;
  // 13 is the length of "version:2.1.0". The file signature still holds, so only the global
  // signature fails.
  edited.replace(edited.find("version:2.1.0"), 13, "version:9.9.9");
  EXPECT_FALSE(holds(key, file, edited));
  // line ends of any number of carriage returns, which the minisign tool accepts
  std::string carriage_returns;
  // Each newline becomes two carriage returns and a newline.
  for (char c : good) carriage_returns += c == '\n' ? std::string("\r\r\n") : std::string(1, c);
  EXPECT_TRUE(holds(key, file, carriage_returns));
  // the legacy form, which signs the whole file without hashing, is not accepted
  EXPECT_FALSE(parse_signature(key.sign(file, "t", "Ed")));
  EXPECT_FALSE(parse_signature("not a signature"));
  EXPECT_FALSE(parse_public_key("bm90IGEga2V5"));
}

TEST(Minisign, AKeyWithAnotherIdIsRefused) {
  TestKey key;
  // Plain key text, unlike holds.
  auto pk = parse_public_key(key.public_file());
  ASSERT_TRUE(pk);
  auto sig = parse_signature(key.sign("f", "t"));
  ASSERT_TRUE(sig);
  // One flipped id bit makes verify fail at the id comparison, before any Ed25519 check.
  sig->key_id[0] ^= 1;
  EXPECT_FALSE(verify(*pk, *sig, hash_of("f")));
}

TEST(Minisign, SignedVersionOfTheTrustedComment) {
  EXPECT_EQ(signed_version("timestamp:1\tfile:q.tar.gz\tversion:2.1.0"), "2.1.0");
  EXPECT_EQ(signed_version("version:2.1.0"), "2.1.0");
  EXPECT_EQ(signed_version("timestamp:1\tfile:q.tar.gz"), std::nullopt);
  EXPECT_EQ(signed_version("version:2.1.0\tversion:2.0.0"), std::nullopt);
}

// What the minisign tool writes is what the updater reads.
TEST(Minisign, ReadsTheFilesOfTheMinisignTool) {
  // Skips when no minisign command can be found.
  if (testing::run_program({"sh", "-c", "command -v minisign >/dev/null"}) != 0)
    GTEST_SKIP() << "minisign is not installed (scripts/setup installs it)";
  testing::TempDir dir;
  const auto pub = dir / "key.pub", sec = dir / "key.sec", file = dir / "release.tar.gz";
  std::ofstream(file) << "some release";
  ASSERT_EQ(testing::run_program({"minisign", "-G", "-W", "-p", pub, "-s", sec}), 0);
  ASSERT_EQ(testing::run_program({"minisign", "-S", "-s", sec, "-m", file, "-t",
                                  "timestamp:1\tfile:release.tar.gz\tversion:2.1.0"}),
            0);
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  auto pk = parse_public_key(util::base64_encode(read(pub)));
  // The tool writes its signature beside the file, with .minisig appended to the file's name.
  auto sig = parse_signature(read(dir / "release.tar.gz.minisig"));
  ASSERT_TRUE(pk);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(verify(*pk, *sig, hash_of("some release")));
  EXPECT_FALSE(verify(*pk, *sig, hash_of("another release")));
  EXPECT_EQ(signed_version(sig->trusted_comment), "2.1.0");
}

}  // namespace
}  // namespace quorvel::update
