// devhost's history as a run leaves it: restore rows marked and counted apart, a file of an older
// devhost brought up to date and dumped in every form, a stored record of another data id not
// restored, a write-protected file refused, every group synced before its records are reported
// stored, and nothing reported stored lost to kill -9.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <map>
#include <regex>

#include "devhost_harness.h"
#include "fieldsim.h"

using namespace devhost_test;

namespace {

// 1001 is 0x3e9, so as a little-endian 32-bit data id it becomes the bytes e9 03 00 00. Some
// checks below spell the id out as "1001" or as those hex digits, so a new value here means
// changing them too.
constexpr uint32_t kId = 1001;

// The table and index as devhost wrote them before records were compressed.
constexpr const char* kOldSchema =
    "CREATE TABLE IF NOT EXISTS history ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " device INTEGER NOT NULL,"
    " data_type INTEGER NOT NULL,"
    " saved_at TEXT NOT NULL,"
    " record BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS history_by_device ON history (device, id);";

// A 1319-byte record: data id, registers 182..835, a valid stamp (2025-06-01 10:00:ss).
std::vector<unsigned char> Record(uint32_t data_id, const std::vector<uint16_t>& registers,
                                  int second)
{
    // The record is built byte by byte, low byte first, so the result does not depend on the
    // host's byte order. The size comes to 4 + 654 * 2 + 4 + 2 + 1 = 1319 only when the caller
    // passes exactly 654 registers; nothing here checks that.
    std::vector<unsigned char> r;
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<unsigned char>(data_id >> (8 * i)));
    for (uint16_t v : registers) {
        r.push_back(static_cast<unsigned char>(v & 0xff));
        r.push_back(static_cast<unsigned char>(v >> 8));
    }
    // The day is one integer, year * 10000 + month * 100 + day, stored in binary over four bytes
    // rather than as digits.
    const uint32_t ymd = 20250601;
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<unsigned char>(ymd >> (8 * i)));
    // The time of day is kept as minutes since midnight, 600 here, which gives the bytes 58 02.
    // The seconds follow in a byte of their own.
    const uint16_t minute = 10 * 60;
    r.push_back(static_cast<unsigned char>(minute & 0xff));
    r.push_back(static_cast<unsigned char>(minute >> 8));
    r.push_back(static_cast<unsigned char>(second));
    return r;
}

// A history file as the older devhost left it: its schema, raw records.
void WriteOldHistory(const std::string& path,
                     const std::vector<std::pair<uint32_t, std::vector<unsigned char>>>& rows)
{
    // An ASSERT_ macro needs a function that returns void, and a failure leaves only this helper:
    // the calling test carries on with whatever file is there.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The journal mode is recorded in the database file itself, so devhost later opens a file that
    // is already in WAL mode.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, kOldSchema, nullptr, nullptr, nullptr), SQLITE_OK);
    int n = 0;
    for (const auto& [device, bytes] : rows) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO history (device, data_type, saved_at, record)"
                           " VALUES (?1, 5156, ?2, ?3)",
                           -1, &s, nullptr);
        // The row number becomes the last digit of the seconds, so rows are one second apart in
        // the order given, starting at 10:00:00. This holds for up to ten rows; an eleventh would
        // give the malformed "10:00:010".
        const std::string at = "2025-06-01T10:00:0" + std::to_string(n++) + ".000";
        sqlite3_bind_int64(s, 1, device);
        // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the statement does not
        // depend on how long the local string lives.
        sqlite3_bind_text(s, 2, at.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(s, 3, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
}

// Joins the first column of each result row with "|", so a whole column can be compared as one
// string. The file is opened read-only to keep the check from changing what it checks. A failed
// open or a bad statement gives an empty string, just as a query without rows does, and std::stoi
// on that throws.
std::string SqlText(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
            while (sqlite3_step(s) == SQLITE_ROW) {
                // SQLite returns a null pointer for an SQL NULL, which is taken as empty text;
                // building a std::string from the null pointer would be undefined.
                const unsigned char* t = sqlite3_column_text(s, 0);
                out += (out.empty() ? "" : "|") + std::string(t ? reinterpret_cast<const char*>(t) : "");
            }
        }
        sqlite3_finalize(s);
    }
    // A handle is normally allocated even when opening fails, so the close stands outside the
    // branch. Closing a null handle does nothing.
    sqlite3_close(db);
    return out;
}

