// A damaged history file as devhost meets it at start: moved aside (with its log) for a new one,
// said on standard error and in the events, polling going on, and dump still reading the moved
// file; or, with --history-damaged stop, the start refused as before. A history path that is no
// regular file is refused with its kind. And dump --alarms reads the alarm journal.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "devhost_harness.h"
#include "fieldsim.h"
#include "outputs/history/history_store.h"

using namespace devhost_test;

namespace {

// Each test runs devhost as a child process against a simulated device or a history prepared by
// hand, and judges it by its exit code, its output, the events file and the database it leaves.
// Run repeats the same command on the same paths, so the history left by one run is what the next
// one meets at start. Between runs a test damages that history, either in its raw bytes or through
// SQL, and looks for the moved file with MovedAside. The order matters: the file must be closed
// and its log checkpointed before its bytes are overwritten or compared.
constexpr uint32_t kId = 1001;

// Gives the first column of the first row, or -1 when the file cannot be opened, the statement
// cannot be prepared or no row comes back. An SQL NULL reads as 0, so MAX(id) of an empty table
// gives 0 and not -1.
int64_t SqlNumber(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    int64_t n = -1;
    // Read-write: the last connection to close checkpoints the log and removes it.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            n = sqlite3_column_int64(s, 0);
        // Finalized before the close: sqlite3_close refuses a connection that still has a
        // statement, and the log would then stay. On a null statement it does nothing.
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return n;
}

// Overwrites the root page of the history's device index with garbage: SQLite then calls the
// file malformed, while the table itself still reads in the order of saving.
void DamageTheIndex(const std::string& path)
{
    const int64_t page = SqlNumber(path, "PRAGMA page_size");
    const int64_t root =
        SqlNumber(path, "SELECT rootpage FROM sqlite_master WHERE name = 'history_by_device'");
    ASSERT_GT(page, 0);
    // Page 1 holds the file header and the schema; garbage there would make the file no database
    // at all, a different case from a malformed one.
    ASSERT_GT(root, 1);
    // A page still in the log would be read in place of the one overwritten here, hiding the
    // damage.
    ASSERT_FALSE(std::filesystem::exists(path + "-wal")) << "the log was not checkpointed";
    // Opened for reading as well as writing, since opening for output alone would truncate the
    // file.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // SQLite numbers pages from 1: with pages of 4096 bytes, root page 5 begins at byte 16384.
    f.seekp((root - 1) * page);
    const std::string garbage(static_cast<std::size_t>(page), '\xee');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    ASSERT_TRUE(f.good());
}

// Full paths of all entries with the damaged prefix, sorted because a directory is listed in no
// fixed order. Whatever else carries the prefix counts too, so a size of 1 means exactly one such
// file.
std::vector<std::string> MovedAside(const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("history.db.damaged-", 0) == 0) out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

class DevhostHistoryDamage : public ::testing::Test {
protected:
    // Declared first: the paths below are built from it, and members are initialised in the order
    // of their declaration.
    TempDir dir;
    std::string config = dir / "config.json";
    std::string history = dir / "history.db";
    std::string events = dir / "events.jsonl";

