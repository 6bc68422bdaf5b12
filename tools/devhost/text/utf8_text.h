// Keeping output UTF-8: texts from outside (query names, command payloads, the plug-in's own
// lines and exception texts, names from definition files) may hold bytes that are no UTF-8,
// and a JSON line must not.
#pragma once

#include <cstddef>
#include <string>

// The length of the well-formed UTF-8 sequence at text[i], 0 when none starts there.
std::size_t Utf8SequenceAt(const std::string& text, std::size_t i);

// text with every byte that is not part of a well-formed UTF-8 sequence replaced by
// `replacement`, one per bad byte; text itself when all of it is well formed.
std::string WithValidUtf8(const std::string& text, const std::string& replacement);

// For a line of JSON: a bad byte can only stand inside a JSON text, where the six characters
// \ufffd (the replacement character) keep the line valid.
inline std::string JsonLineWithValidUtf8(const std::string& line)
{
    return WithValidUtf8(line, "\\ufffd");
}
