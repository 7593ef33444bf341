/*
 * Converts between time_t and HTTP date text, in UTC throughout. Parsing tries three layouts in
 * turn, and the first that fits the whole text hands its fields to build, which checks ranges and
 * makes the time.
 */
#include "base/http_date.h"

#include <cstdio>
#include <cstring>

namespace velloran::base {

namespace {
// Indexed by tm_wday and tm_mon, so Sunday and January must come first.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int monthIndex(std::string_view m) {
  for (int i = 0; i < 12; ++i) {
    if (m == kMonths[i]) return i;
  }
  return -1;
}

std::optional<std::time_t> build(int year, int mon, int day, int h, int m, int s) {
  // An unknown month name arrives as -1 and is refused here. Second 60 is allowed for leap
  // seconds; timegm carries it into the next minute.
  if (mon < 0 || day < 1 || day > 31 || h > 23 || m > 59 || s > 60 || year < 1970) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  return ::timegm(&tm);
}
}  // namespace

std::string formatHTTPDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<std::time_t> parseHTTPDate(std::string_view text) {
  std::string s(text);
  char wd[16] = {}, mon[4] = {};
  // sscanf leaves %n out of its count, so seven fields can match with "GMT" missing. Then n stays
  // 0 and the size comparison fails, as it does for trailing text.
  int day, year, h, m, sec, n = 0;
  // IMF-fixdate
  if (std::sscanf(s.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d GMT%n", wd, &day, mon, &year, &h, &m, &sec, &n) == 7 &&
      static_cast<size_t>(n) == s.size()) {
    return build(year, monthIndex(mon), day, h, m, sec);
  }
  // RFC 850: two-digit year, read as 1970-2069
  n = 0;
  if (std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d GMT%n", wd, &day, mon, &year, &h, &m, &sec, &n) == 7 &&
      static_cast<size_t>(n) == s.size()) {
    // 94 becomes 1994 and 69 becomes 2069.
    return build(year < 70 ? 2000 + year : 1900 + year, monthIndex(mon), day, h, m, sec);
  }
  // asctime
  n = 0;
  if (std::sscanf(s.c_str(), "%3s %3s %d %2d:%2d:%2d %4d%n", wd, mon, &day, &h, &m, &sec, &year, &n) == 7 &&
      static_cast<size_t>(n) == s.size()) {
    return build(year, monthIndex(mon), day, h, m, sec);
  }
  return std::nullopt;
}

}  // namespace velloran::base
