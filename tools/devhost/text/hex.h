// Lowercase hex text of raw bytes.
#pragma once

#include <cstddef>
#include <string>

// Writes two digits per byte, high half first: the byte 0x0a gives "0a", and len 0 gives an empty
// string.
inline std::string HexText(const unsigned char* bytes, std::size_t len)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * len);
    for (std::size_t i = 0; i < len; ++i) {
        s.push_back(kDigits[bytes[i] >> 4]);
        s.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return s;
}
