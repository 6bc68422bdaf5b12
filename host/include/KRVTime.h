// The host's 7-byte time stamp.
//
// Layout (all parts little-endian, local time):
//   bytes 0-3  unsigned 32-bit  date as the decimal number YYYYMMDD (20261218 for 18 Dec 2026)
//   bytes 4-5  unsigned 16-bit  minute of the day, 0 to 1439 (hour * 60 + minute)
//   byte  6    unsigned 8-bit   second, 0 to 59
// A not-a-date-time or other special time gives seven zero bytes.
#pragma once

#include <array>
#include <cstdint>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "KRVApi.h"

using ttime_t = std::array<unsigned char, 7>;

// The stamp of `t`. A device calls it when it completes a round, to stamp its record with the
// round's local time (boost::posix_time::second_clock::local_time()). Any thread.
KRV_API ttime_t get_ttime(boost::posix_time::ptime t);

// Turns a stamp back into the local time it stands for; not_a_date_time when the bytes are
// all zero or do not form a valid date and time. For a device that restores a record
// (LoadFromCache) and wants the time of its round back. Any thread.
KRV_API boost::posix_time::ptime decode_ttime(const unsigned char* stamp);
