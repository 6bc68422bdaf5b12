/*
 * Anchors the user's relative paths to a start directory, which the caller has to read with
 * StartDirectory before it changes directory and then pass on.
 */
#include "app/start_paths.h"

#include <unistd.h>

#include <climits>

#include "plugin_host/plugin_dir.h"

std::string StartDirectory()
{
    std::vector<char> buf(PATH_MAX);
    if (getcwd(buf.data(), buf.size()) == nullptr) return ".";
    return buf.data();
}

std::string FromStartDirectory(const std::string& start, const std::string& path)
{
    if (path.empty() || path[0] == '/') return path;
    return start + "/" + path;
}

std::vector<std::string> PluginFiles(const std::vector<std::string>& names,
                                     const std::string& start)
{
    std::vector<std::string> files;
    // A slash decides: "foo" is looked up as a name, "./foo" becomes start/./foo.
    for (const std::string& n : names)
        files.push_back(n.find('/') == std::string::npos ? ResolvePluginName(n)
                                                         : FromStartDirectory(start, n));
    return files;
}
