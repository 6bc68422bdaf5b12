// The history under load: 1,000 simulated devices hand records to devhost's history writer as
// fast as it stores them, with full durability (each group synced before it is reported); the
// run reports records stored per second, groups per second, and what SaveDeviceHistory costs the
// poll thread (the record's copy and time text, and the hand-over), as the median and the 99th
// percentile. Then the bytes the file takes per record (after VACUUM, and as closed), for records
// as fieldsim serves them on its default profile and on its meter profile, and for a meter-like
// device built here (SizeRecord), 1,319 raw bytes each. --sizes: the bytes per record only.
//
//   build/bin/history_bench [--devices N] [--seconds S] [--dir DIR] [--sync full|normal]
//                           [--compare REPETITIONS] [--sizes]
//
// DIR (default /tmp) should be on the disk the history would live on: the sync is the cost.
//
// --compare R: R repetitions (at least 9 make sense) of the writer's run beside a bare SQLite
// loop (WAL, the same synchronous setting, a prepared INSERT, one transaction per group) that
// inserts the very rows the writer stored (the same encoded blobs and columns) in the very group
// sizes it formed; the two alternate which runs first. Prints each repetition's ratio of the
// writer's records/s to the bare loop's, then their median and interquartile range.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "../tools/fieldsim/profile.h"
#include "happenings/fan_out.h"
#include "outputs/history/history_store.h"
#include "outputs/history/history_writer.h"
#include "outputs/output.h"
#include "text/time_text.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kRecordSize = 1319;

// A 1319-byte record: data id, registers 182..835 as fieldsim serves them on connection c, and a
// stamp that moves by a second per round.
RecordBytes FieldRecord(uint32_t data_id, uint32_t c, bool meter)
{
    RecordBytes r(kRecordSize);
    for (int i = 0; i < 4; ++i) r[i] = static_cast<unsigned char>(data_id >> (8 * i));
    for (uint16_t a = fieldsim::kFirstRegister; a <= fieldsim::kLastRegister; ++a) {
        const uint16_t v = meter ? fieldsim::MeterValue(c, a) : fieldsim::DefaultValue(c, a);
        r[4 + 2 * (a - fieldsim::kFirstRegister)] = static_cast<unsigned char>(v & 0xff);
        r[5 + 2 * (a - fieldsim::kFirstRegister)] = static_cast<unsigned char>(v >> 8);
    }
    const uint32_t ymd = 20261218;
    for (int i = 0; i < 4; ++i) r[1312 + i] = static_cast<unsigned char>(ymd >> (8 * i));
    const uint32_t minute = 600 + c / 60;
    r[1316] = static_cast<unsigned char>(minute & 0xff);
    r[1317] = static_cast<unsigned char>(minute >> 8);
    r[1318] = static_cast<unsigned char>(c % 60);
    return r;
}

// Counts what the writer reports, and lets a device submit again once its record is stored.
class StoredCounter : public Output {
public:
    explicit StoredCounter(std::size_t devices) : in_flight_(devices, false) {}

    void Take(const std::vector<Happening>& batch) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Happening& h : batch) {
            if (const auto* r = std::get_if<HistoryResult>(&h.body)) {
                if (r->stored) ++stored_;
                else ++lost_;
                in_flight_[h.device] = false;
            }
        }
        ++batches_;
        std::size_t results = 0;
        for (const Happening& h : batch) results += std::holds_alternative<HistoryResult>(h.body);
        if (results > 0) group_sizes_.push_back(results);
        free_.notify_all();
    }

    // Waits (bounded) until device d has nothing in flight, then marks it in flight.
    bool Claim(uint32_t d)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!free_.wait_for(lock, std::chrono::seconds(10), [&] { return !in_flight_[d]; }))
            return false;
        in_flight_[d] = true;
        return true;
    }

    uint64_t stored() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return stored_;
    }
    uint64_t lost() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lost_;
    }
    uint64_t batches() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return batches_;
    }
    // The size of every group the writer reported, in order.
    std::vector<std::size_t> group_sizes() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return group_sizes_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable free_;
    std::vector<bool> in_flight_;
    std::vector<std::size_t> group_sizes_;
    uint64_t stored_ = 0;
    uint64_t lost_ = 0;
    uint64_t batches_ = 0;
};

double Percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

