#pragma once
// UTF-8 well-formedness as Unicode defines it: no overlong forms, no
// surrogates, nothing above U+10FFFF. Text that leaves the process as JSON
// must pass this, so readers check it where the bytes come in.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantorelle {

// Length of the well-formed sequence starting at text[pos], or 0 when the
// bytes there are not one (a stray continuation byte, a cut-off or overlong
// sequence, a surrogate, a code point above U+10FFFF).
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// The text without leading and trailing white space (Unicode's White_Space:
// so that text pasted in by hand with any kind of blank around it reads as
// typed); none when it is not well-formed.
std::optional<std::string> trim_unicode_space(std::string_view text);

}  // namespace vantorelle
