#include "sensors/compound_text.hpp"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "util/text.hpp"

namespace quorvel::sensors {
namespace {

constexpr char kEsc = 0x1b;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How bytes of one designated set become a string iconv can read.
struct Charset {
  enum class Form : std::uint8_t {
    Ascii,    // as is
    Single,   // one byte, high bit set (ISO 8859 right halves)
    Double,   // two bytes, high bit set (EUC forms of the 94x94 sets)
    Kana,     // JIS X 0201 katakana: SS2 + byte with high bit set, in EUC-JP
    Unknown,  // each byte becomes U+FFFD
  };
  Form form = Form::Ascii;
  const char* iconv_name = nullptr;
};

Charset ninety_six(char f) {
  switch (f) {
    case 'A':
      return {Charset::Form::Single, "ISO-8859-1"};
    case 'B':
      return {Charset::Form::Single, "ISO-8859-2"};
    case 'C':
      return {Charset::Form::Single, "ISO-8859-3"};
    case 'D':
      return {Charset::Form::Single, "ISO-8859-4"};
    case 'F':
      return {Charset::Form::Single, "ISO-8859-7"};
    case 'G':
      return {Charset::Form::Single, "ISO-8859-6"};
    case 'H':
      return {Charset::Form::Single, "ISO-8859-8"};
    case 'L':
      return {Charset::Form::Single, "ISO-8859-5"};
    case 'M':
      return {Charset::Form::Single, "ISO-8859-9"};
    case 'T':
      return {Charset::Form::Single, "TIS-620"};
    case 'V':
      return {Charset::Form::Single, "ISO-8859-10"};
    case 'Y':
      return {Charset::Form::Single, "ISO-8859-13"};
    case '_':
      return {Charset::Form::Single, "ISO-8859-14"};
    case 'b':
      return {Charset::Form::Single, "ISO-8859-15"};
    case 'f':
      return {Charset::Form::Single, "ISO-8859-16"};
    default:
      return {Charset::Form::Unknown, nullptr};
  }
}

Charset ninety_four(char f) {
  switch (f) {
    case 'B':
    case 'J':
      return {Charset::Form::Ascii, nullptr};  // ASCII, JIS-Roman (close enough)
    case 'I':
      return {Charset::Form::Kana, "EUC-JP"};
    default:
      return {Charset::Form::Unknown, nullptr};
  }
}

Charset ninety_four_squared(char f) {
  switch (f) {
    case 'A':
      return {Charset::Form::Double, "EUC-CN"};
    case 'B':
      return {Charset::Form::Double, "EUC-JP"};
    case 'C':
      return {Charset::Form::Double, "EUC-KR"};
    default:
      return {Charset::Form::Unknown, nullptr};
  }
}

std::optional<const char*> extended_charset(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "big5-0") return "BIG5";
  if (lower == "gbk-0") return "GBK";
  if (lower == "gb18030-0") return "GB18030";
  if (lower == "iso10646-1") return "UTF-16BE";
  static const char* const kLatin[] = {
      nullptr,      "ISO-8859-1",  "ISO-8859-2",  "ISO-8859-3",  "ISO-8859-4",  "ISO-8859-5",
      "ISO-8859-6", "ISO-8859-7",  "ISO-8859-8",  "ISO-8859-9",  "ISO-8859-10", "ISO-8859-11",
      nullptr,      "ISO-8859-13", "ISO-8859-14", "ISO-8859-15", "ISO-8859-16"};
  if (lower.starts_with("iso8859-")) {
    int n = std::atoi(lower.c_str() + 8);
    if (n >= 1 && n <= 16 && kLatin[n]) return kLatin[n];
  }
  return std::nullopt;
}

struct IconvClose {
  void operator()(iconv_t cd) const { iconv_close(cd); }
};

// Bytes in `from` to UTF-8; U+FFFD where they do not convert.
void convert(const char* from, std::string_view in, std::string& out) {
  if (in.empty()) return;
  iconv_t raw = iconv_open("UTF-8", from);
  if (raw == reinterpret_cast<iconv_t>(-1)) {
    out += kReplacement;
    return;
  }
  std::unique_ptr<void, IconvClose> cd(raw);
  std::string src(in);
  char* inp = src.data();
  std::size_t inleft = src.size();
  while (inleft > 0) {
    char buf[1024];
    char* outp = buf;
    std::size_t outleft = sizeof buf;
    std::size_t r = iconv(cd.get(), &inp, &inleft, &outp, &outleft);
    out.append(buf, static_cast<std::size_t>(outp - buf));
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
      out += kReplacement;  // a byte that does not convert (or a cut sequence): skip it
      ++inp;
      --inleft;
      iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
    }
  }
}

