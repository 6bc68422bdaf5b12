// The driver's diagnostic lines on standard output. Devices complete rounds and apply settings
// on several host threads at once, so each line is put together first and then goes out whole:
// one write of the complete line, newline included, then a flush.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

// Writes `line` and a newline to standard output as one piece and flushes it. Lines of the
// driver's threads never interleave; the host's own writes to std::cout are the host's affair.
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
