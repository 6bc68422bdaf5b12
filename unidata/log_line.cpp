#include "log_line.h"

void WriteLogLine(const std::string& line)
{
    std::string whole;
    whole.reserve(line.size() + 1);
    whole += line;
    whole += '\n';
    // One write of the whole line: std::cout synchronised with stdio (the default) hands it to
    // stdout in one locked fwrite, so lines of several threads never interleave, and concurrent
    // use of the synchronised stream is no data race. No lock of our own: the plug-in keeps no
    // state outside its device objects.
    std::cout.write(whole.data(), static_cast<std::streamsize>(whole.size()));
    std::cout.flush();
}
