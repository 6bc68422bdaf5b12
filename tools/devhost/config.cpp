/*
 * Turns the text of a JSON configuration into a HostConfig, or throws a ConfigError for the first
 * thing that is wrong. LoadConfig reads the file and hands its text to ParseConfig, which checks
 * the top level and passes each element of the devices list to ReadDevice. Messages begin with the
 * file name or origin and add the place inside it, so what() can be shown to a user as it is. No
 * state is kept between calls, and a HostConfig is returned only once the whole text has passed.
 */
#include "config.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <sstream>

#include <json/reader.h>

namespace {

// The unknown-key message in ParseConfig spells out the same names, so a new key has to be added
// in both places.
const std::set<std::string> kTopLevelKeys = {"plugins", "period_ms", "threads", "devices"};

// jsoncpp reports "* Line L, Column C\n  message\n" per error; the first one is what a user
// needs, on one line.
std::string FirstJsonError(const std::string& formatted)
{
    std::istringstream in(formatted);
    std::string where, what;
    std::getline(in, where);
    std::getline(in, what);
    if (where.rfind("* ", 0) == 0) where.erase(0, 2);
    const std::size_t start = what.find_first_not_of(' ');
    what = start == std::string::npos ? std::string() : what.substr(start);
    for (char& c : where) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return what.empty() ? where : where + ": " + what;
}

std::optional<uint32_t> UnsignedMember(const Json::Value& v, uint64_t min, uint64_t max)
{
    // A missing member arrives here as a null value, which is not integral, so it is refused like
    // a wrong type. A number such as 5.0 has no fraction and passes.
    if (!v.isIntegral()) return std::nullopt;
    // Negative numbers must be turned away first, because asUInt64 throws jsoncpp's own exception
    // for them instead of giving nullopt.
    if (v.isInt64() && v.asInt64() < 0) return std::nullopt;
    const uint64_t n = v.asUInt64();
    if (n < min || n > max) return std::nullopt;
    // The cast loses nothing as long as max fits 32 bits, which holds for the callers here; the
    // largest passes 4294967295.
    return static_cast<uint32_t>(n);
}

DeviceEntry ReadDevice(const Json::Value& d, std::size_t index, const std::string& where)
{
    const std::string at = where + ": devices[" + std::to_string(index) + "]";
    if (!d.isObject()) throw ConfigError(at + " must be a JSON object");
    DeviceEntry e;
    e.config = d;

    const Json::Value& type = d["type"];
    if (!type.isString() || type.asString().empty())
        throw ConfigError(at + ": \"type\" must be a non-empty text (the device type)");
    e.type = type.asString();

    const auto id = UnsignedMember(d["data_id"], 0, std::numeric_limits<uint32_t>::max());
    if (!id) throw ConfigError(at + ": \"data_id\" must be a whole number from 0 to 4294967295");
    e.data_id = *id;
    // Once the id is known, later messages carry it too, as in "devices[2] (data_id 7)", so the
    // user need not count list entries.
    const std::string dev = at + " (data_id " + std::to_string(e.data_id) + ")";

    const Json::Value& ip = d["ip"];
    in_addr addr{};
    // inet_pton takes only the full dotted form, so a host name or a short form such as "127.1" is
    // refused. The parsed address is dropped and the text is what gets stored.
    if (!ip.isString() || ::inet_pton(AF_INET, ip.asCString(), &addr) != 1)
        throw ConfigError(dev + ": \"ip\" must be an IPv4 address text such as \"127.0.0.1\"");
    e.ip = ip.asString();

    const auto port = UnsignedMember(d["port"], 1, 65535);
    if (!port) throw ConfigError(dev + ": \"port\" must be a whole number from 1 to 65535");
    e.port = static_cast<uint16_t>(*port);

    for (const char* key : {"appSetting", "thresholdSetting"})
        if (d.isMember(key) && !d[key].isNull() && !d[key].isObject())
            throw ConfigError(dev + ": \"" + key + "\" must be a JSON object");
    return e;
}

}  // namespace

HostConfig ParseConfig(const std::string& text, const std::string& origin)
{
    Json::CharReaderBuilder builder;
    // Comments in the file are accepted but not kept in the parsed values.
    builder["collectComments"] = false;
    builder["allowComments"] = true;
    // Without this the later of two equal keys would silently win.
    builder["rejectDupKeys"] = true;
    // Text after the closing brace is an error instead of being ignored.
    builder["failIfExtra"] = true;
    builder["allowTrailingCommas"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors))
        throw ConfigError(origin + ": not valid JSON: " + FirstJsonError(errors));
    if (!root.isObject()) throw ConfigError(origin + ": the configuration must be a JSON object");

    // A misspelt optional key such as "period" would otherwise go unnoticed and leave its setting
    // unset. This has to precede the lookups below, since root["..."] on a non-const value adds a
    // missing key as null.
    for (const std::string& key : root.getMemberNames())
        if (!kTopLevelKeys.count(key))
            throw ConfigError(origin + ": unknown top-level key \"" + key +
                              "\" (known: \"plugins\", \"period_ms\", \"threads\", \"devices\")");

    HostConfig cfg;
    const Json::Value& plugins = root["plugins"];
    if (!plugins.isArray() || plugins.empty())
        throw ConfigError(origin + ": \"plugins\" must be a non-empty list of plug-in files");
    for (Json::ArrayIndex i = 0; i < plugins.size(); ++i) {
        if (!plugins[i].isString() || plugins[i].asString().empty())
            throw ConfigError(origin + ": plugins[" + std::to_string(i) +
                              "] must be a non-empty file name");
        cfg.plugins.push_back(plugins[i].asString());
    }

    // An absent key leaves the optional empty, so the caller can tell "not given" from 0. A key
    // that is present but null is an error.
    if (root.isMember("period_ms")) {
        cfg.period_ms = UnsignedMember(root["period_ms"], 0, 86400000);
        if (!cfg.period_ms)
            throw ConfigError(origin + ": \"period_ms\" must be a whole number from 0 to 86400000");
    }
    if (root.isMember("threads")) {
        cfg.threads = UnsignedMember(root["threads"], 1, 256);
        if (!cfg.threads)
            throw ConfigError(origin + ": \"threads\" must be a whole number from 1 to 256");
    }

    const Json::Value& devices = root["devices"];
    if (!devices.isArray() || devices.empty())
        throw ConfigError(origin + ": \"devices\" must be a non-empty list of device objects");
    std::set<uint32_t> ids;
    for (Json::ArrayIndex i = 0; i < devices.size(); ++i) {
        DeviceEntry e = ReadDevice(devices[i], i, origin);
        // insert reports false for an id already seen: with data_id 7 at indexes 0 and 2, the
        // message names devices[2].
        if (!ids.insert(e.data_id).second)
            throw ConfigError(origin + ": devices[" + std::to_string(i) + "]: duplicate data_id " +
                              std::to_string(e.data_id) + " (every device needs its own data id)");
        cfg.devices.push_back(std::move(e));
    }
    return cfg;
}

HostConfig LoadConfig(const std::string& path)
{
    // stat supplies a precise reason through errno. It also lets a directory or a pipe be refused
    // before opening, as opening a pipe could block.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw ConfigError(path + ": cannot read the configuration file: " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        throw ConfigError(path + ": cannot read the configuration file: not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigError(path + ": cannot read the configuration file");
    std::ostringstream text;
    // An empty file gives an empty string here, which ParseConfig then refuses as invalid JSON.
    text << in.rdbuf();
    if (in.bad()) throw ConfigError(path + ": cannot read the configuration file");
    return ParseConfig(text.str(), path);
}
