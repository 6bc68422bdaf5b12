// What a stored record holds, read once for every form of devhost dump: the stamp, the data id
// and every register of a known record; the raw bytes of any other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "outputs/history/history_store.h"

struct RegisterValue {
    uint16_t address = 0;
    uint16_t value = 0;
};

struct DumpedRecord {
    const HistoryRecord* row = nullptr;  // id, device, data type, saved_at, origin, bytes, damage
    bool known_layout = false;           // a mirelo214k_2 record: the fields below are set
    std::optional<std::string> stamp;    // local ISO time; nothing when the stamp is not valid
    std::string stamp_hex;               // the stamp's 7 bytes
    uint32_t data_id = 0;
    std::vector<RegisterValue> registers;  // 182..835, in address order
};

DumpedRecord DecodeForDump(const HistoryRecord& row);