    // Runs devhost for two rounds and waits for its end. The configuration is rewritten each time
    // but the history is kept, so the records of successive calls add up.
    Outcome Run(int port, const std::vector<std::string>& extra)
    {
        WriteFile(config, ConfigText({Device(kId, port)}));
        std::vector<std::string> args = {"--config", config,      "--history", history,
                                         "--events", events,      "--period-ms", "20",
                                         "--rounds", "2"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunDevhost(args, dir.path());
    }
};

TEST_F(DevhostHistoryDamage, AMalformedFileIsMovedAsideAndPollingGoesOn)
{
    FieldSim sim;
    ASSERT_EQ(Run(sim.port(), {}).exit_code, 0);
    ASSERT_EQ(Run(sim.port(), {}).exit_code, 0);
    const int64_t rows_before = SqlNumber(history, "SELECT COUNT(*) FROM history");
    // Two runs of two rounds each, one record a round.
    ASSERT_GE(rows_before, 4);
    DamageTheIndex(history);

    // Today's behaviour on request: refused, the file left where it is.
    const std::string damaged_bytes = ReadFile(history);
    // Comes before the default run, which would move the damaged file away and leave nothing to
    // refuse.
    const Outcome stop = Run(sim.port(), {"--history-damaged", "stop"});
    EXPECT_EQ(stop.exit_code, 1);
    EXPECT_NE(stop.err.find("malformed"), std::string::npos) << stop.err;
    EXPECT_TRUE(MovedAside(dir.path()).empty());
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both binary files on a mismatch.
    EXPECT_TRUE(ReadFile(history) == damaged_bytes) << "the damaged file was changed";

    const Outcome o = Run(sim.port(), {});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    const auto moved = MovedAside(dir.path());
    // Fatal on failure, as moved[0] is read from here on.
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(ReadFile(moved[0]) == damaged_bytes) << "the moved file is not the damaged one";
    EXPECT_NE(o.err.find("warning: HISTORY FILE DAMAGED: the history file " + history +
                         " is damaged"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("moved aside to " + moved[0] + " and a new history file started"),
              std::string::npos)
        << o.err;
    bool said = false;
    for (const Json::Value& e : ReadEvents(events))
        if (e["event"] == "error" && e["during"] == "history" &&
            e["message"].asString().find(moved[0]) != std::string::npos)
            said = true;
    EXPECT_TRUE(said) << ReadFile(events);
    // The new file has this run's records; polling went on.
    EXPECT_EQ(SqlNumber(history, "SELECT COUNT(*) FROM history"), 2);
    EXPECT_NE(o.err.find("2 polled record(s) stored"), std::string::npos) << o.err;

    // dump reads what is left of the moved file: every record, in the order of saving.
    const Outcome dump = RunDevhost({"dump", "--history", moved[0], "--json"}, dir.path());
    EXPECT_NE(dump.err.find(std::to_string(rows_before) + " record(s)"), std::string::npos)
        << dump.err;
    EXPECT_NE(dump.err.find("devices: cannot be listed"), std::string::npos) << dump.err;
    std::size_t lines = 0;
    // With --json each record ends in one newline, so the newlines count the records.
    for (char c : dump.out) lines += c == '\n' ? 1 : 0;
    EXPECT_EQ(lines, static_cast<std::size_t>(rows_before));
}

TEST_F(DevhostHistoryDamage, AFileThatIsNoDatabaseIsMovedAsideToo)
{
    FieldSim sim;
    // These bytes lack SQLite's file header. An empty file would not do, since SQLite takes one as
    // a new database.
    WriteFile(history, std::string(4096, 'x'));
    const Outcome o = Run(sim.port(), {});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_NE(o.err.find("file is not a database"), std::string::npos) << o.err;
    ASSERT_EQ(MovedAside(dir.path()).size(), 1u);
    EXPECT_EQ(SqlNumber(history, "SELECT COUNT(*) FROM history"), 2);
}

TEST_F(DevhostHistoryDamage, AHistoryPathThatIsNoRegularFileIsRefusedWithAReason)
{
    FieldSim sim;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/dev/null", "the history file /dev/null: not a regular file but a character device"},
        {fifo, "the history file " + fifo + ": not a regular file but a FIFO"},
    };
    for (const auto& [path, message] : cases) {
        SCOPED_TRACE(path);
        WriteFile(config, ConfigText({Device(kId, sim.port())}));
        // Both the polling run and dump must refuse the path. An open that waited on the FIFO
        // would show as a timeout.
        for (const bool dump : {false, true}) {
            const Outcome o =
                dump ? RunDevhost({"dump", "--history", path}, dir.path())
                     : RunDevhost({"--config", config, "--history", path, "--rounds", "1"},
                                  dir.path());
            EXPECT_FALSE(o.timed_out);
            EXPECT_EQ(o.exit_code, 1);
            EXPECT_NE(o.err.find(message), std::string::npos) << o.err;
        }
    }
}

TEST_F(DevhostHistoryDamage, ARowDamagedInItsOwnColumnsIsNotRestored)
{
    FieldSim sim;
    ASSERT_EQ(Run(sim.port(), {}).exit_code, 0);
    const int64_t newest = SqlNumber(history, "SELECT MAX(id) FROM history");
    // The update and the messages expected below name rows 2 and 1 outright, so the numbering is
    // settled first.
    ASSERT_EQ(newest, 2);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(history.c_str(), &db), SQLITE_OK);
        // substr counts from 1, so only the year changes: 2026-12-18 becomes 2066-12-18. The value
        // stays well formed and SQLite finds no fault with the file; only the row's check sum can
        // tell.
        ASSERT_EQ(sqlite3_exec(db,
                               "UPDATE history SET saved_at = '2066' || substr(saved_at, 5)"
                               " WHERE id = 2",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    const Outcome o = Run(sim.port(), {});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    bool skipped = false;
    // Stays -1 when no cache_restored event is found, which keeps that apart from restoring the
    // wrong row.
    int64_t restored = -1;
    for (const Json::Value& e : ReadEvents(events)) {
        if (e["event"] == "error" && e["during"] == "history" &&
            e["message"].asString().find("the stored row 2 is damaged (the row fails its check "
                                         "sum") != std::string::npos &&
            e["message"].asString().find("not restored, restoring row 1 instead") !=
                std::string::npos)
            skipped = true;
        if (e["event"] == "cache_restored") restored = e["history_id"].asInt64();
    }
    EXPECT_TRUE(skipped) << ReadFile(events);
    EXPECT_EQ(restored, 1);
    // dump says so, row by row, and fails.
    const Outcome dump = RunDevhost({"dump", "--history", history}, dir.path());
    EXPECT_EQ(dump.exit_code, 1);
    EXPECT_NE(dump.out.find("record 2: device 1001, data type 5156, saved 2066"),
              std::string::npos)
        << dump.out;
    EXPECT_NE(dump.out.find(": damaged: the row fails its check sum"), std::string::npos);
    // The second run added two more records, so one of four is damaged.
    EXPECT_NE(dump.err.find("1 of them are damaged"), std::string::npos) << dump.err;
}

TEST_F(DevhostHistoryDamage, DumpAlarmsPrintsTheJournal)
{
    {
        // The store lives only in this block, so it is closed before dump opens the same file.
        HistorySettings settings;
        settings.sync = HistorySync::Normal;
        HistoryStore store(history, HistoryStore::Mode::ReadWrite, settings);
        AlarmChange a;
        a.device = kId;
        a.alarm = "overvoltage";
        a.signal = "voltage";
        a.value = 254;
        a.limit = 253;
        a.level = "major";
        a.state = "active_unacknowledged";
        a.at = "2026-12-18T10:00:00.000";
        // Copied from the first change, so device, alarm, signal, limit and level stay equal and
        // only state, value and time differ.
        AlarmChange cleared = a;
        cleared.state = "cleared";
        cleared.value = 247;
        cleared.at = "2026-12-18T11:00:00.000";
        store.SaveGroup({}, {a, cleared});
    }
    const Outcome all = RunDevhost({"dump", "--history", history, "--alarms"}, dir.path());
    EXPECT_EQ(all.exit_code, 0) << all.err;
    EXPECT_EQ(all.out,
              "alarm change 1: device 1001, alarm overvoltage, signal voltage, value 254, "
              "limit 253, level major, state active_unacknowledged, at 2026-12-18T10:00:00.000\n"
              "alarm change 2: device 1001, alarm overvoltage, signal voltage, value 247, "
              "limit 253, level major, state cleared, at 2026-12-18T11:00:00.000\n");
    EXPECT_NE(all.err.find("2 alarm change(s)"), std::string::npos) << all.err;
    // The bound of 10:30 falls between the changes at 10:00 and 11:00. The one that remains keeps
    // its journal number 2, and its empty damage column leaves the trailing comma.
    const Outcome since = RunDevhost(
        {"dump", "--history", history, "--alarms", "--since", "2026-12-18T10:30", "--csv"},
        dir.path());
    EXPECT_EQ(since.exit_code, 0) << since.err;
    EXPECT_EQ(since.out,
              "id,device,alarm,signal,value,limit,level,state,at,damage\n"
              "2,1001,\"overvoltage\",\"voltage\",247,253,\"major\",\"cleared\","
              "2026-12-18T11:00:00.000,\n");
    const Outcome refused =
        RunDevhost({"dump", "--history", history, "--alarms", "--last", "1"}, dir.path());
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("dump --alarms takes"), std::string::npos) << refused.err;
}

}  // namespace
