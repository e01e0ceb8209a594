// String literals in formula error texts: the text between double quotes, with backslash escapes
// for quotes, backslashes, the common controls, and \u{hex} for characters that do not print
// or that combine with the one before.
#pragma once

#include <string>
#include <string_view>

namespace calvora {

// True for combining marks and for characters that do not print on their own (controls,
// formats, private use, unassigned, and every separator but the ASCII space).
bool needs_unicode_escape(char32_t code_point) noexcept;

// Appends `text` to `out` as a double-quoted literal. A malformed UTF-8 byte is written as
// U+FFFD, so the output is always valid UTF-8.
void append_string_literal(std::string& out, std::string_view text);

}  // namespace calvora
