/*
 * Saves each record in the caller's thread, then publishes a HistoryResult whether or not the save
 * worked.
 */
#include "history_sink.h"

#include <exception>

#include "device_board.h"
#include "fan_out.h"
#include "history_store.h"

void DirectHistory::Submit(SavedRecord record, DeviceState* state)
{
    HistoryResult result;
    result.length = static_cast<uint32_t>(record.bytes.size());
    try {
        store_.Save(record.device, record.data_type, record.saved_at, record.bytes.data(),
                    record.bytes.size());
        result.stored = true;
    } catch (const std::exception& e) {
        // state may be null, and then the failure is not counted; its ErrorReport still goes out,
        // ahead of the result.
        if (state != nullptr) ++state->history_failures;
        fan_out_.Publish(MakeHappening(record.device, ErrorReport{"SaveDeviceHistory", e.what()}));
    }
    fan_out_.Publish(MakeHappening(record.device, result));
}
