/*
 * Formats clock times and device stamps as ISO 8601 text. The clock functions share TimeText,
 * which adds the milliseconds and, on request, the zone's offset; StampText goes through Boost
 * instead and does no zone conversion of its own.
 */
#include "text/time_text.h"

#include <cstdio>
#include <ctime>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "KRVTime.h"

namespace {

std::string TimeText(std::chrono::system_clock::time_point t, bool with_offset)
{
    using namespace std::chrono;
    const auto since_epoch = duration_cast<milliseconds>(t.time_since_epoch());
    // floor rounds down also before 1970, which keeps ms within 0 to 999: for -1 ms secs is -1 and
    // ms is -1 + 1000 = 999. A plain cast would give second 0 and ms -1.
    const std::time_t secs = static_cast<std::time_t>(floor<seconds>(since_epoch).count());
    const int ms = static_cast<int>(since_epoch.count() - static_cast<long long>(secs) * 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    if (!with_offset) return text;
    // The zone's offset at that moment (summer time included), as +hh:mm or -hh:mm.
    const long offset_minutes = tm.tm_gmtoff / 60;
    // The sign is written apart from the digits: -210 minutes gives "-03:30", and -30 keeps its
    // minus although its hour part is 0.
    const long minutes = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    char offset[48];
    std::snprintf(offset, sizeof offset, "%c%02ld:%02ld", offset_minutes < 0 ? '-' : '+',
                  minutes / 60, minutes % 60);
    return std::string(text) + offset;
}

}  // namespace

std::string LocalTimeText(std::chrono::system_clock::time_point t)
{
    return TimeText(t, false);
}

std::string OffsetTimeText(std::chrono::system_clock::time_point t)
{
    return TimeText(t, true);
}

std::string NowText()
{
    return LocalTimeText(std::chrono::system_clock::now());
}

std::optional<std::string> StampText(const unsigned char* stamp)
{
    const boost::posix_time::ptime t = decode_ttime(stamp);
    // A special value, such as not_a_date_time, has no calendar fields to print, so it has to be
    // caught before they are read.
    if (t.is_special()) return std::nullopt;
    // A stamp holds whole seconds: to_iso_extended_string's text, without its stream.
    const auto date = t.date().year_month_day();
    const auto time = t.time_of_day();
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(date.year),
                  static_cast<int>(date.month), static_cast<int>(date.day),
                  static_cast<int>(time.hours()), static_cast<int>(time.minutes()),
                  static_cast<int>(time.seconds()));
    return std::string(text);
}
