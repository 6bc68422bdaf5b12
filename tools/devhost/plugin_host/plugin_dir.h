// Where devhost finds a plug-in that its configuration names by a bare file name: in the plug-in
// folder of the tree devhost itself runs from (installed: PREFIX/lib/krv/plugins beside
// PREFIX/bin/devhost; in a build tree the same folder holds links to the plug-ins just built),
// and only then through the loader's own search.
#pragma once

#include <string>

// <folder of this executable>/../lib/krv/plugins, or empty when /proc/self/exe cannot be read.
std::string PluginDirectory();

// A name without '/' becomes the file of that name in PluginDirectory() when there is one;
// anything else is returned as it is.
std::string ResolvePluginName(const std::string& name);
