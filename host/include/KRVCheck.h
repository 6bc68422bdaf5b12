// Optional checks a device plug-in offers to the host's configuration check (`devhost check`).
//
// A plug-in may export either function below, with C linkage and default visibility, beside
// get_providers. The host looks them up with dlsym in the plug-in itself; a plug-in without them
// loads and runs as before, and the host then applies only its own generic checks to its types.
// Both are called on the host's main thread, before any device of the plug-in is polled, and
// never at the same time as each other; they must not keep the pointers they are given.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Receives one warning: a whole line of UTF-8 text without its "warning: " and without a
// newline, saying what is probably not meant and how to mend it. The text is copied at once.
typedef void (*KRVCheckWarnFn)(void* context, const char* warning);

// Checks one device entry of the host's configuration: device_json is the entry as the
// configuration holds it, as JSON text (an object with at least "type", "data_id", "ip",
// "port"). Only entries of types this plug-in serves are handed to it. Each thing the plug-in
// would not do as the entry seems to mean is given to warn(context, text), once.
// Returns 0 when the entry was checked (with or without warnings), non-zero when device_json
// could not be read; the host then reports an error for the entry.
typedef int (*KRVCheckDeviceFn)(const char* device_json, KRVCheckWarnFn warn, void* context);
int check_device(const char* device_json, KRVCheckWarnFn warn, void* context);

// Receives one stretch of the registers a record holds: count 16-bit registers from
// first_register on, each as two bytes (low byte first) from byte_offset of the record on.
typedef void (*KRVRecordSpanFn)(void* context, uint32_t first_register, uint32_t count,
                                uint32_t byte_offset);

// Describes the record that devices of device_type hand to SendSP after a completed round:
// each stretch of registers it holds, by span(context, ...). The host reads named signals from
// these registers and warns of a signal whose registers the record does not hold.
// Returns 0 when the type is this plug-in's and was described, non-zero otherwise.
typedef int (*KRVDescribeRecordFn)(const char* device_type, KRVRecordSpanFn span, void* context);
int describe_record(const char* device_type, KRVRecordSpanFn span, void* context);

#ifdef __cplusplus
}
#endif