// Parses one JSON value per line. Empty text gives an empty vector, while a line that does not
// parse, a blank one included, throws and so fails the test that called.
std::vector<Json::Value> JsonLines(const std::string& text)
{
    std::vector<Json::Value> out;
    std::istringstream in(text);
    std::string line;
    Json::CharReaderBuilder b;
    const std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    while (std::getline(in, line)) {
        Json::Value v;
        std::string err;
        if (!reader->parse(line.data(), line.data() + line.size(), &v, &err))
            throw std::runtime_error("not JSON: " + line);
        out.push_back(v);
    }
    return out;
}

// Returns the 654 registers in address order, so element 0 is register 182. A register missing
// from the JSON reads as 0 instead of failing, which is why the number of members has to be
// checked separately where it matters.
std::vector<uint16_t> RegistersOf(const Json::Value& record)
{
    std::vector<uint16_t> v;
    for (int a = 182; a <= 835; ++a)
        v.push_back(static_cast<uint16_t>(record["registers"][std::to_string(a)].asUInt()));
    return v;
}

// googletest builds a new fixture for each test, so each one starts with its own directory and no
// history. The directory must stay the first member, because the paths after it are initialised
// from it.
class DevhostHistory : public ::testing::Test {
protected:
    TempDir dir;
    std::string config = dir / "config.json";
    std::string history = dir / "history.db";
    std::string events = dir / "events.jsonl";

