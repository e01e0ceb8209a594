// Strict UTF-8 decoding of one character. Formula texts come from Python strings and are valid
// UTF-8, but nothing here trusts that: a malformed sequence is reported, never read past.
#pragma once

#include <cstddef>
#include <string_view>

namespace calvora {

struct Utf8Char {
    char32_t code_point;  // U+FFFD when !valid
    std::size_t length;   // bytes consumed; 1 for a malformed sequence
    bool valid;
};

// Decodes the character that starts at byte `pos` (< text.size()). Rejects overlong forms,
// surrogates, code points above U+10FFFF and truncated sequences.
inline Utf8Char decode_utf8(std::string_view text, std::size_t pos) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    constexpr Utf8Char kMalformed{U'\uFFFD', 1, false};
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length;
    char32_t cp;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
        return kMalformed;
    }
    if (text.size() - pos < length) return kMalformed;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80) return kMalformed;
        cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kMalformed;
    return {cp, length, true};
}

}  // namespace calvora