struct WriterRun {
    double records_per_s = 0;
    std::vector<std::size_t> group_sizes;
};

WriterRun Throughput(const std::string& dir, std::size_t devices, double seconds, HistorySync sync,
                     bool quiet = false)
{
    const std::string path = dir + "/history_bench.db";
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    HistorySettings settings;
    settings.sync = sync;
    HistoryStore store(path, HistoryStore::Mode::ReadWrite, settings);
    auto counter = std::make_shared<StoredCounter>(devices);
    FanOut fan_out;
    fan_out.Add(counter);
    HistoryWriter writer(store, fan_out);

    // Each device's records in turn, as fast as the writer stores them: a device hands over its
    // next record once the last one is stored, like a device whose period is shorter than the
    // history's latency. The meter profile, so that the records are as small as a site's.
    std::vector<RecordBytes> base;
    for (uint32_t d = 0; d < devices; ++d) base.push_back(FieldRecord(1000 + d, 1, true));
    std::vector<double> submit_us;
    submit_us.reserve(1 << 20);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    uint32_t round = 1;
    while (Clock::now() < end) {
        for (uint32_t d = 0; d < devices && Clock::now() < end; ++d) {
            if (!counter->Claim(d)) {
                std::fprintf(stderr, "a record was not reported within 10 s\n");
                return {};
            }
            RecordBytes& r = base[d];
            r[1318] = static_cast<unsigned char>(round % 60);
            r[4] = static_cast<unsigned char>(round);
            // The poll side of SaveDeviceHistory: what the observer does in the device's call.
            const auto t0 = Clock::now();
            SavedRecord s;
            s.device = d;
            s.data_type = 5156;
            s.saved_at = NowText();
            s.bytes.assign(r.begin(), r.end());
            writer.Submit(std::move(s), nullptr);
            const auto t1 = Clock::now();
            submit_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
        ++round;
    }
    writer.Close();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    WriterRun run;
    run.records_per_s = static_cast<double>(counter->stored()) / elapsed;
    run.group_sizes = counter->group_sizes();
    if (quiet) return run;
    std::printf("devices %zu, sync %s, %.1f s: %llu records stored (%.0f records/s), %llu lost, "
                "%llu groups (%.0f records per group)\n",
                devices, sync == HistorySync::Full ? "full" : "normal", elapsed,
                static_cast<unsigned long long>(counter->stored()),
                static_cast<double>(counter->stored()) / elapsed,
                static_cast<unsigned long long>(counter->lost()),
                static_cast<unsigned long long>(writer.groups()),
                static_cast<double>(counter->stored()) /
                    static_cast<double>(std::max<uint64_t>(1, writer.groups())));
    std::printf("poll side of SaveDeviceHistory: median %.2f us, 99th percentile %.2f us, "
                "worst %.1f us\n",
                Percentile(submit_us, 0.5), Percentile(submit_us, 0.99),
                Percentile(submit_us, 1.0));
    return run;
}

// The rows of a history file as stored, in the order of saving.
struct StoredRowImage {
    int64_t device, data_type, form, check, by;
    std::string saved_at, origin;
    std::vector<unsigned char> record;
};

std::vector<StoredRowImage> ReadRows(const std::string& path)
{
    std::vector<StoredRowImage> rows;
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT device, data_type, saved_at, record, origin, form, row_check,"
                       " row_check_by FROM history ORDER BY id",
                       -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
        StoredRowImage r;
        r.device = sqlite3_column_int64(s, 0);
        r.data_type = sqlite3_column_int64(s, 1);
        r.saved_at = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
        const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(s, 3));
        r.record.assign(b, b + sqlite3_column_bytes(s, 3));
        r.origin = reinterpret_cast<const char*>(sqlite3_column_text(s, 4));
        r.form = sqlite3_column_int64(s, 5);
        r.check = sqlite3_column_int64(s, 6);
        r.by = sqlite3_column_int64(s, 7);
        rows.push_back(std::move(r));
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return rows;
}