    // Rewrites the configuration for the given port on each call but keeps the same history and
    // events paths, so a second call in a test continues on the history of the first. The callers
    // pass --rounds to bound the run.
    Outcome Run(int port, const std::vector<std::string>& extra)
    {
        WriteFile(config, ConfigText({Device(kId, port)}));
        std::vector<std::string> args = {"--config", config, "--history",   history,
                                         "--events", events, "--period-ms", "20"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunDevhost(args, dir.path());
    }

    // Needs only the history file, not a configuration or a device. With no extra arguments the
    // output is the text form.
    Outcome Dump(const std::vector<std::string>& extra)
    {
        std::vector<std::string> args = {"dump", "--history", history};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunDevhost(args, dir.path());
    }
};

// The steps build on each other: the old file is dumped untouched, then one run upgrades it and
// adds a restore row and two polls, and the dumps after that all read the same six rows.
TEST_F(DevhostHistory, AnOlderFileIsBroughtUpToDateAndDumpsInEveryForm)
{
    // The three sets differ, so a mix-up of rows shows. The last one is the newest record and
    // therefore the one the run restores.
    const std::vector<uint16_t> old_regs[3] = {std::vector<uint16_t>(654, 7),
                                               FieldSim::DefaultRegisters(40),
                                               FieldSim::DefaultRegisters(41)};
    WriteOldHistory(history, {{kId, Record(kId, old_regs[0], 0)},
                              {kId, Record(kId, old_regs[1], 1)},
                              {kId, Record(kId, old_regs[2], 2)}});

    // Read before anything changed it.
    const Outcome before = Dump({"--json"});
    ASSERT_EQ(before.exit_code, 0) << before.err;
    const auto old_lines = JsonLines(before.out);
    ASSERT_EQ(old_lines.size(), 4u);
    EXPECT_EQ(old_lines[0]["devices"][0]["records"].asInt(), 3);
    EXPECT_EQ(old_lines[3]["origin"].asString(), "unknown");
    EXPECT_EQ(RegistersOf(old_lines[2]), old_regs[1]);

    FieldSim sim;
    const Outcome run = Run(sim.port(), {"--rounds", "2"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("brought up to date"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("(2 polled record(s) stored and 1 restore)"), std::string::npos)
        << run.err;
    EXPECT_EQ(EventsOf(ReadEvents(events), "cache_restored", kId).size(), 1u);
    // The upgrade leaves the old rows in form 0, as they were written; only the new rows use form
    // 2, the small difference. The restore row comes before the polls because it is stored when
    // the run starts from the cached record.
    EXPECT_EQ(SqlText(history, "SELECT origin || ':' || form FROM history ORDER BY id"),
              "unknown:0|unknown:0|unknown:0|restore:2|poll:2|poll:2");
    // A restore row is the restored record with a new stamp: a few bytes.
    EXPECT_LT(std::stoi(SqlText(history, "SELECT length(record) FROM history WHERE id = 4")), 60);

    // JSON: the listing, then one object per record.
    const Outcome json = Dump({"--json"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    const auto lines = JsonLines(json.out);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0]["devices"].size(), 1u);
    EXPECT_EQ(lines[0]["devices"][0]["device"].asUInt(), kId);
    EXPECT_EQ(lines[0]["devices"][0]["records"].asInt(), 6);
    const char* origins[] = {"unknown", "unknown", "unknown", "restore", "poll", "poll"};
    // Expected registers by row id: row 4 repeats row 3 because a restore changes only the stamp,
    // and rows 5 and 6 are the simulator's answers to its first and second poll.
    const std::vector<uint16_t> regs[] = {old_regs[0], old_regs[1], old_regs[2], old_regs[2],
                                          FieldSim::DefaultRegisters(1),
                                          FieldSim::DefaultRegisters(2)};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        // The listing takes index 0 and the ids start at 1, so for i = 3 both the line index and
        // the id are 4, the restore row.
        const Json::Value& r = lines[i + 1];
        EXPECT_EQ(r["id"].asInt(), i + 1);
        EXPECT_EQ(r["device"].asUInt(), kId);
        EXPECT_EQ(r["data_type"].asInt(), 5156);
        EXPECT_EQ(r["origin"].asString(), origins[i]);
        EXPECT_EQ(r["data_id"].asUInt(), kId);
        // Checked beside the values because RegistersOf would turn a missing register into 0.
        EXPECT_EQ(r["registers"].size(), 654u);
        EXPECT_EQ(RegistersOf(r), regs[i]);
        // The new rows are stamped from the clock, so only the shape of the stamp can be checked
        // for them all; row 1 is compared exactly below.
        EXPECT_TRUE(std::regex_match(r["stamp"].asString(),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
    }
    // The stamp is decoded from the record's own bytes (minute 600, second 0), while saved_at is
    // the text of the row's column, hence the milliseconds in only one of them.
    EXPECT_EQ(lines[1]["stamp"].asString(), "2025-06-01T10:00:00");
    EXPECT_EQ(lines[1]["saved_at"].asString(), "2025-06-01T10:00:00.000");

    // Text: the listing, then the decoded records with their origin.
    const Outcome text = Dump({});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    // A search with rfind from position 0 can match only at the very start, so a result of 0 means
    // that the output begins with this text.
    EXPECT_EQ(text.out.rfind("devices: 1001 (6 records)\nrecord 1: device 1001, data type 5156, "
                             "saved 2025-06-01T10:00:00.000, origin unknown, 1319 bytes\n",
                             0),
              0u)
        << text.out.substr(0, 300);
    EXPECT_NE(text.out.find("record 4: device 1001, data type 5156, saved "), std::string::npos);
    EXPECT_NE(text.out.find(", origin restore, 1319 bytes\n"), std::string::npos);
    EXPECT_NE(text.out.find("  register 835: "), std::string::npos);

    // CSV: one table, a header and a row per record; the listing on standard error.
    const Outcome csv = Dump({"--csv"});
    ASSERT_EQ(csv.exit_code, 0) << csv.err;
    std::istringstream rows(csv.out);
    std::string line;
    std::vector<std::vector<std::string>> table;
    while (std::getline(rows, line)) {
        std::vector<std::string> cells;
        std::istringstream in(line);
        std::string cell;
        while (std::getline(in, cell, ',')) cells.push_back(cell);
        // std::getline yields no cell after a final comma: "a,b," would give two cells instead of
        // three. The empty one is added by hand so that the column counts below hold.
        if (!line.empty() && line.back() == ',') cells.push_back("");
        table.push_back(cells);
    }
    ASSERT_EQ(table.size(), 7u);
    // Eight columns describe the record and one per register follows, 662 in all, so column 8 is
    // register 182. Row 0 is the header, which makes table[5] the record with id 5, the first
    // poll.
    EXPECT_EQ(table[0].size(), 8u + 654u);
    EXPECT_EQ(table[0][0], "id");
    EXPECT_EQ(table[0][8], "182");
    EXPECT_EQ(table[5][4], "poll");
    EXPECT_EQ(table[5][6], "1001");
    EXPECT_EQ(table[5][8], std::to_string(FieldSim::DefaultRegisters(1)[0]));
    EXPECT_EQ(table[5].size(), 8u + 654u);
    EXPECT_NE(csv.err.find("devices: 1001 (6 records)"), std::string::npos) << csv.err;

    // Selections: the newest two; what was saved since the old rows; one device (no listing).
    const auto last = JsonLines(Dump({"--json", "--last", "2"}).out);
    ASSERT_EQ(last.size(), 3u);
    EXPECT_EQ(last[1]["id"].asInt(), 5);
    EXPECT_EQ(last[2]["id"].asInt(), 6);
    const auto since = JsonLines(Dump({"--json", "--since", "2025-06-01 10:00:01"}).out);
    // The bound is inclusive: of the old rows at seconds 0, 1 and 2 the first drops out, leaving
    // rows 2 to 6 and the listing, six lines.
    ASSERT_EQ(since.size(), 6u);
    EXPECT_EQ(since[1]["id"].asInt(), 2);
    const auto recent = JsonLines(Dump({"--json", "--device", "1001", "--since", "2026-01-01"}).out);
    // Naming a device leaves out the listing, so index 0 is already a record: the restore, then
    // the two polls. The old rows fall before the bound, and the machine's clock has to be past it
    // for the new ones to count.
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent[0]["origin"].asString(), "restore");
    EXPECT_TRUE(JsonLines(Dump({"--json", "--device", "7"}).out).empty());
    const Outcome bad = Dump({"--since", "2025-13-01"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.err.find("option --since needs a local time"), std::string::npos) << bad.err;
}

TEST_F(DevhostHistory, TheMeterProfileMovesAFewRegistersAndStoresSmall)
{
    FieldSim sim({"--profile", "meter"});
    ASSERT_EQ(Run(sim.port(), {"--rounds", "4"}).exit_code, 0);
    const auto lines = JsonLines(Dump({"--json", "--device", "1001"}).out);
    ASSERT_EQ(lines.size(), 4u);
    // There is no listing line because a device is named, so lines[k] is the record of round k +
    // 1.
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(RegistersOf(lines[k]), FieldSim::MeterRegisters(k + 1));
    // Counters at 220-221 and 222-223 count up every round.
    EXPECT_EQ(lines[1]["registers"]["220"].asUInt() - lines[0]["registers"]["220"].asUInt(), 7u);
    EXPECT_EQ(lines[1]["registers"]["222"].asUInt() - lines[0]["registers"]["222"].asUInt(), 2u);
    // After the first (full) record, each is stored as a small difference.
    EXPECT_EQ(SqlText(history, "SELECT form FROM history ORDER BY id"), "1|2|2|2");
    // The first record is stored whole and would break the bound, so only the differences are
    // measured: under 80 bytes each, against 1319 for a raw record.
    EXPECT_LT(std::stoi(SqlText(history, "SELECT MAX(length(record)) FROM history WHERE form = 2")),
              80);
}

TEST_F(DevhostHistory, HistoryOptionsThatCannotBeUsedAreRefused)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // The durations fail in different ways: zero, an unknown unit, no number, and a count far out
    // of range. The times are well formed but do not exist, such as the 30th of February or hour
    // 24, so a check of the pattern alone would let them through.
    const std::vector<Case> cases = {
        {{"--history-keep", "0d"}, "option --history-keep needs a duration such as 7d"},
        {{"--history-keep", "7x"}, "option --history-keep needs a duration such as 7d"},
        {{"--history-keep", "d"}, "option --history-keep needs a duration such as 7d"},
        {{"--history-keep", "99999999999d"}, "option --history-keep needs a duration such as 7d"},
        {{"--history-keep-records", "0"}, "option --history-keep-records needs a whole number"},
        {{"--history-sync", "fast"}, "option --history-sync needs full or normal, got \"fast\""},
        {{"dump", "--history", "h.db", "--since", "2025-02-30"},
         "option --since needs a local time"},
        {{"dump", "--history", "h.db", "--since", "2025-02-01T24:00"},
         "option --since needs a local time"},
        {{"dump", "--history", "h.db", "--last", "0"}, "option --last needs a whole number"},
        {{"dump", "--history", "h.db", "--json=yes"}, "option --json takes no value"},
    };
    WriteFile(config, ConfigText({Device(kId, 1)}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        std::vector<std::string> args = c.args;
        // The dump cases bring their own arguments and must keep "dump" first; the others need a
        // configuration so that the option under test is what stops them.
        if (args[0] != "dump") args.insert(args.begin(), {"--config", config});
        const Outcome o = RunDevhost(args, dir.path());
        EXPECT_EQ(o.exit_code, 1);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    }
    // The cases that start a run name no history file, so this shows that a refused start did not
    // leave one behind in the test's directory.
    EXPECT_FALSE(std::filesystem::exists(dir / "devhost-history.db"));
}

TEST_F(DevhostHistory, ADamagedRowIsDumpedAsSuchAndTheDumpFails)
{
    FieldSim sim;
    ASSERT_EQ(Run(sim.port(), {"--rounds", "3"}).exit_code, 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(history.c_str(), &db), SQLITE_OK);
    // Only the bytes of row 2 are replaced. Row 3 is stored as a difference from row 2 and cannot
    // be rebuilt without it, so one bad row makes two damaged ones, while row 1 still decodes.
    ASSERT_EQ(sqlite3_exec(db, "UPDATE history SET record = x'0102030405' WHERE id = 2", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    const Outcome o = Dump({"--json"});
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_NE(o.err.find("2 of them are damaged"), std::string::npos) << o.err;
    const auto lines = JsonLines(o.out);
    // The damage does not cut the dump short: the listing and all three rows are still printed,
    // and only the exit code and the message tell of the failure. Here too lines[n] is row n.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_FALSE(lines[1].isMember("damage"));
    EXPECT_TRUE(lines[2].isMember("damage"));
    EXPECT_FALSE(lines[2].isMember("registers"));
    EXPECT_TRUE(lines[3].isMember("damage")) << "a difference from a damaged record";
}

TEST_F(DevhostHistory, AStoredRecordOfAnotherDataIdIsNotRestored)
{
    // The row is filed under device 1001, but the record inside carries data id 2002, so the
    // mismatch shows only once the record's own bytes are read.
    WriteOldHistory(history, {{kId, Record(2002, FieldSim::DefaultRegisters(9), 0)}});
    FieldSim sim;
    const Outcome o = Run(sim.port(), {"--rounds", "1"});
    // The mismatch is reported as an event and does not stop the run.
    ASSERT_EQ(o.exit_code, 0) << o.err;
    const auto all = ReadEvents(events);
    EXPECT_TRUE(EventsOf(all, "cache_restored", kId).empty());
    const auto errors = EventsOf(all, "error", kId);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["during"].asString(), "history");
    EXPECT_NE(errors[0]["message"].asString().find("carries data id 2002, not this device's"),
              std::string::npos)
        << errors[0]["message"].asString();
    // The device starts from nothing: its record carries its own data id.
    const auto records = EventsOf(all, "record", kId);
    ASSERT_EQ(records.size(), 1u);
    // Eight hex digits are the four bytes of the data id, low byte first. Had the stored record
    // been used, they would be d2070000 for 2002.
    EXPECT_EQ(records[0]["hex"].asString().substr(0, 8), "e9030000");
}

TEST_F(DevhostHistory, AWriteProtectedFileIsRefusedAtStart)
{
    FieldSim sim({"--trace"});
    // The first run creates the history file that is then protected, and it leaves a trace to
    // compare with.
    ASSERT_EQ(Run(sim.port(), {"--rounds", "1"}).exit_code, 0);
    const std::string before = ReadFile(history);
    ASSERT_EQ(chmod(history.c_str(), 0444), 0);
    // The first run's events have to go, or the check below that no events file exists would find
    // them.
    std::filesystem::remove(events);
    const std::string trace_before = sim.Trace();
    const Outcome o = Run(sim.port(), {"--rounds", "1"});
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_NE(o.err.find("the history file " + history + " is write-protected"), std::string::npos)
        << o.err;
    EXPECT_FALSE(std::filesystem::exists(events));
    EXPECT_EQ(sim.Trace(), trace_before) << "a device was polled";
    EXPECT_EQ(ReadFile(history), before);
}

// Everything a trace of devhost's system calls shows of the history file and the events file.
struct SyncTrace {
    std::size_t stored_events = 0;       // "stored": true lines written
    std::size_t stored_unsynced = 0;     // of them, written while the log had unsynced writes
    // Sync calls seen on the log. A count above zero shows that the trace really caught them.
    std::size_t syncs = 0;
};

// Replays the trace in order with one flag that says whether the log holds writes not yet synced.
// It is marked as possibly unused because the ARM build compiles out its only caller.
[[maybe_unused]] SyncTrace ReadSyncTrace(const std::string& path)
{
    SyncTrace t;
    std::istringstream in(ReadFile(path));
    std::string line;
    bool unsynced = false;
    while (std::getline(in, line)) {
        // With -y, strace prints the path in angle brackets after each descriptor number, so a
        // call can be matched to its file without following the opens. "write" also matches
        // pwrite64 and writev.
        const bool on_log = line.find("history.db-wal>") != std::string::npos;
        if (on_log && (line.find("write") != std::string::npos)) unsynced = true;
        if (on_log && (line.find("fdatasync(") != std::string::npos ||
                       line.find("fsync(") != std::string::npos)) {
            unsynced = false;
            ++t.syncs;
        }
        if (line.find("events.jsonl>") != std::string::npos &&
            line.find("write") != std::string::npos) {
            std::size_t n = 0;
            // strace prints the quotes inside a written string with a backslash, so the search
            // text includes the backslashes. One write can carry several events, hence the count
            // instead of a single find.
            for (std::size_t at = line.find("\\\"stored\\\":true"); at != std::string::npos;
                 at = line.find("\\\"stored\\\":true", at + 1))
                ++n;
            t.stored_events += n;
            if (unsynced) t.stored_unsynced += n;
        }
    }
    return t;
}

TEST_F(DevhostHistory, EveryGroupIsSyncedBeforeItsRecordsAreReportedStored)
{
#if defined(__arm__)
    GTEST_SKIP() << "strace follows the emulator, not devhost, in the cross build";
#else
    // A trial run on a trivial command skips the test both where strace is missing and where
    // tracing is not permitted.
    if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not usable here";
    FieldSim sim_a;
    FieldSim sim_b;
    struct Case {
        const char* sync;
        bool synced;  // every stored record was synced before it was reported
    };
    // "normal" is the control: it must show records reported ahead of a sync, which proves that
    // the zero expected for "full" is not just a blind check.
    for (const Case c : {Case{"full", true}, Case{"normal", false}}) {
        SCOPED_TRACE(c.sync);
        const std::string trace = dir / (std::string("trace.") + c.sync);
        // Each mode starts from an empty history. The -wal and -shm files go with the database, as
        // a leftover log belongs to the file just removed.
        std::filesystem::remove(history);
        std::filesystem::remove(history + "-wal");
        std::filesystem::remove(history + "-shm");
        WriteFile(config, ConfigText({Device(1001, sim_a.port()), Device(1002, sim_b.port())}));
        // LeakSanitizer cannot run under ptrace: leaks are the other tests' concern here.
        const std::string command = "ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\" strace -f -y -qq -s 65536 -e trace=write,pwrite64,writev,"
                                    "fdatasync,fsync -o '" + trace + "' '" MIRELO_DEVHOST_PATH
                                    "' --config '" + config + "' --history '" + history +
                                    "' --events '" + events + "' --period-ms 10 --rounds 6"
                                    " --history-sync " + c.sync + " >/dev/null 2>&1";
        // strace exits with the status of the program it ran, so 0 also means that devhost itself
        // ended well.
        ASSERT_EQ(std::system(command.c_str()), 0);
        const SyncTrace t = ReadSyncTrace(trace);
        // Two devices times six rounds. An exact count also shows that no event was cut off in the
        // trace, which the large -s limit is there to prevent.
        EXPECT_EQ(t.stored_events, 12u);
        if (c.synced) {
            EXPECT_EQ(t.stored_unsynced, 0u);
            EXPECT_GE(t.syncs, 1u);
        } else {
            // The check sees what it is there to see.
            EXPECT_GT(t.stored_unsynced, 0u);
        }
    }
#endif
}

TEST_F(DevhostHistory, NothingReportedStoredIsLostToKill9)
{
    FieldSim sim_a;
    FieldSim sim_b;
    WriteFile(config, ConfigText({Device(1001, sim_a.port()), Device(1002, sim_b.port())}));
    std::size_t stored_so_far = 0;
    // The three runs share one history file, so each starts from what the previous kill left
    // behind, and the reported count adds up across them.
    for (int kill = 0; kill < 3; ++kill) {
        SCOPED_TRACE(kill);
        // Each run has its own events file, so that waiting and counting see only that run's
        // reports.
        const std::string run_events = dir / ("events" + std::to_string(kill) + ".jsonl");
        DevhostProcess p({"--config", config, "--history", history, "--events", run_events,
                          "--period-ms", "5"},
                         dir.path());
        // The kill comes after at least 10, 14 and then 18 reports, so it falls at a different
        // point of the run each time.
        ASSERT_TRUE(WaitForEvents(run_events, 10 + 4 * static_cast<std::size_t>(kill),
                                  [](const Json::Value& e) {
                                      return e["event"] == "history" && e["stored"].asBool();
                                  }))
            << p.Stderr();
        // SIGKILL cannot be caught, so devhost gets no chance to flush or close. The kernel keeps
        // running, so this covers the death of the process, not a loss of power.
        p.Signal(SIGKILL);
        p.Wait();
        std::map<uint32_t, std::size_t> stored;
        for (const Json::Value& h : EventsOf(ReadEvents(run_events), "history"))
            if (h["stored"].asBool()) ++stored[h["device"].asUInt()];
        for (const auto& [device, n] : stored) stored_so_far += n;
        EXPECT_EQ(SqlText(history, "PRAGMA integrity_check"), "ok");
        const std::size_t in_file = std::stoul(SqlText(history, "SELECT COUNT(*) FROM history"));
        // The file may hold more than was reported: a restore row, or a record stored just before
        // the kill whose event was never written. Fewer would mean that a reported record was
        // lost.
        EXPECT_GE(in_file, stored_so_far);
    }
    // Every row decodes.
    const Outcome o = Dump({"--json"});
    // The dump exits with 1 when a row is damaged, so 0 covers the rows of all three runs,
    // including differences that build on rows written before a kill.
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.out.find("damage"), std::string::npos);
}

}  // namespace
