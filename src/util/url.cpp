/*
 * Parses URL text into a Url with a byte-driven state machine, refusing file URLs and
 * international domain names. parse_url strips leading and trailing controls and spaces, and
 * removes all tabs and line breaks. Parser::run then feeds each byte, and finally one end-of-input
 * marker, to step(), where the current State decides what the byte means. Parts collect in buffer_
 * and move into url_ when a delimiter arrives, and hosts go through parse_host, which picks the
 * IPv6, opaque, IPv4 or domain form. The Url members serialise the result back to href and origin.
 */
#include "util/url.hpp"

#include <array>
#include <cstddef>

namespace quorvel::util {
namespace {

// Marks the position past the end; real bytes are read as 0 to 255, so the marker never collides
// with them.
constexpr int kEof = -1;

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char to_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Only called after is_hex has accepted c, so anything that is neither a digit nor lowercase hex
  // is taken as uppercase A to F.
  return c - 'A' + 10;
}

// The percent-encode sets, as predicates over one byte. Every byte of a non-ASCII character
// is at least 0x80 and is encoded by all of them.
enum class EncodeSet : std::uint8_t { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  // Controls, DEL and every byte of 0x80 and above belong to every set, so C0Control encodes
  // exactly those bytes.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      // The range '[' to '^' covers '[', '\\', ']' and '^'.
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  out.push_back('%');
  // Writes the upper nibble, then the lower one: 0x20 becomes "%20" and 0xC3 becomes "%C3".
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A '%' decodes only when two hex digits follow it: "%41" becomes "A", while "%4" or "%zz" are
    // copied unchanged.
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_char(unsigned char c) {
  // Domains refuse everything opaque hosts refuse, plus C0 controls, '%' and DEL. The check runs
  // after percent-decoding, so "%2541" still fails on the decoded '%'.
  return is_forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// --- IPv4 ----------------------------------------------------------------------------------

// One dotted part: decimal, octal with a leading 0, or hex with 0x. Values above 2^32 are
// kept at 2^32 + 1, which every caller refuses.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // A "0x" prefix means hex and a lone leading 0 means octal: "0x1F" is 31 and "017" is 15. "0"
  // stays decimal 0, and a bare "0x" reads as 0.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  constexpr std::uint64_t kCap = (std::uint64_t{1} << 32) + 1;
  std::uint64_t v = 0;
  for (char ch : s) {
    int d;
    if (radix == 16 && is_hex(ch))
      d = hex_value(ch);
    else if (radix == 10 && is_digit(ch))
      d = ch - '0';
    else if (radix == 8 && ch >= '0' && ch <= '7')
      d = ch - '0';
    else
      return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // The cap keeps the running product from overflowing 64 bits on long inputs, while still
    // marking the value as too big.
    if (v > kCap) v = kCap;
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  // One trailing dot is allowed, so "1.2.3.4." checks "4"; a domain that is only empty is not
  // numeric.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    // An all-digit last label counts as numeric even when it is too big. Otherwise the label
    // counts only if it parses as an IPv4 number, so "0x1f" counts and "foo" does not.
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, UrlError> parse_ipv4(std::string_view input) {
  const UrlError bad{"invalid IPv4 address"};
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(bad);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected(bad);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected(bad);
  // The last number fills all remaining bytes. With 2 numbers it may reach 2^24 - 1, and with 1
  // number 2^32 - 1, so "127.1" gives 127.0.0.1.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(bad);
  std::uint64_t address = numbers.back();
  // Each leading number takes one byte from the top: numbers[0] is shifted by 24, numbers[1] by 16
  // and numbers[2] by 8.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out.push_back('.');
  }
  return out;
}

// --- IPv6 ----------------------------------------------------------------------------------

std::expected<std::string, UrlError> parse_ipv6(std::string_view in) {
  const UrlError bad{"invalid IPv6 address"};
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof;
  };

  // A leading ':' must be half of "::". Both colons are consumed and compress records piece 1,
  // where the later pieces start: "::1" stores 1 in address[1] before the shift below.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::unexpected(bad);
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::unexpected(bad);
    if (at(p) == ':') {
      // This ':' is the second colon of a pair, because each piece consumes its own trailing ':',
      // so a second "::" is refused.
      if (compress) return std::unexpected(bad);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits make a piece; a fifth digit stays unread and then fails the ':' or
    // end check below.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // A '.' after digits starts an embedded IPv4 tail. The digits are read again as decimal, and
    // the tail must fit in the last two pieces, so piece must be 6 or less.
    if (at(p) == '.') {
      if (length == 0) return std::unexpected(bad);
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::unexpected(bad);
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::unexpected(bad);
        }
        if (!is_digit(at(p))) return std::unexpected(bad);
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          // A number that starts with 0 and has more digits is refused, e.g. "01".
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::unexpected(bad);
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::unexpected(bad);
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::unexpected(bad);
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return std::unexpected(bad);
    } else if (at(p) != kEof) {
      return std::unexpected(bad);
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces parsed after "::" to the end, leaving zeros in the gap. For "1::2",
    // compress is 2 and piece is 3, so address[2] swaps with address[7], giving 1:0:0:0:0:0:0:2.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::unexpected(bad);
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> skip;
  // best starts at 1, so only runs of two or more zero pieces are compressed, and the strict '>'
  // keeps the first of two equally long runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      skip = i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (skip == i) {
      // At index 0 the run needs both colons; elsewhere the previous piece already wrote one ':'.
      // ignore0 then skips the rest of the run.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string h;
    unsigned v = address[i];
    // Prints lowercase hex without leading zeros, and a zero piece still prints "0".
    do {
      h.insert(h.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v);
    out += h;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// --- hosts ---------------------------------------------------------------------------------

std::expected<std::string, UrlError> parse_host(std::string_view input, bool opaque) {
  const UrlError bad{"invalid host"};
  // Brackets mean IPv6 for either kind of host, and a '[' without a closing ']' gives the IPv6
  // error rather than the host error.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2)
      return std::unexpected(UrlError{"invalid IPv6 address"});
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Hosts of non-special schemes are opaque: they keep their case and percent-encode only controls
  // and bytes of 0x80 and above.
  if (opaque) {
    std::string out;
    for (char ch : input) {
      auto c = static_cast<unsigned char>(ch);
      if (is_forbidden_host_char(c)) return std::unexpected(bad);
      append_encoded(out, c, EncodeSet::C0Control);
    }
    return out;
  }
  // Special-scheme hosts are percent-decoded before the checks, so "ex%41mple.com" becomes
  // "example.com" after lowering.
  std::string domain = percent_decode(input);
  for (char& ch : domain) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return std::unexpected(UrlError{"international domain names are not supported"});
    if (is_forbidden_domain_char(c)) return std::unexpected(bad);
    ch = to_lower(ch);
  }
  if (domain.empty()) return std::unexpected(bad);
  // "xn--" labels are the ASCII form of international names: refused like the names.
  for (auto label : split_dots(domain))
    if (label.starts_with("xn--"))
      return std::unexpected(UrlError{"international domain names are not supported"});
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

// --- the parser ----------------------------------------------------------------------------

bool is_single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}
// Dot segments also count in percent-encoded form, ignoring case, so "%2E%2e" is a double dot.
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  auto lower = [](std::string_view v) {
    std::string out(v);
    for (char& c : out) c = to_lower(c);
    return out;
  };
  auto l = lower(s);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

enum class State : std::uint8_t {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

class Parser {
 public:
  // base_ is only read, and it must outlive run(); it is used to resolve relative input.
  Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  std::expected<Url, UrlError> run() {
    // p_ runs one past the last byte so that step() sees kEof once at the end. States that call
    // again(), or rewind, move p_ back, so the loop stops only when kEof is seen with p_ at the
    // end.
    for (p_ = 0;; ++p_) {
      int c = at(p_);
      if (auto err = step(c)) return std::unexpected(*err);
      if (c == kEof && p_ == in_.size()) break;
    }
    return std::move(url_);
  }

 private:
  int at(std::size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : kEof; }
  std::string_view remaining() const {
    // The bytes after the current one, used to look one character ahead.
    return p_ + 1 < in_.size() ? std::string_view(in_).substr(p_ + 1) : std::string_view();
  }
  bool special() const { return is_special_scheme(url_.scheme); }
  // Step back one byte so the next round sees the same character again.
  void again() { --p_; }

  // Does nothing on an empty path, so ".." cannot climb above the root.
  void shorten_path() {
    if (!url_.path.empty()) url_.path.pop_back();
  }

  std::optional<UrlError> step(int c) {
    switch (state_) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer_.push_back(to_lower(static_cast<char>(c)));
          state_ = State::Scheme;
        } else {
          state_ = State::NoScheme;
          again();
        }
        return {};

      case State::Scheme:
        // Scheme characters are lowercased as they are collected; any other byte except ':' means
        // the text had no scheme.
        if (c != kEof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer_.push_back(to_lower(static_cast<char>(c)));
        } else if (c == ':') {
          url_.scheme = std::move(buffer_);
          buffer_.clear();
          if (url_.scheme == "file") return UrlError{"file URLs are not supported"};
          // A special scheme equal to the base's may still be relative, as in "http:foo" against
          // an http base.
          if (special() && base_ && base_->scheme == url_.scheme) {
            state_ = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state_ = State::SpecialAuthoritySlashes;
          } else if (!remaining().empty() && remaining().front() == '/') {
            state_ = State::PathOrAuthority;
            // Consumes the '/' so that PathOrAuthority looks at the second character.
            ++p_;
          } else {
            url_.has_opaque_path = true;
            state_ = State::OpaquePath;
          }
        } else {
          buffer_.clear();
          state_ = State::NoScheme;
          // p_ wraps to the largest value, and the loop's ++p_ brings it back to 0, so NoScheme
          // reads the input from its first byte.
          p_ = static_cast<std::size_t>(-1);  // start over from the first character
        }
        return {};

      case State::NoScheme:
        // Without a base, or with a base that has an opaque path, only a "#fragment" can be
        // resolved.
        if (!base_ || (base_->has_opaque_path && c != '#')) return UrlError{"not an absolute URL"};
        if (base_->has_opaque_path && c == '#') {
          url_.scheme = base_->scheme;
          url_.has_opaque_path = true;
          url_.opaque_path = base_->opaque_path;
          url_.query = base_->query;
          url_.fragment = "";
          state_ = State::Fragment;
        } else if (base_->scheme != "file") {
          state_ = State::Relative;
          again();
        } else {
          return UrlError{"file URLs are not supported"};
        }
        return {};

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && !remaining().empty() && remaining().front() == '/') {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state_ = State::Relative;
          again();
        }
        return {};

      case State::PathOrAuthority:
        if (c == '/') {
          state_ = State::Authority;
        } else {
          state_ = State::Path;
          again();
        }
        return {};

      case State::Relative:
        // A leading slash keeps only the scheme at this point. "?" keeps the base's path, and "#"
        // keeps its path and query. Anything else drops the base's last path segment before
        // appending, so "b" against "/a/x" gives "/a/b".
        url_.scheme = base_->scheme;
        if (c == '/' || (special() && c == '\\')) {
          state_ = State::RelativeSlash;
        } else {
          url_.username = base_->username;
          url_.password = base_->password;
          url_.host = base_->host;
          url_.port = base_->port;
          url_.path = base_->path;
          url_.query = base_->query;
          if (c == '?') {
            url_.query = "";
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment = "";
            state_ = State::Fragment;
          } else if (c != kEof) {
            url_.query.reset();
            shorten_path();
            state_ = State::Path;
            again();
          }
        }
        return {};

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          // For special schemes, "//" or "/\\" starts a new authority; a single slash keeps the
          // base's user and host.
          state_ = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::Authority;
        } else {
          url_.username = base_->username;
          url_.password = base_->password;
          url_.host = base_->host;
          url_.port = base_->port;
          state_ = State::Path;
          again();
        }
        return {};

      case State::SpecialAuthoritySlashes:
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && !remaining().empty() && remaining().front() == '/')
          ++p_;
        else
          again();
        return {};

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::Authority;
          again();
        }
        return {};

