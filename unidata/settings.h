// The settings step of a device: device mode, definition-file search, and the readings that fill
// the per-signal containers from an INI definition file or from "thresholdSetting".
//
// Plain functions over the containers, so that UniDataDevice only forwards its members and every
// rule can be tested without a host. Log lines go to standard output, one line each, flushed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <json/value.h>

// The same aliases as UniDataDevice.h: repeating an alias for the same type is allowed, and any
// drift between the two breaks the build of every file that includes both.
using ThresholdEntry = std::tuple<std::string, float, float, bool, int32_t>;
using ThresholdMap = std::map<std::string, ThresholdEntry>;

// Signal key -> (signal id, signal name).
using AiSignalMap = std::map<std::string, std::pair<std::string, std::string>>;
// Alarm signal key -> text before the first comma.
using AlarmSignalMap = std::map<std::string, std::string>;

// --- text conversions ---------------------------------------------------------------------------

// Reads a number the way atoi does (leading blanks, optional sign, leading decimal digits; 0 when
// there are none), but a value beyond int32 gives INT32_MAX or INT32_MIN instead of undefined
// behaviour.
int32_t TextToInt32(const std::string& text);

// Reads a number the way atof does (strtod's prefix rules: decimals, exponents, "inf", "nan",
// hexadecimal), narrowed to float. A finite value beyond float's range gives +-FLT_MAX; an
// infinity or NaN text stays infinity or NaN.
float TextToFloat(const std::string& text);

// The text before the first comma, or the whole text when it holds none.
std::string TextBeforeFirstComma(const std::string& text);

// (before, after) the first comma; a text without a comma is both signal id and signal name.
std::pair<std::string, std::string> SplitSignalIdAndName(const std::string& text);

// --- JSON access --------------------------------------------------------------------------------

// The member `key` of `object`, or null when it is missing or `object` is not an object.
const Json::Value& MemberOrNull(const Json::Value& object, const std::string& key);

// True when `object` holds `key` with a value other than null.
bool IsGiven(const Json::Value& object, const std::string& key);

// The JSON library's text of a value: a string's characters, a number's decimal text, "" for
// null. Arrays and objects raise Json::LogicError.
std::string JsonText(const Json::Value& value);

// --- device mode --------------------------------------------------------------------------------

// Sets `mode` from "appSetting"/"b_mode" and logs the mode line, when both are given
// ("appSetting" as an object). Otherwise leaves `mode` alone, logs nothing and returns false.
bool ReadDeviceMode(const Json::Value& config, uint32_t record_data_id, int32_t& mode);

// --- mode 1: definition file --------------------------------------------------------------------

// The eight candidate paths in search order: ./ini/ before ./ini/varevi/, id before type,
// ".yaml" before ".ini".
std::vector<std::string> DefinitionFileCandidates(uint32_t data_id, const std::string& type);

// The first candidate that exists, or "" when none does.
std::string FindDefinitionFile(uint32_t data_id, const std::string& type);

// Reads an INI definition file: section AI into `ai`, then section ALARM into `alarm`. Raises
// boost::property_tree::ini_parser_error for a file that cannot be read or parsed (a FIFO or a
// socket is "cannot open file" and is never opened, since it could hold the reader up), and
// boost::property_tree::ptree_bad_path for a missing section; AI entries read before a missing
// ALARM stay stored. An AI entry whose signal id is shorter than nine characters is skipped
// with a log line, since the alarm id is built by rewriting its fourth and ninth characters.
void ReadDefinitionFile(const std::string& path, AiSignalMap& ai, AlarmSignalMap& alarm);

// Logs "AI <data id>" and one line per entry of `ai`.
void LogDefinitionSummary(uint32_t data_id, const AiSignalMap& ai);

// Mode 1 as a whole: the search with its log lines, the reading of a chosen ".ini" file, and the
// summary for any chosen file.
void LoadDefinitionFile(uint32_t data_id, const std::string& type, AiSignalMap& ai,
                        AlarmSignalMap& alarm);

// --- modes 3 and 5: "thresholdSetting" ----------------------------------------------------------

// Mode 3: per-signal id texts and names, with a log line per signal. `levels` and `values` are
// the host's maps; looking a signal up adds it there with 0 when missing.
void ReadMobileSignals(const Json::Value& config, uint32_t data_id,
                       std::map<std::string, std::string>& ids,
                       std::map<std::string, std::string>& names,
                       std::map<std::string, int>& levels, std::map<std::string, float>& values);

// Stores map[name] = (id + suffix, threshold, recovery, false, level) when the member gives the
// three keys with non-empty texts; otherwise leaves the map unchanged. All three are checked for
// being given before the text of any is taken.
void ReadThresholdEntry(const Json::Value& member, const std::string& name, const std::string& id,
                        const std::string& threshold_key, const std::string& recovery_key,
                        const std::string& level_key, const std::string& suffix,
                        ThresholdMap& map);

// Mode 5: empties the four maps, then fills them from "thresholdSetting".
void ReadThresholdSettings(const Json::Value& config, ThresholdMap& up, ThresholdMap& up2,
                           ThresholdMap& low, ThresholdMap& low2);
