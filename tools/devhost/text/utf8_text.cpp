/*
 * Walks text one UTF-8 sequence at a time. WithValidUtf8 first looks for a bad byte and builds a
 * new string only from there on, with Utf8SequenceAt deciding at each position.
 */
#include "text/utf8_text.h"

namespace {

bool Continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

}  // namespace

std::size_t Utf8SequenceAt(const std::string& text, std::size_t i)
{
    // i must be below text.size(); beyond the end this subtraction would wrap around.
    const std::size_t left = text.size() - i;
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char c = at(0);
    if (c < 0x80) return 1;
    // The second byte's range depends on the first: overlong forms, surrogates and code
    // points above U+10FFFF are not well formed.
    unsigned char low = 0x80, high = 0xBF;
    std::size_t length = 0;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // The length is checked first, so a sequence cut off at the end of text is refused before its
    // second byte is read.
    if (left < length || at(1) < low || at(1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (!Continuation(at(k))) return 0;
    return length;
}

std::string WithValidUtf8(const std::string& text, const std::string& replacement)
{
    std::size_t i = 0;
    // Most text is well formed: nothing is copied then.
    while (i < text.size()) {
        const std::size_t n = Utf8SequenceAt(text, i);
        if (n == 0) break;
        i += n;
    }
    if (i == text.size()) return text;
    std::string out = text.substr(0, i);
    while (i < text.size()) {
        const std::size_t n = Utf8SequenceAt(text, i);
        if (n == 0) {
            out += replacement;
            // Moves on by a single byte, so a good character right after a bad one survives: E2 82
            // 41 gives two replacements and then "A".
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}