// The bare loop: the same rows into a new file of the same shape, in the same groups, as fast as
// SQLite takes them. Records per second.
double BareLoop(const std::string& dir, const std::vector<StoredRowImage>& rows,
                const std::vector<std::size_t>& groups, HistorySync sync)
{
    const std::string path = dir + "/history_bench_bare.db";
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, sync == HistorySync::Full ? "PRAGMA synchronous=FULL"
                                               : "PRAGMA synchronous=NORMAL",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA cache_size=-64", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA journal_size_limit=4194304", nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 "CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, device INTEGER NOT"
                 " NULL, data_type INTEGER NOT NULL, saved_at TEXT NOT NULL, record BLOB NOT"
                 " NULL, origin TEXT NOT NULL DEFAULT 'unknown', form INTEGER NOT NULL DEFAULT"
                 " 0, row_check INTEGER, row_check_by INTEGER NOT NULL DEFAULT 0);"
                 "CREATE INDEX history_by_device ON history (device, id)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO history (device, data_type, saved_at, record, origin, form,"
                       " row_check, row_check_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                       -1, &ins, nullptr);
    const auto start = Clock::now();
    std::size_t at = 0;
    for (std::size_t g : groups) {
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (std::size_t k = 0; k < g && at < rows.size(); ++k, ++at) {
            const StoredRowImage& r = rows[at];
            sqlite3_bind_int64(ins, 1, r.device);
            sqlite3_bind_int64(ins, 2, r.data_type);
            sqlite3_bind_text(ins, 3, r.saved_at.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_blob(ins, 4, r.record.data(), static_cast<int>(r.record.size()),
                              SQLITE_STATIC);
            sqlite3_bind_text(ins, 5, r.origin.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int64(ins, 6, r.form);
            sqlite3_bind_int64(ins, 7, r.check);
            sqlite3_bind_int64(ins, 8, r.by);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    sqlite3_finalize(ins);
    sqlite3_close(db);
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    return static_cast<double>(at) / elapsed;
}

void Compare(const std::string& dir, std::size_t devices, double seconds, HistorySync sync,
             int repetitions)
{
    const std::string writer_file = dir + "/history_bench.db";
    std::vector<double> ratios;
    std::vector<StoredRowImage> rows;
    std::vector<std::size_t> groups;
    for (int rep = 0; rep < repetitions; ++rep) {
        // Odd repetitions run the bare loop first, on the rows of the writer's run before.
        double bare = 0;
        const bool bare_first = rep % 2 == 1 && !rows.empty();
        if (bare_first) bare = BareLoop(dir, rows, groups, sync);
        const WriterRun w = Throughput(dir, devices, seconds, sync, /*quiet=*/true);
        rows = ReadRows(writer_file);
        groups = w.group_sizes;
        if (!bare_first) bare = BareLoop(dir, rows, groups, sync);
        const double ratio = w.records_per_s / bare;
        ratios.push_back(ratio);
        std::printf("repetition %d (%s first): writer %.0f records/s in %zu groups, bare loop "
                    "%.0f records/s: ratio %.3f\n",
                    rep + 1, bare_first ? "bare" : "writer", w.records_per_s, groups.size(), bare,
                    ratio);
    }
    std::printf("writer / bare loop over %d repetitions: median %.3f, interquartile range "
                "%.3f-%.3f\n",
                repetitions, Percentile(ratios, 0.5), Percentile(ratios, 0.25),
                Percentile(ratios, 0.75));
}

// The records of the size measurements: fieldsim's two profiles, and a meter built here, on
// its own: registers that hold readings (a fixed pseudo-random value below 10,000 each, other
// for every device), one register in 32 counting up by 3 every round, and the stamp moving by a
// second per round.
enum class SizeDevice { FieldsimDefault, FieldsimMeter, Meter };

RecordBytes SizeRecord(SizeDevice kind, uint32_t data_id, uint32_t round)
{
    if (kind != SizeDevice::Meter) return FieldRecord(data_id, round, kind == SizeDevice::FieldsimMeter);
    RecordBytes r(kRecordSize);
    for (int i = 0; i < 4; ++i) r[i] = static_cast<unsigned char>(data_id >> (8 * i));
    uint32_t seed = data_id * 2654435761u;
    for (uint16_t a = fieldsim::kFirstRegister; a <= fieldsim::kLastRegister; ++a) {
        seed = seed * 1103515245u + 12345u;
        const uint16_t k = static_cast<uint16_t>(a - fieldsim::kFirstRegister);
        uint16_t v = static_cast<uint16_t>((seed >> 16) % 10000u);
        if (k % 32 == 0) v = static_cast<uint16_t>(v + 3u * round);
        r[4 + 2 * k] = static_cast<unsigned char>(v & 0xff);
        r[5 + 2 * k] = static_cast<unsigned char>(v >> 8);
    }
    const uint32_t ymd = 20261218;
    for (int i = 0; i < 4; ++i) r[1312 + i] = static_cast<unsigned char>(ymd >> (8 * i));
    const uint32_t minute = 600 + round / 60;
    r[1316] = static_cast<unsigned char>(minute & 0xff);
    r[1317] = static_cast<unsigned char>(minute >> 8);
    r[1318] = static_cast<unsigned char>(round % 60);
    return r;
}

// The file's bytes per record for 20 devices x 1,000 rounds: as the store leaves it when closed,
// and after VACUUM (the pages packed, as a file that has been kept a while is after its own).
void BytesPerRecord(const std::string& dir, SizeDevice kind)
{
    const std::string path = dir + "/history_bench_size.db";
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    constexpr uint32_t kDevices = 20;
    constexpr uint32_t kRounds = 1000;
    {
        HistorySettings settings;
        settings.sync = HistorySync::Normal;
        HistoryStore store(path, HistoryStore::Mode::ReadWrite, settings);
        for (uint32_t c = 1; c <= kRounds; ++c) {
            std::vector<RecordToStore> group;
            for (uint32_t d = 0; d < kDevices; ++d) {
                RecordToStore r;
                r.device = 1000 + d;
                r.data_type = 5156;
                r.saved_at = "2026-12-18T10:00:00.000";
                r.bytes = SizeRecord(kind, 1000 + d, c);
                group.push_back(std::move(r));
            }
            store.SaveGroup(group);
        }
    }  // closed: the log is checkpointed into the file
    const double records = static_cast<double>(kDevices) * kRounds;
    const double closed = static_cast<double>(std::filesystem::file_size(path)) / records;
    {
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, "VACUUM", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    const double vacuumed = static_cast<double>(std::filesystem::file_size(path)) / records;
    const char* name = kind == SizeDevice::Meter           ? "meter built here (1 register in 32 +3)"
                       : kind == SizeDevice::FieldsimMeter ? "fieldsim meter profile"
                                                           : "fieldsim default profile";
    std::printf("%s: %.0f bytes per record in the file after VACUUM (%.1f%% of %zu), %.0f as "
                "closed; %u devices x %u records\n",
                name, vacuumed, 100.0 * vacuumed / kRecordSize, kRecordSize, closed, kDevices,
                kRounds);
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

}  // namespace

int main(int argc, char** argv)
{
    std::size_t devices = 1000;
    double seconds = 5;
    std::string dir = "/tmp";
    HistorySync sync = HistorySync::Full;
    int compare = 0;
    bool sizes_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--sizes") sizes_only = true;
        else if (a == "--devices" && has_value) devices = std::max(1ul, std::stoul(argv[++i]));
        else if (a == "--seconds" && has_value) seconds = std::stod(argv[++i]);
        else if (a == "--dir" && has_value) dir = argv[++i];
        else if (a == "--compare" && has_value) compare = std::max(1, std::stoi(argv[++i]));
        else if (a == "--sync" && has_value)
            sync = std::strcmp(argv[++i], "normal") == 0 ? HistorySync::Normal : HistorySync::Full;
        else {
            std::fprintf(stderr, "usage: history_bench [--devices N] [--seconds S] [--dir DIR] "
                                 "[--sync full|normal] [--compare REPETITIONS] [--sizes]\n");
            return 2;
        }
    }
    try {
        if (compare > 0) {
            Compare(dir, devices, seconds, sync, compare);
            for (const char* suffix : {"", "-wal", "-shm"})
                std::filesystem::remove(dir + "/history_bench.db" + suffix);
            return 0;
        }
        if (!sizes_only) Throughput(dir, devices, seconds, sync);
        BytesPerRecord(dir, SizeDevice::FieldsimDefault);
        BytesPerRecord(dir, SizeDevice::FieldsimMeter);
        BytesPerRecord(dir, SizeDevice::Meter);
        std::filesystem::remove(dir + "/history_bench.db");
        std::filesystem::remove(dir + "/history_bench.db-wal");
        std::filesystem::remove(dir + "/history_bench.db-shm");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "history_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
