/*
 * Turns the text of a configuration file into a HostConfig, or throws a ConfigError that says
 * where and why it cannot be used. LoadConfig opens and reads the file and passes the text to
 * ParseConfig, which checks the nesting, lets jsoncpp build the tree, and then walks it from the
 * top-level keys down to the devices. The helpers receive the same text object along with the
 * tree, because messages find line and column by looking up a value's offset in that text. Faults
 * in what is read stop the parse at the first one, while unknown keys in a device entry, odd modes
 * and unused types are gathered as warnings. The line index is the one piece of shared state: it
 * is per thread and lives for one ParseConfig call.
 */
#include "app/config.h"
#include "app/safe_open.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>

namespace {

// The keys ParseConfig reads itself. A run option may bear the same name, which is why
// TopLevelKeys checks for duplicates before it adds one.
const std::vector<std::string> kConfigKeys = {"plugins", "period_ms", "threads", "devices",
                                              "types"};

// The configuration's own keys and those of the run options: "history" for "history.keep".
std::vector<std::string> TopLevelKeys()
{
    std::vector<std::string> keys = kConfigKeys;
    for (const FileKey& k : RunFileKeys()) {
        // For a key without a dot, find gives npos and substr then takes the whole key. Several
        // options of one section reduce to the same top key, so the next line adds it once.
        const std::string top = k.key.substr(0, k.key.find('.'));
        if (std::find(keys.begin(), keys.end(), top) == keys.end()) keys.push_back(top);
    }
    return keys;
}
// What devhost, the host's own set-up and the driver read from a device entry.
const std::vector<std::string> kDeviceKeys = {"type",       "data_id",          "ip",
                                              "port",       "appSetting",       "thresholdSetting",
                                              "signals",    "use_controller_db", "comm_loss_after"};
const std::vector<std::string> kAppSettingKeys = {"b_mode"};
const std::vector<std::string> kTypeKeys = {"signals"};

// JSON has no comments: a key that starts with "_comment" is one, anywhere devhost reads keys.
bool IsComment(const std::string& key)
{
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "_comment2" is a comment, "my_comment" is not.
    return key.rfind("_comment", 0) == 0;
}

std::string Quoted(const std::vector<std::string>& keys)
{
    std::string s;
    // The separator depends on whether anything has been written yet: the keys a and b give "a",
    // "b", and an empty list gives an empty text.
    for (const std::string& k : keys) s += (s.empty() ? "\"" : ", \"") + k + "\"";
    return s;
}

// A JSON value as compact text, for messages.
std::string Shown(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    std::string s = Json::writeString(b, v);
    // 37 bytes and three dots make 40 again, so a long value cannot swamp the message it is quoted
    // in.
    if (s.size() > 40) s = s.substr(0, 37) + "...";
    return s;
}

// What kind of JSON value v is, as a message says it.
std::string KindOf(const Json::Value& v)
{
    // Booleans and numbers are shown with their value because they are short; texts, lists and
    // objects are only named by kind.
    switch (v.type()) {
        case Json::nullValue: return "null";
        case Json::booleanValue: return v.asBool() ? "true" : "false";
        case Json::stringValue: return "text";
        case Json::arrayValue: return "a list";
        case Json::objectValue: return "an object";
        default: return "the number " + Shown(v);
    }
}

// Line and column of the first character of position offset in text.
// The starts of the lines of the text being parsed, found once: a configuration of 10,000
// devices with a warning each would otherwise be scanned from the top again for every warning.
// It lives as long as the parse (LineIndexScope) and serves only that very text.
struct LineIndex {
    // Compared by address, not by content: an equal copy of the text does not count as the indexed
    // one.
    const std::string* text = nullptr;
    // Ascending offsets; entry k is where line k + 1 begins. The text "ab\ncd" gives 0 and 3.
    std::vector<std::size_t> starts;
};
// Null outside a parse. Being per thread, it lets parses on different threads run without seeing
// each other's index.
thread_local const LineIndex* t_line_index = nullptr;

// Installs the index in its constructor and puts the former one back in its destructor, so scopes
// can nest and a ConfigError thrown in mid-parse leaves no pointer to a dead index. The text must
// outlive the scope and stay unchanged, since only its address and its line starts are kept.
class LineIndexScope {
public:
    explicit LineIndexScope(const std::string& text) : previous_(t_line_index)
    {
        index_.text = &text;
        index_.starts.push_back(0);
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') index_.starts.push_back(i + 1);
        t_line_index = &index_;
    }
    ~LineIndexScope() { t_line_index = previous_; }
    // A copy would not be the index the thread points to, yet its destructor would still reset the
    // pointer, so copying is ruled out.
    LineIndexScope(const LineIndexScope&) = delete;
    LineIndexScope& operator=(const LineIndexScope&) = delete;

private:
    LineIndex index_;
    const LineIndex* previous_;
};

std::string LineColumn(const std::string& text, std::size_t offset)
{
    // An offset past the end is taken as the end, so the scan below cannot run out of the text.
    offset = std::min(offset, text.size());
    std::size_t line = 1, column = 1;
    if (t_line_index != nullptr && t_line_index->text == &text) {
        const std::vector<std::size_t>& starts = t_line_index->starts;
        // The first line start beyond offset, so the line before it holds the offset; an offset
        // exactly on a line start belongs to that line. As the first start is 0, next is never
        // begin() and next - 1 can be read.
        const auto next = std::upper_bound(starts.begin(), starts.end(), offset);
        line = static_cast<std::size_t>(next - starts.begin());
        column = offset - *(next - 1) + 1;
    } else {
        for (std::size_t i = 0; i < offset; ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Where a value of the parsed document stands.
std::string PlaceOf(const std::string& text, const Json::Value& v)
{
    // jsoncpp's offsets are signed; a negative one would turn into a huge number in the cast, so
    // it is raised to 0 first.
    return LineColumn(text, static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, v.getOffsetStart())));
}

// The reader has a stack limit of its own, but it raises without saying where. Lists and
// objects nested deeper than any configuration needs are found here first, with their place.
// Texts and comments are skipped as the reader skips them.
void CheckNesting(const std::string& text, const std::string& origin)
{
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            // Brackets inside a text do not count. A backslash skips the character after it, so an
            // escaped quote does not end the text. The loop stops on the closing quote, and the
            // outer loop steps past it.
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            while (i < text.size() && text[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const std::size_t end = text.find("*/", i + 2);
            i = end == std::string::npos ? text.size() : end + 1;
        } else if (c == '[' || c == '{') {
            // 64 levels pass; the bracket that opens the 65th is the one the message points to.
            if (++depth > kMaxConfigDepth)
                throw ConfigError(origin + ": not valid JSON: " + LineColumn(text, i) +
                                  ": lists and objects nested deeper than " +
                                  std::to_string(kMaxConfigDepth) + " levels");
        } else if (c == ']' || c == '}') {
            // A closing bracket too many is not judged here; the reader reports it afterwards.
            --depth;
        }
    }
}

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

// A whole number member from min to max. The three ways it can be wrong are told apart:
// missing, of the wrong type, out of range.
uint32_t WholeNumber(const Json::Value& obj, const char* key, uint64_t min, uint64_t max,
                     const std::string& at)
{
    const std::string range = "a whole number from " + std::to_string(min) + " to " +
                              std::to_string(max);
    const std::string name = std::string("\"") + key + "\"";
    // Looking up an absent key in a const value gives null, so a missing key and one written as
    // null are both reported as missing.
    const Json::Value& v = obj[key];
    if (v.isNull())
        throw ConfigError(at + ": " + name + " is missing (" + range + ")");
    if (v.isString()) {
        const std::string s = v.asString();
        char* end = nullptr;
        errno = 0;
        const long long n = std::strtoll(s.c_str(), &end, 10);
        // The hint to drop the quotes is given only when the whole text is a number: something was
        // read, nothing is left over and it did not overflow. strtoll would skip leading blanks,
        // hence the separate test. "502" gets the hint, "502a" and " 502" get the general message.
        if (!s.empty() && *end == '\0' && errno == 0 && !std::isspace(static_cast<unsigned char>(s[0])))
            throw ConfigError(at + ": " + name + " has the wrong type: a number, not text; drop the "
                              "quotes (" + name + ": " + std::to_string(n) + ")");
        throw ConfigError(at + ": " + name + " has the wrong type: " + range + ", not text");
    }
    // Booleans are named here as well, so that true cannot pass as 1 whatever isNumeric makes of
    // them.
    if (!v.isNumeric() || v.isBool())
        throw ConfigError(at + ": " + name + " has the wrong type: " + range + ", not " + KindOf(v));
    // jsoncpp calls a number integral by its value, not its spelling: 1000.0 passes, 0.5 does not.
    // It also fails numbers too large for 64 bits, so the conversions below cannot throw for size.
    if (!v.isIntegral())
        throw ConfigError(at + ": " + name + " has the wrong type: " + range + ", not " + KindOf(v));
    // The negative case has to come first, since asUInt64 throws on a negative number. For -1 the
    // first test already decides and the others are not evaluated.
    if ((v.isInt64() && v.asInt64() < 0) || v.asUInt64() < min || v.asUInt64() > max)
        throw ConfigError(at + ": " + name + " is out of range: " + range + ", got " + Shown(v));
    // Loses nothing only while max fits 32 bits, which holds for the callers here; a larger max
    // would need a wider result.
    return static_cast<uint32_t>(v.asUInt64());
}

// For keys that do not stop the parse: those of a device entry and of its "appSetting". Unknown
// keys at the top level, in a run option section or in a type raise a ConfigError instead. The
// message suggests the nearest known key, or lists the known ones when none is near.
std::string UnknownKeyWarning(const std::string& at, const std::string& key,
                              const std::vector<std::string>& known)
{
    std::string w = at + ": unknown key \"" + key + "\"";
    if (const auto near = NearestKey(key, known))
        w += " (did you mean \"" + *near + "\"?)";
    else
        w += " (known: " + Quoted(known) + ")";
    return w + "; it is not used";
}

// The mode the driver makes of "b_mode": its text read as atoi does.
int ModeOf(const Json::Value& b_mode)
{
    // A value that is not text is first written out, so the number 3 and the text "3" both give 3.
    // atoi stops at the first character that does not fit: "3x" gives 3, while true is written as
    // "true" and gives 0.
    const std::string text = b_mode.isString() ? b_mode.asString() : Shown(b_mode);
    return std::atoi(text.c_str());
}

// Runs after ReadDevice has accepted the entry, and only adds to warnings. An "appSetting" that is
// absent or null ends it early, with nothing more to look at.
void WarnAboutDevice(const Json::Value& d, const std::string& text, const std::string& at,
                     std::vector<std::string>& warnings)
{
    for (const std::string& key : d.getMemberNames())
        if (!IsComment(key) && std::find(kDeviceKeys.begin(), kDeviceKeys.end(), key) == kDeviceKeys.end())
            warnings.push_back(UnknownKeyWarning(at + ", " + PlaceOf(text, d[key]), key, kDeviceKeys));
    const Json::Value& app = d["appSetting"];
    if (!app.isObject()) return;
    for (const std::string& key : app.getMemberNames())
        if (!IsComment(key) &&
            std::find(kAppSettingKeys.begin(), kAppSettingKeys.end(), key) == kAppSettingKeys.end())
            warnings.push_back(UnknownKeyWarning(at + ", " + PlaceOf(text, app[key]) +
                                                     ": \"appSetting\"",
                                                 key, kAppSettingKeys));
    const Json::Value& b_mode = app["b_mode"];
    if (b_mode.isNull()) return;
    const int mode = ModeOf(b_mode);
    // The mode after conversion is judged, not the text: "3x" passes as 3, while "mode3" becomes 0
    // and is warned about with both the value and the mode.
    if (mode != 1 && mode != 3 && mode != 5)
        warnings.push_back(at + ", " + PlaceOf(text, b_mode) + ": \"b_mode\" " + Shown(b_mode) +
                           " is mode " + std::to_string(mode) +
                           ": only 1, 3 and 5 mean something; in any other mode nothing is "
                           "loaded and nothing is checked after a poll");
}

// Builds the signal map of a device or a type. When a definition is refused, the error's index,
// key and alarm position are followed down the JSON tree, so that the message gives the line and
// column of the smallest part known to be at fault.
std::shared_ptr<const SignalMap> ReadSignals(const Json::Value& list, const std::string& text,
                                             const std::string& at)
{
    try {
        return std::make_shared<SignalMap>(SignalMap::FromJson(list));
    } catch (const SignalDefinitionError& e) {
        const Json::Value& s = list[e.index];
        // Starts from the member the error names, or from the whole signal when it names none or
        // the member is not there (a missing key has no place of its own).
        const Json::Value* where = s.isObject() && !e.key.empty() && s.isMember(e.key) ? &s[e.key] : &s;
        // A limit of the signal's "alarms": the limit, or its member at fault.
        if (e.alarm && where->isArray() && *e.alarm < where->size()) {
            where = &(*where)[*e.alarm];
            // Inside the limit, one step further when it is an object that has the member at
            // fault; otherwise the limit itself is the place.
            if (where->isObject() && !e.alarm_key.empty() && where->isMember(e.alarm_key))
                where = &(*where)[e.alarm_key];
        }
        throw ConfigError(at + ": signals[" + std::to_string(e.index) + "] (" +
                          PlaceOf(text, *where) + "): " + e.what());
    } catch (const std::invalid_argument& e) {
        throw ConfigError(at + ": \"signals\" (" + PlaceOf(text, list) + ") " + e.what());
    }
}

// Checks one entry of "devices" and fills all of a DeviceEntry except the fingerprint and the
// signals of its type, which ParseConfig adds. The type and data_id come first, so that later
// messages can name the device by its id.
DeviceEntry ReadDevice(const Json::Value& d, std::size_t index, const std::string& where,
                       const std::string& text)
{
    const std::string at = where + ": devices[" + std::to_string(index) + "]";
    if (!d.isObject()) throw ConfigError(at + " must be a JSON object");
    DeviceEntry e;
    e.config = d;

    const Json::Value& type = d["type"];
    if (type.isNull()) throw ConfigError(at + ": \"type\" is missing (the device type)");
    if (!type.isString() || type.asString().empty())
        throw ConfigError(at + ": \"type\" must be a non-empty text (the device type)");
    e.type = type.asString();

    e.data_id = WholeNumber(d, "data_id", 0, std::numeric_limits<uint32_t>::max(), at);
    // From here on messages use dev instead of at; before this line the id is not known yet.
    const std::string dev = at + " (data_id " + std::to_string(e.data_id) + ")";
    e.place = dev;

    const Json::Value& ip = d["ip"];
    const std::string wanted = "an IPv4 address text such as \"127.0.0.1\" or an IPv6 one such as \"::1\"";
    if (ip.isNull()) throw ConfigError(dev + ": \"ip\" is missing (" + wanted + ")");
    if (!ip.isString())
        throw ConfigError(dev + ": \"ip\" has the wrong type: " + wanted + ", not " + KindOf(ip));
    // The whole text, NUL included: a C string would stop there and take what is before it.
    const std::string address = ip.asString();
    for (std::size_t i = 0; i < address.size(); ++i) {
        const auto c = static_cast<unsigned char>(address[i]);
        if (c < 0x20 || c == 0x7f) {
            char code[8];
            std::snprintf(code, sizeof code, "U+%04X", c);
            throw ConfigError(dev + ", " + PlaceOf(text, ip) + ": \"ip\" holds a control character (" +
                              code + (c == 0 ? ", NUL" : "") + ") at character " +
                              std::to_string(i + 1) + "; it must be " + wanted);
        }
    }
    in_addr addr{};
    in6_addr addr6{};
    // Only the verdict is used; the text itself is kept, not the binary address. inet_pton
    // resolves no names, so "localhost" is refused.
    if (::inet_pton(AF_INET, address.c_str(), &addr) != 1 &&
        ::inet_pton(AF_INET6, address.c_str(), &addr6) != 1)
        throw ConfigError(dev + ": \"ip\" must be " + wanted + ", got " + Shown(ip));
    e.ip = address;

    e.port = static_cast<uint16_t>(WholeNumber(d, "port", 1, 65535, dev));

    // Null is let through like an absent key; the later readers of "appSetting" treat both as not
    // given.
    for (const char* key : {"appSetting", "thresholdSetting"})
        if (d.isMember(key) && !d[key].isNull() && !d[key].isObject())
            throw ConfigError(dev + ": \"" + key + "\" has the wrong type: a JSON object, not " +
                              KindOf(d[key]));
    // Decided by the key being there, not by its content, just as in ParseConfig: an entry with
    // its own "signals", even an empty list, does not get those of its type.
    if (d.isMember("signals")) e.signals = ReadSignals(d["signals"], text, dev);
    if (d.isMember("comm_loss_after"))
        e.comm_loss_after = WholeNumber(d, "comm_loss_after", 1, 1000000, dev);
    return e;
}

// FNV-1a, 64 bits: quick, and stable from one reading to the next.
uint64_t Fingerprint(const std::string& text, uint64_t h = 0xcbf29ce484222325ull)
{
    for (const char c : text) {
        // The cast keeps bytes from 0x80 up from being sign-extended, which would change the upper
        // bits of h and make the result depend on whether char is signed. h can also be an earlier
        // result, which continues that hash.
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

// The full value without the cut that Shown makes, since a fingerprint must cover all of it.
// jsoncpp keeps members sorted by key, so blanks, line breaks and the order of keys in the file do
// not change the result, but a changed "_comment" member does.
std::string Compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

// The value of a run option as written: its text, or for a number the characters of the file
// (so that 0.5 stays 0.5 and nothing is rounded on the way).
std::string AsWritten(const Json::Value& v, const std::string& text)
{
    if (v.isString()) return v.asString();
    const auto start = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, v.getOffsetStart()));
    const auto limit = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, v.getOffsetLimit()));
    // Offsets that do not mark a piece of this text are not used; the value is then written out by
    // jsoncpp instead.
    if (limit > start && limit <= text.size()) return text.substr(start, limit - start);
    return Shown(v);
}

