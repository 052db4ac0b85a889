// The helpers plugins share.
#include <gtest/gtest.h>

#include "loader/plugin-support.h"

using namespace Dravon::Plugins;

// Only the first equals sign splits, so "key=a=b" gives the value "a=b". "flag" and "empty=" both
// give an empty value; only Word tells them apart.
TEST(PluginSupportTest, ArgumentsSplitAtRunsOfBlanksAndAtTheFirstEqualsSign) {
  const struct {
    const char* Arguments;
    std::vector<std::vector<std::string>> Words;  // word, key, value
  } Cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"device=/dev/ttyUSB0 baud=115200",
       {{"device=/dev/ttyUSB0", "device", "/dev/ttyUSB0"}, {"baud=115200", "baud", "115200"}}},
      {"  a=1\t\tb=2  ", {{"a=1", "a", "1"}, {"b=2", "b", "2"}}},
      {"key=a=b", {{"key=a=b", "key", "a=b"}}},
      {"flag", {{"flag", "flag", ""}}},
      {"empty=", {{"empty=", "empty", ""}}},
      {"=value", {{"=value", "", "value"}}},
  };
  for (const auto& Case : Cases) {
    std::vector<std::vector<std::string>> Got;
    // Flattened to strings, which gtest can compare and print.
    for (const auto& Argument : SplitArguments(Case.Arguments)) Got.push_back({Argument.Word, Argument.Key, Argument.Value});
    EXPECT_EQ(Got, Case.Words) << Case.Arguments;
  }
}

TEST(PluginSupportTest, DecimalsAndLogText) {
  // The second argument is the most digits allowed; nine digits always fit an int.
  EXPECT_TRUE(IsDecimal("0", 1));
  EXPECT_TRUE(IsDecimal("123456789", 9));
  for (const char* Text : {"", "1234567890", "-1", "+1", "1 ", "0x1", "1.5"}) EXPECT_FALSE(IsDecimal(Text, 9)) << Text;
  // The length is given because the text holds a zero byte, where a plain literal would end.
  EXPECT_EQ(EscapeForLog(std::string("a\nb\rc\\d\te\x1b\x7f\0f", 13)), "a\\nb\\rc\\\\d\\x09e\\x1b\\x7f\\x00f");
  EXPECT_EQ(EscapeForLog("plain text, ünïcode"), "plain text, ünïcode");
  EXPECT_EQ(PercentDecoded("a%2Bb%2fc%3d%25"), "a+b/c=%");
  EXPECT_EQ(PercentDecoded(std::string("%00x", 4)), std::string("\0x", 2));
  // A percent sign without two hex digits after it stays as it is.
  for (const char* Kept : {"", "plain", "%", "%4", "a%4", "%zz", "%g0", "100%"}) EXPECT_EQ(PercentDecoded(Kept), Kept);
}

TEST(PluginSupportTest, ALogLimitPassesOncePerIntervalAndCountsWhatItHeldBack) {
  using std::chrono::milliseconds;
  const auto Start = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  cLogLimit Limit(milliseconds(1000));
  // The interval runs from the last text passed: 1 and 999 are held back, 1000 passes and reports
  // those 2, and the count starts again. At 6000, exactly 1000 after 5000, nothing was held, so
  // nothing is added. A held text stays unchanged.
  const struct {
    int AtMs;
    bool Passes;
    const char* Logged;
  } Steps[] = {
      {0, true, "x"},     {1, false, "x"},    {999, false, "x"}, {1000, true, "x (and 2 more since)"},
      {1500, false, "x"}, {5000, true, "x (and 1 more since)"}, {6000, true, "x"},
  };
  for (const auto& Step : Steps) {
    std::string Text = "x";
    EXPECT_EQ(Limit.Pass(&Text, Start + milliseconds(Step.AtMs)), Step.Passes) << Step.AtMs;
    EXPECT_EQ(Text, Step.Logged) << Step.AtMs;
  }
}

TEST(PluginSupportTest, ABackoffDoublesUpToItsLongestAndStartsOver) {
  cBackoff Bridge(500, 10000);  // the MQTT bridge's
  std::vector<int> Waits;
  for (int Try = 0; Try < 7; ++Try) Waits.push_back(Bridge.Next());
  // Doubling 8000 would give 16000, so the longest wait, 10000, takes over and stays.
  EXPECT_EQ(Waits, (std::vector<int>{500, 1000, 2000, 4000, 8000, 10000, 10000}));
  Bridge.Reset();
  EXPECT_EQ(Bridge.Next(), 500);
  EXPECT_EQ(Bridge.Next(), 1000);
  // Zero and negative limits are raised to 1, so a caller never gets a wait of 0 or less.
  cBackoff Odd(0, -5);
  EXPECT_EQ(Odd.Next(), 1);
  EXPECT_EQ(Odd.Next(), 1);
  // Doubling 2000000000 would overflow an int; the result must be the limit instead.
  cBackoff Large(2000000000, 2147483647);
  EXPECT_EQ(Large.Next(), 2000000000);
  EXPECT_EQ(Large.Next(), 2147483647);
}
