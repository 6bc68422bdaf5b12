// Where the records that devices save go. The observer hands each one over during the device's
// SaveDeviceHistory call; the sink stores it and reports what became of it as a HistoryResult
// happening (and an ErrorReport when it could not be stored), now or later, from its own thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "outputs/history/alarm_change.h"

class DeviceState;

struct SavedRecord {
    uint32_t device = 0;
    int32_t data_type = 0;
    std::string saved_at;  // host local time, ISO 8601 with milliseconds
    std::vector<unsigned char> bytes;
    bool restore = false;  // saved while the device was given its stored record back
};

class HistorySink {
public:
    virtual ~HistorySink() = default;
    // state may be null (a device devhost does not track).
    virtual void Submit(SavedRecord record, DeviceState* state) = 0;
    // An alarm change for the alarm journal, stored like the records (never on the poll's path);
    // one that cannot be stored is reported as an ErrorReport of its device.
    virtual void SubmitAlarm(AlarmChange change) { (void)change; }
    // Everything submitted so far is stored or reported as not stored.
    virtual void Close() {}
};