// The run options of the file, each with its place; their values are judged by the option's
// own parsing when they are merged with the command line.
std::vector<FileSetting> ReadRunSettings(const Json::Value& root, const std::string& text,
                                         const std::string& origin)
{
    // Two passes: the first checks each section that is present for its type and unknown keys, the
    // second collects the values in the order of the option table. A mistyped key thus stops the
    // parse instead of leaving its option silently unset.
    std::vector<FileSetting> settings;
    // Every section's keys, for the unknown ones.
    std::map<std::string, std::vector<std::string>> section_keys;
    for (const FileKey& k : RunFileKeys()) {
        // "history.keep" is filed as keep under history. Keys without a dot have no section, and
        // ParseConfig has already checked their names.
        const std::size_t dot = k.key.find('.');
        if (dot != std::string::npos)
            section_keys[k.key.substr(0, dot)].push_back(k.key.substr(dot + 1));
    }
    for (const auto& section : section_keys) {
        if (!root.isMember(section.first)) continue;
        const Json::Value& obj = root[section.first];
        if (!obj.isObject())
            throw ConfigError(origin + ": " + PlaceOf(text, obj) + ": \"" + section.first +
                              "\" has the wrong type: an object such as {\"" +
                              section.second.front() + "\": ...}, not " + KindOf(obj));
        for (const std::string& key : obj.getMemberNames())
            if (!IsComment(key) && std::find(section.second.begin(), section.second.end(), key) ==
                                       section.second.end()) {
                const auto near = NearestKey(key, section.second);
                throw ConfigError(origin + ": " + PlaceOf(text, obj[key]) + ": unknown key \"" +
                                  key + "\" in \"" + section.first + "\" (" +
                                  (near ? "did you mean \"" + *near + "\"? " : std::string()) +
                                  "known: " + Quoted(section.second) + ")");
            }
    }
    for (const FileKey& k : RunFileKeys()) {
        const std::size_t dot = k.key.find('.');
        const Json::Value* v = &root;
        // Walks to the option's value, through its section if it has one. An option the file does
        // not give is skipped, so it yields no setting at all.
        if (dot != std::string::npos) {
            const std::string section = k.key.substr(0, dot);
            if (!root.isMember(section)) continue;
            v = &root[section];
            if (!v->isMember(k.key.substr(dot + 1))) continue;
            v = &(*v)[k.key.substr(dot + 1)];
        } else {
            if (!root.isMember(k.key)) continue;
            v = &root[k.key];
        }
        FileSetting f;
        f.key = k.key;
        f.place = origin + ": " + PlaceOf(text, *v);
        const std::string name = "\"" + k.key + "\"";
        // Builds the exception but leaves the throwing to the caller, so that each case below
        // reads as one test and one throw.
        auto wrong = [&](const std::string& wanted) {
            return ConfigError(f.place + ": " + name + " has the wrong type: " + wanted +
                               " (as " + k.option + " takes), not " + KindOf(*v));
        };
        switch (k.form) {
            // This continue belongs to the for loop, not the switch: the option is passed over
            // without a setting.
            case FileValueForm::None: continue;
            case FileValueForm::Text:
                if (!v->isString()) throw wrong("text");
                f.values.push_back(v->asString());
                break;
            case FileValueForm::Number:
                if (!v->isNumeric() || v->isBool()) throw wrong("a number");
                f.values.push_back(AsWritten(*v, text));
                break;
            case FileValueForm::ReadByConfig:
                // Judged above by the configuration's own rules, which take 1000.0 as 1000.
                f.values.push_back(std::to_string(v->asUInt64()));
                break;
            case FileValueForm::Flag:
            case FileValueForm::NegatedFlag:
                if (!v->isBool()) throw wrong("true or false");
                // One empty value stands for the option being given. A Flag gets it for true, a
                // NegatedFlag for false; in the opposite case the setting is still added, but with
                // no values.
                if (v->asBool() == (k.form == FileValueForm::Flag)) f.values.emplace_back();
                break;
            case FileValueForm::TextList:
                if (!v->isArray()) throw wrong("a list of texts");
                // Each item becomes a value of its own, in the order of the file, and a wrong one
                // is reported with its own place and index. An empty list gives a setting without
                // values.
                for (Json::ArrayIndex i = 0; i < v->size(); ++i) {
                    if (!(*v)[i].isString())
                        throw ConfigError(origin + ": " + PlaceOf(text, (*v)[i]) + ": " + name +
                                          "[" + std::to_string(i) +
                                          "] has the wrong type: text, not " + KindOf((*v)[i]));
                    f.values.push_back((*v)[i].asString());
                }
                break;
        }
        settings.push_back(std::move(f));
    }
    return settings;
}

}  // namespace

