// What reaches a log line or an error from outside: control characters
// written out, UTF-8 kept, long texts cut with the count of what was left out.
#include <gtest/gtest.h>

#include <string>

#include "application/printable.h"

namespace {

TEST(PrintableTest, ControlCharactersAreWrittenOutAndLongTextsCut) {
  using namespace std::string_literals;
  const struct {
    std::string Text;
    std::size_t Most;
    std::string Printed;
  } Cases[] = {
      {"plain text, 100% \\ kept", std::string::npos, "plain text, 100% \\ kept"},
      {"to/\0\nerror: forged"s, std::string::npos, "to/\\x00\\nerror: forged"},
      {"a\tb\rc\x1b[31m\x7f\x1f", std::string::npos, "a\\tb\\rc\\x1b[31m\\x7f\\x1f"},
      // UTF-8 kept; bytes no UTF-8 sequence holds, and C1 controls (the
      // 8-bit CSI U+009B, NEL U+0085), written out.
      {"Gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80 \xc2\xa0", std::string::npos, "Gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80 \xc2\xa0"},
      {"\xff\xfe \x9b[2J \xc0\xaf \xed\xa0\x80 \xe2\x82", std::string::npos,
       "\\xff\\xfe \\x9b[2J \\xc0\\xaf \\xed\\xa0\\x80 \\xe2\\x82"},
      {"\xc2\x9b[2J\xc2\x85", std::string::npos, "\\xc2\\x9b[2J\\xc2\\x85"},
      {"\xc3\xbc", 1, "\\xc3 ... (1 more bytes)"},
      {"abcdef", 4, "abcd ... (2 more bytes)"},
      {"ab\ncd", 3, "ab\\n ... (2 more bytes)"},
      {"abcd", 4, "abcd"},
      {"", 0, ""},
  };
  for (const auto& Case : Cases) EXPECT_EQ(Dravon::Printable(Case.Text, Case.Most), Case.Printed) << Case.Printed;
}

}  // namespace
