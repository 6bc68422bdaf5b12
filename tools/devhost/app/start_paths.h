// Paths as the user gave them: on the command line and in the configuration they are taken from
// the directory devhost was started in, and keep that meaning after it changes to --workdir.
#pragma once

#include <string>
#include <vector>

// The directory devhost was started in ("." when it cannot be read).
std::string StartDirectory();

// path itself when it is empty or absolute, else start/path.
std::string FromStartDirectory(const std::string& start, const std::string& path);

// The files of the plug-ins a configuration names: a bare name as ResolvePluginName finds it,
// any other path from the start directory.
std::vector<std::string> PluginFiles(const std::vector<std::string>& names,
                                     const std::string& start);
