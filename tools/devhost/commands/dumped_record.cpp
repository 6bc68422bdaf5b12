#include "commands/dumped_record.h"

#include "text/hex.h"
#include "happenings/record_layout.h"
#include "text/time_text.h"

DumpedRecord DecodeForDump(const HistoryRecord& row)
{
    DumpedRecord d;
    d.row = &row;
    if (row.damage || !IsMirelo214k2Record(row.data_type, row.bytes.size())) return d;
    d.known_layout = true;
    const unsigned char* b = row.bytes.data();
    d.stamp = StampText(b + kMirelo214k2StampOffset);
    d.stamp_hex = HexText(b + kMirelo214k2StampOffset, 7);
    d.data_id = load_le32(b + offsetof(mirelo214k_2_Data_t, data_id));
    d.registers.reserve(kLastRegister - kFirstRegister + 1);
    for (uint16_t a = kFirstRegister; a <= kLastRegister; ++a)
        d.registers.push_back(RegisterValue{a, load_le16(b + RegisterOffset(a))});
    return d;
}
