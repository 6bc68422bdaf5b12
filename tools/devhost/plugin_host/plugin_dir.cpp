/*
 * Finds the plug-in folder relative to the running executable and turns a bare plug-in name into a
 * file path there when such a file exists.
 */
#include "plugin_host/plugin_dir.h"

#include <filesystem>
#include <system_error>

#include "mirelo_install_dirs.h"

std::string PluginDirectory()
{
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return {};
    // The two parent_path() calls strip the file name, then its folder: /opt/x/bin/devhost gives
    // /opt/x.
    return (exe.parent_path().parent_path() / MIRELO_PLUGIN_DIR).lexically_normal().string();
}

std::string ResolvePluginName(const std::string& name)
{
    if (name.empty() || name.find('/') != std::string::npos) return name;
    const std::string dir = PluginDirectory();
    if (dir.empty()) return name;
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    std::error_code ec;
    return std::filesystem::is_regular_file(candidate, ec) ? candidate.string() : name;
}
