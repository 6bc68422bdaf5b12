#include "settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "log_line.h"

namespace {

// A signal id is rewritten at its fourth and ninth characters when its alarm id is built.
constexpr std::size_t kMinSignalIdLength = 9;

bool EndsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

int32_t TextToInt32(const std::string& text)
{
    // strtoll has atoi's prefix rules and saturates instead of overflowing; long long holds
    // every int32 with room to spare, so one clamp afterwards covers all out-of-range texts.
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

float TextToFloat(const std::string& text)
{
    errno = 0;
    const double v = std::strtod(text.c_str(), nullptr);
    if (std::isnan(v)) return static_cast<float>(v);
    if (std::isinf(v)) {
        // strtod reports a finite text beyond double's range as an infinity with ERANGE; only
        // a text that spells an infinity stays one.
        if (errno == ERANGE) return v > 0 ? FLT_MAX : -FLT_MAX;
        return static_cast<float>(v);
    }
    if (v > FLT_MAX) return FLT_MAX;
    if (v < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(v);
}

std::string TextBeforeFirstComma(const std::string& text)
{
    return text.substr(0, text.find(','));
}

std::pair<std::string, std::string> SplitSignalIdAndName(const std::string& text)
{
    const std::string::size_type comma = text.find(',');
    if (comma == std::string::npos) return {text, text};
    return {text.substr(0, comma), text.substr(comma + 1)};
}

const Json::Value& MemberOrNull(const Json::Value& object, const std::string& key)
{
    if (!object.isObject()) return Json::Value::nullSingleton();
    return object[key];
}

bool IsGiven(const Json::Value& object, const std::string& key)
{
    return !MemberOrNull(object, key).isNull();
}

std::string JsonText(const Json::Value& value)
{
    return value.asString();
}

bool ReadDeviceMode(const Json::Value& config, uint32_t record_data_id, int32_t& mode)
{
    const Json::Value& app = MemberOrNull(config, "appSetting");
    if (!app.isObject() || !IsGiven(app, "b_mode")) return false;
    mode = TextToInt32(JsonText(app["b_mode"]));
    LogLine("InitSetting ", record_data_id, " b_mode_:", mode);
    return true;
}

std::vector<std::string> DefinitionFileCandidates(uint32_t data_id, const std::string& type)
{
    const std::string id = std::to_string(data_id);
    std::vector<std::string> paths;
    for (const char* dir : {"./ini/", "./ini/varevi/"})
        for (const std::string& stem : {id, type})
            for (const char* ext : {".yaml", ".ini"}) paths.push_back(dir + stem + ext);
    return paths;
}

std::string FindDefinitionFile(uint32_t data_id, const std::string& type)
{
    for (const std::string& path : DefinitionFileCandidates(data_id, type))
        if (access(path.c_str(), F_OK) == 0) return path;
    return std::string();
}

void ReadDefinitionFile(const std::string& path, AiSignalMap& ai, AlarmSignalMap& alarm)
{
    // A FIFO is not opened: the open would wait for a writer, and the settings step with it.
    // A socket cannot be opened at all. Everything else goes to the reader, which has its own
    // word for what it cannot use: a directory is its "read error", an empty file (or
    // /dev/null) a missing section.
    // stat64: on a 32-bit controller plain stat fails (EOVERFLOW) for a file whose inode number
    // or size needs 64 bits; such a file is left to the reader too.
    struct stat64 st;
    if (stat64(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        throw boost::property_tree::ini_parser_error("cannot open file", path, 0);
    boost::property_tree::ptree tree;
    boost::property_tree::read_ini(path, tree);
    for (const auto& entry : tree.get_child("AI")) {
        std::pair<std::string, std::string> id_and_name = SplitSignalIdAndName(entry.second.data());
        if (id_and_name.first.size() < kMinSignalIdLength) {
            LogLine("skip AI ", entry.first, ": signal id shorter than 9 characters");
            continue;
        }
        ai[entry.first] = std::move(id_and_name);
    }
    for (const auto& entry : tree.get_child("ALARM"))
        alarm[entry.first] = TextBeforeFirstComma(entry.second.data());
}

void LogDefinitionSummary(uint32_t data_id, const AiSignalMap& ai)
{
    LogLine("AI ", data_id);
    for (const auto& entry : ai)
        LogLine("first:", entry.first, " second:", entry.second.first, " name:",
                entry.second.second);
}

void LoadDefinitionFile(uint32_t data_id, const std::string& type, AiSignalMap& ai,
                        AlarmSignalMap& alarm)
{
    const std::string path = FindDefinitionFile(data_id, type);
    if (path.empty())
        LogLine("data_id:", data_id, " model:", type, " b ini not found");
    LogLine("parse ini/yaml filename:", path);
    if (path.empty()) return;
    // A ".yaml" file is preferred by the search but has no content format yet: it is named and
    // summarised, and nothing is read from it.
    if (EndsWith(path, ".ini")) ReadDefinitionFile(path, ai, alarm);
    LogDefinitionSummary(data_id, ai);
}

void ReadMobileSignals(const Json::Value& config, uint32_t data_id,
                       std::map<std::string, std::string>& ids,
                       std::map<std::string, std::string>& names,
                       std::map<std::string, int>& levels, std::map<std::string, float>& values)
{
    LogLine("here 1");
    // Anything but an object holds no signals, as in mode 5.
    const Json::Value& settings = MemberOrNull(config, "thresholdSetting");
    if (!settings.isObject()) return;
    LogLine("here 2");
    for (auto it = settings.begin(); it != settings.end(); ++it) {
        const std::string member_name = it.name();
        LogLine("here ", member_name);
        const Json::Value& member = *it;
        if (!member.isObject()) continue;
        if (IsGiven(member, "SignalName")) names[member_name] = JsonText(member["SignalName"]);
        std::string id_text;
        for (const char* key : {"NMAlarmID", "ID", "SignalNumber"}) {
            if (IsGiven(member, key))
                id_text += JsonText(member[key]);
            else
                LogLine(data_id, " ", key, " is missing");
            id_text += ";";
        }
        LogLine("mobile:", member_name, ":", id_text, " level:", levels[member_name],
                " value:", values[member_name]);
        ids[member_name] = id_text;
    }
}

void ReadThresholdEntry(const Json::Value& member, const std::string& name, const std::string& id,
                        const std::string& threshold_key, const std::string& recovery_key,
                        const std::string& level_key, const std::string& suffix,
                        ThresholdMap& map)
{
    const std::string* keys[3] = {&threshold_key, &recovery_key, &level_key};
    // All three keys must be given before any is converted: a missing key means no entry, and
    // the text of a key that cannot have one (an array, an object) is then never asked for.
    for (const std::string* key : keys)
        if (!IsGiven(member, *key)) return;
    std::string texts[3];
    for (int i = 0; i < 3; ++i) {
        texts[i] = JsonText(member[*keys[i]]);
        if (texts[i].empty()) return;
    }
    map[name] = ThresholdEntry(id + suffix, TextToFloat(texts[0]), TextToFloat(texts[1]), false,
                               TextToInt32(texts[2]));
}

void ReadThresholdSettings(const Json::Value& config, ThresholdMap& up, ThresholdMap& up2,
                           ThresholdMap& low, ThresholdMap& low2)
{
    up.clear();
    up2.clear();
    low.clear();
    low2.clear();
    const Json::Value& settings = MemberOrNull(config, "thresholdSetting");
    if (!settings.isObject()) return;
    for (const Json::Value& member : settings) {
        if (!member.isObject() || !IsGiven(member, "ID")) continue;
        const std::string id = JsonText(member["ID"]);
        if (id.empty() || !IsGiven(member, "SignalName")) continue;
        const std::string name = JsonText(member["SignalName"]);
        if (name.empty()) continue;
        ReadThresholdEntry(member, name, id, "UpValue", "UpReconverValue", "UpAlarmLevel", "001",
                           up);
        ReadThresholdEntry(member, name, id, "Up2Value", "Up2ReconverValue", "Up2AlarmLevel",
                           "002", up2);
        ReadThresholdEntry(member, name, id, "LowValue", "LowReconverValue", "LowAlarmLevel",
                           "003", low);
        ReadThresholdEntry(member, name, id, "Low2Value", "Low2ReconverValue", "Low2AlarmLevel",
                           "004", low2);
    }
}