      case State::Authority:
        if (c == '@') {
          // A second '@' shows that the earlier one belonged to the userinfo, so it is put back as
          // "%40" in front of this part.
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (char ch : buffer_) {
            // Only the first ':' splits the user from the password; later colons are encoded into
            // the password.
            if (ch == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            append_encoded(password_token_seen_ ? url_.password : url_.username,
                           static_cast<unsigned char>(ch), EncodeSet::Userinfo);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen_ && buffer_.empty()) return UrlError{"missing host"};
          // Rewinds to just before the collected host text, one extra to allow for the loop's
          // advance, so Host reads it again byte by byte. With "a@b/", p_ moves from '/' back to
          // '@'.
          p_ -= buffer_.size() + 1;
          buffer_.clear();
          state_ = State::Host;
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        return {};

      case State::Host:
        // A ':' inside "[...]" belongs to an IPv6 address and does not start the port.
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return UrlError{"missing host"};
          auto host = parse_host(buffer_, !special());
          if (!host) return host.error();
          url_.host = std::move(*host);
          buffer_.clear();
          state_ = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          again();
          if (special() && buffer_.empty()) return UrlError{"missing host"};
          if (buffer_.empty()) {
            url_.host = "";
          } else {
            auto host = parse_host(buffer_, !special());
            if (!host) return host.error();
            url_.host = std::move(*host);
          }
          buffer_.clear();
          state_ = State::PathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_.push_back(static_cast<char>(c));
        }
        return {};

      case State::Port:
        if (is_digit(c)) {
          buffer_.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer_) {
              // Checks after each digit, so even a long run of digits cannot overflow; "65536" is
              // refused.
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return UrlError{"invalid port"};
            }
            auto dflt = default_port(url_.scheme);
            if (dflt && *dflt == port)
              url_.port.reset();
            else
              url_.port = static_cast<std::uint16_t>(port);
            buffer_.clear();
          }
          state_ = State::PathStart;
          again();
        } else {
          return UrlError{"invalid port"};
        }
        return {};

