/*
 * Turns nanoseconds since 1970 into a fixed 24-character UTC text and back. Parsing first checks
 * the text against a pattern, then reads its fields, and lets timegm decide whether that date and
 * time exist.
 */
#include "application/utc-text.h"

#include <cstdio>
#include <ctime>

namespace Dravon {

std::string UtcText(uint64_t Ns) {
  const time_t Seconds = static_cast<time_t>(Ns / 1000000000ull);
  tm Utc{};
  gmtime_r(&Seconds, &Utc);
  char Text[96];
  // Integer division cuts to the millisecond: 729999999 ns within a second prints as 729.
  std::snprintf(Text, sizeof(Text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", Utc.tm_year + 1900, Utc.tm_mon + 1,
                Utc.tm_mday, Utc.tm_hour, Utc.tm_min, Utc.tm_sec, static_cast<int>(Ns / 1000000ull % 1000));
  return Text;
}

bool ParseUtcText(const std::string& Text, uint64_t* UnixNanoseconds) {
  // "YYYY-MM-DDTHH:MM:SS.mmmZ": digits where the form has them, its
  // separators elsewhere.
  static const char Form[] = "dddd-dd-ddTdd:dd:dd.dddZ";
  // sizeof counts the closing zero, hence the -1. Equal lengths keep the indexes below within both
  // texts.
  if (Text.size() != sizeof(Form) - 1) return false;
  for (size_t Index = 0; Index < Text.size(); ++Index) {
    const bool Digit = Text[Index] >= '0' && Text[Index] <= '9';
    if (Form[Index] == 'd' ? !Digit : Text[Index] != Form[Index]) return false;
  }
  // Does no checking of its own: the loop above has ensured digits here.
  auto Field = [&Text](size_t At, size_t Length) {
    int Value = 0;
    for (size_t Index = At; Index < At + Length; ++Index) Value = Value * 10 + (Text[Index] - '0');
    return Value;
  };
  tm Utc{};
  Utc.tm_year = Field(0, 4) - 1900;
  Utc.tm_mon = Field(5, 2) - 1;
  Utc.tm_mday = Field(8, 2);
  Utc.tm_hour = Field(11, 2);
  Utc.tm_min = Field(14, 2);
  Utc.tm_sec = Field(17, 2);
  // Copied before timegm, which rewrites Utc: 31 April becomes 1 May there, and only the copy
  // reveals it.
  const tm Asked = Utc;
  const time_t Seconds = timegm(&Utc);
  // timegm carries a day or second beyond its range over: such a time does not exist.
  if (Seconds < 0 || Utc.tm_year != Asked.tm_year || Utc.tm_mon != Asked.tm_mon || Utc.tm_mday != Asked.tm_mday ||
      Utc.tm_hour != Asked.tm_hour || Utc.tm_min != Asked.tm_min || Utc.tm_sec != Asked.tm_sec)
    return false;
  *UnixNanoseconds = static_cast<uint64_t>(Seconds) * 1000000000ull + static_cast<uint64_t>(Field(20, 3)) * 1000000ull;
  return true;
}

}  // namespace Dravon
