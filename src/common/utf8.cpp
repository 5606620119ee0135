/*
 * Validates UTF-8 one sequence at a time: utf8_sequence_length checks the lead byte and its
 * continuation bytes. is_valid_utf8 and trim_unicode_space both walk the text with it. Trimming
 * also decodes each sequence to test it for white space.
 */
#include "common/utf8.hpp"

namespace vantorelle {

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Requires pos < text.size(); byte() reads without a bounds check.
  const std::size_t left = text.size() - pos;
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return 1;

  // Allowed range of the second byte and the total length, per lead byte.
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t len = 0;
  // C0 and C1 could only encode code points below U+0080 (overlong), so two-byte leads start at
  // C2. Bytes 80–BF and F5–FF fall to the final else.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 == 0xE0) {
    // After E0, a second byte below A0 would encode below U+0800. After F0, one below 90 would
    // encode below U+10000.
    len = 3, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    len = 3;
  } else if (b0 == 0xED) {
    len = 3, hi = 0x9F;  // excludes the UTF-16 surrogates
  } else if (b0 == 0xF0) {
    len = 4, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    len = 4;
  } else if (b0 == 0xF4) {
    len = 4, hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (left < len) return 0;
  const unsigned char b1 = byte(pos + 1);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return len;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t n = utf8_sequence_length(text, pos);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

namespace {

// The code point of one well-formed sequence.
char32_t code_point(std::string_view seq) {
  const auto b0 = static_cast<unsigned char>(seq[0]);
  if (seq.size() == 1) return b0;
  // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
  char32_t cp = b0 & (0x7F >> seq.size());
  for (std::size_t k = 1; k < seq.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(seq[k]) & 0x3F);
  return cp;
}

// Unicode's White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::optional<std::string> trim_unicode_space(std::string_view text) {
  std::size_t first = std::string_view::npos;
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) return std::nullopt;
    if (!is_unicode_space(code_point(text.substr(i, len)))) {
      if (first == std::string_view::npos) first = i;
      end = i + len;
    }
    i += len;
  }
  // first stays npos for empty or all-space text. Interior spaces are kept because end only moves
  // past non-space sequences.
  if (first == std::string_view::npos) return std::string();
  return std::string(text.substr(first, end - first));
}

}  // namespace vantorelle
