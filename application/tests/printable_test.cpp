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
      {"Gr\xc3\xbc\xc3\x9f \xff\xfe", std::string::npos, "Gr\xc3\xbc\xc3\x9f \xff\xfe"},
      {"abcdef", 4, "abcd ... (2 more bytes)"},
      {"ab\ncd", 3, "ab\\n ... (2 more bytes)"},
      {"abcd", 4, "abcd"},
      {"", 0, ""},
  };
  for (const auto& Case : Cases) EXPECT_EQ(Dravon::Printable(Case.Text, Case.Most), Case.Printed) << Case.Printed;
}

}  // namespace
