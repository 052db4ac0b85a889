// The helpers plugins share.
#include <gtest/gtest.h>

#include "loader/plugin-support.h"

using namespace Dravon::Plugins;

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
    for (const auto& Argument : SplitArguments(Case.Arguments)) Got.push_back({Argument.Word, Argument.Key, Argument.Value});
    EXPECT_EQ(Got, Case.Words) << Case.Arguments;
  }
}

TEST(PluginSupportTest, DecimalsAndLogText) {
  EXPECT_TRUE(IsDecimal("0", 1));
  EXPECT_TRUE(IsDecimal("123456789", 9));
  for (const char* Text : {"", "1234567890", "-1", "+1", "1 ", "0x1", "1.5"}) EXPECT_FALSE(IsDecimal(Text, 9)) << Text;
  EXPECT_EQ(EscapeForLog(std::string("a\nb\rc\\d\te\x1b\x7f\0f", 13)), "a\\nb\\rc\\\\d\\x09e\\x1b\\x7f\\x00f");
  EXPECT_EQ(EscapeForLog("plain text, ünïcode"), "plain text, ünïcode");
}
