// The driver's diagnostic lines on standard output. Devices complete rounds and apply settings
// on several host threads at once, so each line is put together first and then goes out whole:
// one write of the complete line, newline included, then a flush.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

// Writes `line` and a newline to standard output as one piece and flushes it. Lines of the
// driver's threads never interleave while std::cout is synchronised with stdio, as it is unless
// the host calls std::ios::sync_with_stdio(false) or gives std::cout another buffer; then the
// stream is the host's to guard, like its own writes to it.
void WriteLogLine(const std::string& line);

// Joins the parts as std::cout would format them (its locale, default float format) and writes
// the result as one line.
template <typename... Parts>
void LogLine(const Parts&... parts)
{
    std::ostringstream text;
    text.imbue(std::cout.getloc());
    (text << ... << parts);
    WriteLogLine(text.str());
}