std::string AddressText(const std::string& ip)
{
    return ip.find(':') == std::string::npos ? ip : "[" + ip + "]";
}

std::optional<int> GivenMode(const DeviceEntry& d)
{
    const Json::Value& app = d.config["appSetting"];
    // Uses the same conversion as the warning about "b_mode", so the mode reported and the mode
    // returned cannot differ.
    if (!app.isObject() || app["b_mode"].isNull()) return std::nullopt;
    return ModeOf(app["b_mode"]);
}

std::optional<std::string> NearestKey(const std::string& key, const std::vector<std::string>& known)
{
    // Levenshtein distance, case ignored; near enough: at most a third of the key's length.
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    const std::string a = lower(key);
    std::optional<std::string> best;
    std::size_t best_distance = std::numeric_limits<std::size_t>::max();
    // Keeps a single row of the distance table. row[j] is the cost of turning the part of a read
    // so far into the first j characters of b; it starts as j insertions for an empty part.
    for (const std::string& candidate : known) {
        const std::string b = lower(candidate);
        std::vector<std::size_t> row(b.size() + 1);
        for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
        for (std::size_t i = 1; i <= a.size(); ++i) {
            std::size_t diagonal = row[0];
            row[0] = i;
            for (std::size_t j = 1; j <= b.size(); ++j) {
                const std::size_t up = row[j];
                // The cheapest of dropping a character of a, adding one of b, or matching the two.
                // diagonal holds the previous row's value at j - 1, which row[j - 1] no longer has
                // because it was just overwritten.
                row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                                   diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
                diagonal = up;
            }
        }
        // Strictly smaller, so among equally near keys the first in the list wins.
        if (row[b.size()] < best_distance) {
            best_distance = row[b.size()];
            best = candidate;
        }
    }
    // The limit comes from the known key's length, and is at least 1. "thread" is 1 away from
    // "threads", whose limit is 7 / 3 = 2, so it is suggested; "prot" is 2 away from "port", whose
    // limit is 1, so it is not. An empty list of known keys gives nothing.
    if (!best || best_distance > std::max<std::size_t>(1, best->size() / 3)) return std::nullopt;
    return best;
}

