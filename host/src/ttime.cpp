/*
 * Converts between a posix_time and a seven-byte stamp: year, month and day as one decimal number
 * in four bytes, the minute of the day in two and the second in one, low byte first. get_ttime
 * writes the stamp and decode_ttime reads it back. A special time becomes all zeros, which decodes
 * to not_a_date_time because year 0 is out of range.
 */
#include "KRVTime.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>

namespace {

void put_le(unsigned char* p, uint32_t v, int n)
{
    for (int i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t get_le(const unsigned char* p, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

}  // namespace

ttime_t get_ttime(boost::posix_time::ptime t)
{
    ttime_t stamp{};
    if (t.is_special()) return stamp;
    const auto date = t.date();
    const auto tod = t.time_of_day();
    const uint32_t ymd = static_cast<uint32_t>(date.year()) * 10000u +
                         static_cast<uint32_t>(date.month()) * 100u +
                         static_cast<uint32_t>(date.day());
    put_le(&stamp[0], ymd, 4);
    // 13:45 is minute 825, hex 0339, stored as 39 03.
    put_le(&stamp[4], static_cast<uint32_t>(tod.hours() * 60 + tod.minutes()), 2);
    stamp[6] = static_cast<unsigned char>(tod.seconds());
    return stamp;
}

boost::posix_time::ptime decode_ttime(const unsigned char* stamp)
{
    using boost::posix_time::ptime;
    const uint32_t ymd = get_le(stamp, 4);
    const uint32_t minute = get_le(stamp + 4, 2);
    const uint32_t second = stamp[6];
    const uint32_t year = ymd / 10000, month = ymd / 100 % 100, day = ymd % 100;
    // The year is bounded before it is narrowed to unsigned short, which would turn 67536 into
    // 2000. The day has no upper bound here: the date constructor throws for one past the month's
    // end.
    if (year < 1400 || year > 9999 || month < 1 || month > 12 || day < 1 || minute > 1439 ||
        second > 59)
        return ptime();
    try {
        boost::gregorian::date d(static_cast<unsigned short>(year),
                                 static_cast<unsigned short>(month),
                                 static_cast<unsigned short>(day));
        return ptime(d, boost::posix_time::hours(minute / 60) +
                            boost::posix_time::minutes(minute % 60) +
                            boost::posix_time::seconds(second));
    } catch (const std::exception&) {
        return ptime();  // 31 February and the like
    }
}
