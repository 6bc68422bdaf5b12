/*
 * Prints the records of a history store as text. The store is opened read-only and walked with a
 * callback, so each record is printed as it is visited and none are collected. A record of the
 * known layout is decoded field by field, any other is shown as hex.
 */
#include "dump.h"

#include <cstdio>

#include "hex.h"
#include "history_store.h"
#include "record_layout.h"
#include "time_text.h"

namespace {

void PrintRegister(std::ostream& out, uint16_t address, uint16_t value)
{
    char line[64];
    std::snprintf(line, sizeof line, "  register %u: %u (0x%04x)\n", address, value, value);
    out << line;
}

void PrintRecord(std::ostream& out, const HistoryRecord& r)
{
    out << "record " << r.id << ": device " << r.device << ", data type " << r.data_type
        << ", saved " << r.saved_at << ", " << r.bytes.size() << " bytes\n";
    const unsigned char* b = r.bytes.data();
    // The fixed offsets used below hold only for this type and size, so the test must come before
    // any of them is read.
    if (!IsMirelo214k2Record(r.data_type, r.bytes.size())) {
        out << "  layout unknown, raw bytes: " << HexText(b, r.bytes.size()) << "\n";
        return;
    }
    const auto stamp = StampText(b + kMirelo214k2StampOffset);
    out << "  stamp: "
        << (stamp ? *stamp : std::string("none (") + HexText(b + kMirelo214k2StampOffset, 7) + ")")
        << "\n";
    out << "  data_id: " << load_le32(b + offsetof(mirelo214k_2_Data_t, data_id)) << "\n";
    for (const RegisterRead& read : kRegisterMap) {
        for (uint16_t k = 0; k < read.count; ++k) {
            const uint16_t address = static_cast<uint16_t>(read.address + k);
            PrintRegister(out, address, load_le16(b + RegisterOffset(address)));
        }
        // A read of two registers is also shown as one number: address 40 gives lines for 40 and
        // 41, then one for 40-41.
        if (read.count == 2) {
            char line[80];
            std::snprintf(line, sizeof line, "  registers %u-%u as 32-bit: %u\n", read.address,
                          read.address + 1u, load_le32(b + read.record_offset));
            out << line;
        }
    }
}

}  // namespace

std::size_t DumpHistory(const DumpOptions& options, std::ostream& out)
{
    HistoryStore store(options.history_path, HistoryStore::Mode::ReadOnly);
    std::size_t n = 0;
    store.ForEach(options.device, [&](const HistoryRecord& r) {
        PrintRecord(out, r);
        ++n;
    });
    return n;
}