HostConfig ParseConfig(const std::string& text, const std::string& origin)
{
    // Stands before everything that can report a place, and lasts until the function returns or
    // throws.
    const LineIndexScope lines(text);
    CheckNesting(text, origin);
    Json::CharReaderBuilder builder;
    // Comments written with slashes are accepted and dropped; keeping them would serve nothing
    // here.
    builder["collectComments"] = false;
    builder["allowComments"] = true;
    // Without this a key given twice would quietly keep just one of its values.
    builder["rejectDupKeys"] = true;
    builder["failIfExtra"] = true;
    builder["allowTrailingCommas"] = false;
    // Set above the limit of CheckNesting, so that its message, which has a place, comes before
    // the reader's own. The reader throws when its limit is passed, which is why parse stands in a
    // try block.
    builder["stackLimit"] = kMaxConfigDepth + 16;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const std::exception& e) {
        throw ConfigError(origin + ": not valid JSON: " + e.what());
    }
    if (!parsed) throw ConfigError(origin + ": not valid JSON: " + FirstJsonError(errors));
    // Must come before the lookups by key below, which jsoncpp allows only on an object or null.
    if (!root.isObject()) throw ConfigError(origin + ": the configuration must be a JSON object");

    const std::vector<std::string> top_level_keys = TopLevelKeys();
    for (const std::string& key : root.getMemberNames())
        if (!IsComment(key) &&
            std::find(top_level_keys.begin(), top_level_keys.end(), key) == top_level_keys.end()) {
            const auto near = NearestKey(key, top_level_keys);
            throw ConfigError(origin + ": unknown top-level key \"" + key + "\" (" +
                              (near ? "did you mean \"" + *near + "\"? " : std::string()) +
                              "known: " + Quoted(top_level_keys) + ")");
        }

    HostConfig cfg;
    // root is not const, so looking up an absent key adds it as null; absent and null are
    // therefore the same here. The check for unknown keys has already run by then.
    const Json::Value& plugins = root["plugins"];
    if (plugins.isNull()) throw ConfigError(origin + ": \"plugins\" is missing (a non-empty list of plug-in files)");
    if (!plugins.isArray() || plugins.empty())
        throw ConfigError(origin + ": \"plugins\" must be a non-empty list of plug-in files");
    for (Json::ArrayIndex i = 0; i < plugins.size(); ++i) {
        if (!plugins[i].isString() || plugins[i].asString().empty())
            throw ConfigError(origin + ": plugins[" + std::to_string(i) +
                              "] must be a non-empty file name");
        cfg.plugins.push_back(plugins[i].asString());
    }

    // Asked with isMember, so an absent key leaves the option unset, while one written as null is
    // refused.
    if (root.isMember("period_ms")) cfg.period_ms = WholeNumber(root, "period_ms", 0, 86400000, origin);
    if (root.isMember("threads")) cfg.threads = WholeNumber(root, "threads", 1, 256, origin);
    // Comes after the two lines above on purpose: they have checked the range of "period_ms" and
    // "threads", which ReadRunSettings relies on when it takes a number without a check of its
    // own.
    cfg.run_settings = ReadRunSettings(root, text, origin);

    // Signals for every device of a type, unless a device gives its own.
    std::map<std::string, std::shared_ptr<const SignalMap>> type_signals;
    const Json::Value& types = root["types"];
    if (!types.isNull()) {
        if (!types.isObject())
            throw ConfigError(origin + ": \"types\" has the wrong type: an object keyed by device "
                                       "type, not " + KindOf(types));
        for (const std::string& name : types.getMemberNames()) {
            if (IsComment(name)) continue;
            const std::string at = origin + ": types[\"" + name + "\"]";
            const Json::Value& t = types[name];
            if (!t.isObject())
                throw ConfigError(at + " has the wrong type: an object such as {\"signals\": "
                                       "[...]}, not " + KindOf(t));
            for (const std::string& key : t.getMemberNames())
                if (!IsComment(key) && std::find(kTypeKeys.begin(), kTypeKeys.end(), key) == kTypeKeys.end())
                    throw ConfigError(at + " (" + PlaceOf(text, t[key]) + "): unknown key \"" +
                                      key + "\" (known: " + Quoted(kTypeKeys) + ")");
            // Read once per type; the devices that take it share the one map. A type without
            // "signals" gets no entry, and so no warning below if no device uses it.
            if (t.isMember("signals")) type_signals[name] = ReadSignals(t["signals"], text, at);
        }
    }

    const Json::Value& devices = root["devices"];
    if (devices.isNull()) throw ConfigError(origin + ": \"devices\" is missing (a non-empty list of device objects)");
    if (!devices.isArray() || devices.empty())
        throw ConfigError(origin + ": \"devices\" must be a non-empty list of device objects");
    std::set<uint32_t> ids;
    for (Json::ArrayIndex i = 0; i < devices.size(); ++i) {
        DeviceEntry e = ReadDevice(devices[i], i, origin, text);
        // insert reports false when the id is already in the set, so the second device with an id
        // is the one named.
        if (!ids.insert(e.data_id).second)
            throw ConfigError(origin + ": devices[" + std::to_string(i) + "]: duplicate data_id " +
                              std::to_string(e.data_id) + " (every device needs its own data id)");
        e.fingerprint = Fingerprint(Compact(devices[i]));
        if (!devices[i].isMember("signals")) {
            const auto t = type_signals.find(e.type);
            if (t != type_signals.end()) {
                e.signals = t->second;
                // Carries on from the hash of the device's own object, so a change to the type's
                // signals changes the fingerprint of each device that takes them. The line feed
                // keeps the two texts apart: compact JSON never holds a raw one.
                e.fingerprint = Fingerprint(Compact(types[e.type]["signals"]),
                                            Fingerprint("\n", e.fingerprint));
            }
        }
        // Has to come before the move below, which empties e.place.
        WarnAboutDevice(devices[i], text, e.place, cfg.warnings);
        cfg.devices.push_back(std::move(e));
    }
    for (const auto& t : type_signals) {
        // Compared by type name alone: a device that brings its own "signals" still counts as one
        // of its type.
        const bool used = std::any_of(cfg.devices.begin(), cfg.devices.end(),
                                      [&](const DeviceEntry& d) { return d.type == t.first; });
        if (!used)
            cfg.warnings.push_back(origin + ": types[\"" + t.first +
                                   "\"]: no device of this type is configured");
    }
    return cfg;
}

HostConfig LoadConfig(const std::string& path)
{
    // Its kind is checked on the descriptor opened, without waiting: a FIFO is refused, never
    // read.
    OpenResult opened = OpenForReading(path);
    // No file means it was refused or could not be opened; refusal then says why.
    if (!opened.file)
        throw ConfigError(path + ": cannot read the configuration file: " + opened.refusal);
    std::string text;
    try {
        text = ReadWholeFile(std::move(opened.file), path);
    } catch (const std::runtime_error&) {
        // A failure while reading becomes a ConfigError too, so a caller can handle a bad and an
        // unreadable file in the same way.
        throw ConfigError(path + ": cannot read the configuration file");
    }
    return ParseConfig(text, path);
}