// The bytes of a UTF-8 segment, with U+FFFD for each byte that is not part of a valid
// sequence: the segment comes from another client and is not checked by the X server.
std::string valid_utf8(std::string_view bytes) {
  if (util::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    const auto piece = bytes.substr(i, util::decode_scalar(bytes, i, cp));
    if (util::is_valid_utf8(piece)) {
      out += piece;
      i += piece.size();
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

class Decoder {
 public:
  std::string run(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b == static_cast<unsigned char>(kEsc)) {
        i = escape(s, i);
        continue;
      }
      if (b == 0x9b) {  // CSI (direction marks): skip to its final byte
        ++i;
        while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) ++i;
        ++i;
        continue;
      }
      if (b < 0x21 || b == 0x7f || (b >= 0x80 && b < 0xa0)) {  // space and controls pass
        add(Charset{}, b < 0x80 ? std::string(1, static_cast<char>(b))
                                : std::string{'\xc2', static_cast<char>(b)});
        ++i;
        continue;
      }
      const Charset& set = b < 0x80 ? gl_ : gr_;
      std::size_t len = set.form == Charset::Form::Double ? 2 : 1;
      if (i + len > s.size()) break;
      std::string piece;
      for (std::size_t k = 0; k < len; ++k) piece += static_cast<char>(s[i + k] | 0x80);
      if (set.form == Charset::Form::Kana) piece.insert(piece.begin(), '\x8e');
      if (set.form == Charset::Form::Ascii) piece = std::string(1, static_cast<char>(b & 0x7f));
      add(set, piece);
      i += len;
    }
    flush();
    return std::move(out_);
  }

 private:
  // Handles the escape sequence at `i`; answers where decoding goes on.
  std::size_t escape(std::string_view s, std::size_t i) {
    auto at = [&](std::size_t k) { return i + k < s.size() ? s[i + k] : '\0'; };
    if (at(1) == '(') {
      gl_ = ninety_four(at(2));
      return i + 3;
    }
    if (at(1) == ')') {
      gr_ = ninety_four(at(2));
      return i + 3;
    }
    if (at(1) == '-') {
      gr_ = ninety_six(at(2));
      return i + 3;
    }
    if (at(1) == '$' && at(2) == '(') {
      gl_ = ninety_four_squared(at(3));
      return i + 4;
    }
    if (at(1) == '$' && at(2) == ')') {
      gr_ = ninety_four_squared(at(3));
      return i + 4;
    }
    if (at(1) == '%' && at(2) == 'G') {  // UTF-8 up to ESC % @
      std::size_t end = s.find("\x1b%@", i + 3);
      std::string_view utf8 = s.substr(i + 3, end == std::string_view::npos ? end : end - i - 3);
      add(Charset{}, valid_utf8(utf8));
      return end == std::string_view::npos ? s.size() : end + 3;
    }
    if (at(1) == '%' && at(2) == '/' && at(3) >= '0' && at(3) <= '4') {
      // extended segment: two length bytes, then "name STX bytes"
      std::size_t len = (static_cast<unsigned char>(at(4)) & 0x7f) * 128 +
                        (static_cast<unsigned char>(at(5)) & 0x7f);
      std::string_view seg = s.substr(std::min(s.size(), i + 6), len);
      std::size_t stx = seg.find('\x02');
      if (stx != std::string_view::npos) {
        auto name = extended_charset(seg.substr(0, stx));
        add(name ? Charset{Charset::Form::Single, *name} : Charset{Charset::Form::Unknown, nullptr},
            seg.substr(stx + 1));
      }
      return i + 6 + seg.size();
    }
    return i + 1;  // an escape we do not know: drop the ESC
  }

  void add(const Charset& set, std::string_view bytes) {
    if (set.form == Charset::Form::Unknown) {
      flush();
      for (std::size_t k = 0; k < bytes.size(); ++k) out_ += kReplacement;
      return;
    }
    if (set.iconv_name != run_name_) flush();
    run_name_ = set.iconv_name;
    run_ += bytes;
  }

  void flush() {
    if (run_name_)
      convert(run_name_, run_, out_);
    else
      out_ += run_;
    run_.clear();
    run_name_ = nullptr;
  }

  // Compound text starts with ASCII on the left and Latin-1's right half on the right.
  Charset gl_{Charset::Form::Ascii, nullptr};
  Charset gr_{Charset::Form::Single, "ISO-8859-1"};
  const char* run_name_ = nullptr;
  std::string run_;
  std::string out_;
};

}  // namespace

std::string compound_text_to_utf8(std::string_view bytes) {
  return Decoder().run(bytes);
}

}  // namespace quorvel::sensors
