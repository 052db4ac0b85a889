// UTC as text and back: the form, the millisecond, and what is refused.
#include <gtest/gtest.h>

#include "application/utc-text.h"

TEST(UtcTextTest, FormatsAndParsesBack) {
  const struct {
    uint64_t Ns;
    const char* Text;
  } Cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1766660591729000000ull, "2025-12-25T11:03:11.729Z"},
      {1766660591729999999ull, "2025-12-25T11:03:11.729Z"},  // cut to the millisecond, not rounded
      {951782400001000000ull, "2000-02-29T00:00:00.001Z"},
      {4102444799999000000ull, "2099-12-31T23:59:59.999Z"},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(Dravon::UtcText(Case.Ns), Case.Text);
    // Starts at 1 so that the row for time 0 proves that the result was written.
    uint64_t Parsed = 1;
    ASSERT_TRUE(Dravon::ParseUtcText(Case.Text, &Parsed)) << Case.Text;
    // Digits below the millisecond are lost in the text: 1766660591729999999 comes back as
    // 1766660591729000000.
    EXPECT_EQ(Parsed, Case.Ns / 1000000 * 1000000) << Case.Text;
  }
}

// The rows cover wrong lengths, wrong separators, a sign in place of a digit, dates and times that
// do not exist, and a well-formed time before 1970.
TEST(UtcTextTest, RefusesWhatIsNotTheFormOrNoTime) {
  for (const char* Text : {"", "2025-12-25T11:03:11.729", "2025-12-25T11:03:11.72Z", "2025-12-25T11:03:11.7290Z",
                           "2025-12-25 11:03:11.729Z", "2025-12-25T11:03:11,729Z", "2025-13-01T00:00:00.000Z",
                           "2025-04-31T00:00:00.000Z", "2025-02-29T00:00:00.000Z", "2025-12-25T24:00:00.000Z",
                           "2025-12-25T23:59:60.000Z", "1969-12-31T23:59:59.999Z", "+025-12-25T11:03:11.729Z",
                           "2025-12-25T11:03:11.729Zx"}) {
    // A start value of 7 shows that a refused text leaves the result untouched.
    uint64_t Parsed = 7;
    EXPECT_FALSE(Dravon::ParseUtcText(Text, &Parsed)) << Text;
    EXPECT_EQ(Parsed, 7u) << Text;
  }
}