      case State::PathStart:
        if (special()) {
          state_ = State::Path;
          // Special paths always start with a segment. A leading slash or backslash is consumed;
          // any other byte is read again as part of the first segment.
          if (c != '/' && c != '\\') again();
        } else if (c == '?') {
          url_.query = "";
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment = "";
          state_ = State::Fragment;
        } else if (c != kEof) {
          state_ = State::Path;
          if (c != '/') again();
        }
        return {};

      case State::Path: {
        bool slash = c == '/' || (special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // ".." removes the last segment. At the end of the path, with no slash after it, "." or
          // ".." leaves an empty segment so the path ends in '/': "/a/b/.." gives "/a/".
          if (is_double_dot(buffer_)) {
            shorten_path();
            if (!slash) url_.path.emplace_back();
          } else if (is_single_dot(buffer_)) {
            if (!slash) url_.path.emplace_back();
          } else {
            url_.path.push_back(buffer_);
          }
          buffer_.clear();
          if (c == '?') {
            url_.query = "";
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment = "";
            state_ = State::Fragment;
          }
        } else {
          // Path bytes are encoded as they arrive, and '%' is left as it is, so a literal "%2e"
          // reaches is_double_dot in its encoded form.
          append_encoded(buffer_, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        return {};
      }

      case State::OpaquePath:
        if (c == '?') {
          url_.query = "";
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment = "";
          state_ = State::Fragment;
        } else if (c != kEof) {
          // Opaque paths, as in "mailto:x", keep everything except controls and bytes of 0x80 and
          // above as written.
          append_encoded(url_.opaque_path, static_cast<unsigned char>(c), EncodeSet::C0Control);
        }
        return {};

      case State::Query:
        if (c == '#') {
          url_.fragment = "";
          state_ = State::Fragment;
        } else if (c != kEof) {
          // Special schemes also encode the single quote in the query.
          append_encoded(*url_.query, static_cast<unsigned char>(c),
                         special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
        }
        return {};

      case State::Fragment:
        if (c != kEof)
          append_encoded(*url_.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
        return {};
    }
    return {};
  }

  std::string in_;
  const Url* base_;
  Url url_;
  State state_ = State::SchemeStart;
  std::string buffer_;
  std::size_t p_ = 0;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

// Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
std::string preprocess(std::string_view input) {
  std::size_t start = 0;
  std::size_t end = input.size();
  while (start < end && static_cast<unsigned char>(input[start]) <= 0x20) ++start;
  while (end > start && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - start);
  for (std::size_t i = start; i < end; ++i)
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out.push_back(input[i]);
  return out;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const {
  return is_special_scheme(scheme);
}

// Each segment gets a leading '/', so ["a", ""] prints "/a/" and an empty path prints nothing.
std::string Url::pathname() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  for (const auto& segment : path) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::host_and_port() const {
  if (!host) return {};
  std::string out = *host;
  if (port) {
    // appended piecewise: g++ 12 at -O3 warns (-Wrestrict, a known false alarm) on ":" + string
    out += ':';
    out += std::to_string(*port);
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out.push_back('@');
    }
    out += host_and_port();
  } else if (!has_opaque_path && path.size() > 1 && path.front().empty()) {
    out += "/.";  // keeps "//x" in the path from reading as a host
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    // The origin of the URL it wraps, for http(s) only.
    auto inner = parse_url(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  // The port appears only when it differs from the scheme's default, because the parser drops
  // default ports.
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp")
    return scheme + "://" + host_and_port();
  return "null";
}

std::expected<Url, UrlError> parse_url(std::string_view input, const Url* base) {
  // The parser works on its own copy of the cleaned input; base is read only while run() lasts.
  return Parser(preprocess(input), base).run();
}

}  // namespace quorvel::util
