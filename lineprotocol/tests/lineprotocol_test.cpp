// The line protocol's codec: escaping both ways, parsing, token comparison,
// UTF-8 for the wire.
#include <gtest/gtest.h>

#include "lineprotocol/lineprotocol.h"

using namespace Dravon::LineProtocol;

TEST(ProtocolTest, EscapeAndUnescape) {
  const struct {
    std::string Plain, Escaped;
  } Cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a\nb", "a\\nb"},
      {"back\\slash", "back\\\\slash"},
      {"\\n", "\\\\n"},
      {"\n\n", "\\n\\n"},
      {"tab\tand\r", "tab\tand\\r"},
      {"crlf\r\n", "crlf\\r\\n"},
  };
  for (const auto& Case : Cases) {
    std::string Escaped = "kept:";
    AppendEscaped(&Escaped, Case.Plain);
    EXPECT_EQ(Escaped, "kept:" + Case.Escaped);
    EXPECT_EQ(Unescape(Case.Escaped), Case.Plain);
  }
  EXPECT_EQ(Unescape("odd\\x and end\\"), "odd\\x and end\\");
  std::string Delivery;
  AppendDelivery(&Delivery, "echo", "a\nb\\\r");
  EXPECT_EQ(Delivery, "MESSAGE echo a\\nb\\\\\\r\n");
}

TEST(ProtocolTest, Parse) {
  const struct {
    std::string Line;
    tCommandKind Kind;
    std::string Argument, Text = "";
  } Cases[] = {
      {"SEND hello world", Command_Send, "hello world"},
      {"SEND", Command_Send, ""},
      {"SEND a\\nb\r", Command_Send, "a\nb"},
      {"SEND  two spaces", Command_Send, " two spaces"},
      {"SUBSCRIBE echo", Command_Subscribe, "echo"},
      {"UNSUBSCRIBE echo", Command_Unsubscribe, "echo"},
      {"SUBSCRIBE", Command_Unknown, ""},
      {"PLUGINS", Command_Plugins, ""},
      {"PLUGINS\r", Command_Plugins, ""},
      {"PLUGINS x", Command_Unknown, ""},
      {"BYE", Command_Bye, ""},
      {"send x", Command_Unknown, ""},
      {"", Command_Empty, ""},
      {"\r", Command_Empty, ""},
      {"TO echo hello  world", Command_To, "echo", "hello  world"},
      {"TO echo a\\nb", Command_To, "echo", "a\nb"},
      {"TO echo", Command_To, "echo", ""},
      {"TO", Command_Unknown, ""},
      {"TO  echo  hi", Command_To, "echo", " hi"},  // runs of spaces between words; the text as sent
      {"TO ", Command_Unknown, ""},
      {"  PLUGINS  ", Command_Plugins, ""},
      {"SUBSCRIBE  echo ", Command_Subscribe, "echo"},
      {"ROUTE  a   b ", Command_Route, "a", "b"},
      {"HELP", Command_Help, ""},
      {"HELP  TO ", Command_Help, "TO"},
      {"HELP TO SEND", Command_Unknown, ""},
      {"AUTH  two  spaces", Command_Auth, " two  spaces"},
      {"ROUTE joystick board", Command_Route, "joystick", "board"},
      {"UNROUTE joystick board\r", Command_Unroute, "joystick", "board"},
      {"ROUTE joystick", Command_Unknown, ""},
      {"ROUTE a b c", Command_Unknown, ""},
      {"ROUTE a ", Command_Unknown, ""},
      {"ROUTES", Command_Routes, ""},
      {"ROUTES x", Command_Unknown, ""},
      {"AUTH s3cret token", Command_Auth, "s3cret token"},
      {"AUTH", Command_Unknown, ""},
      {"REPLAY", Command_Replay, ""},
      {"REPLAY  PAUSE ", Command_Replay, "PAUSE"},
      {"REPLAY PLAY", Command_Replay, "PLAY"},
      {"REPLAY SEEK 12.5", Command_Replay, "SEEK", "12.5"},
      {"REPLAY RATE  2 ", Command_Replay, "RATE", "2"},
      {"REPLAY SEEK", Command_Unknown, ""},
      {"REPLAY SEEK 1 2", Command_Unknown, ""},
      {"REPLAY PLAY now", Command_Unknown, ""},
      {"REPLAY STOP", Command_Unknown, ""},
      {"RESTART  board ", Command_Restart, "board"},
      {"RESTART", Command_Unknown, ""},
      {"RESTART a b", Command_Unknown, ""},
  };
  for (const auto& Case : Cases) {
    tCommand Command = Parse(Case.Line);
    EXPECT_EQ(Command.Kind, Case.Kind) << Case.Line;
    EXPECT_EQ(Command.Argument, Case.Argument) << Case.Line;
    EXPECT_EQ(Command.Text, Case.Text) << Case.Line;
  }
}

TEST(ProtocolTest, TokensEqual) {
  EXPECT_TRUE(TokensEqual("s3cret", "s3cret"));
  for (const char* Offered : {"s3cre", "s3crett", "S3cret", "s3creT", "", "s3cret "})
    EXPECT_FALSE(TokensEqual(Offered, "s3cret")) << Offered;
  EXPECT_FALSE(TokensEqual("", ""));  // an empty token is never a password
}

// One splitter for every transport: streams in pieces, whole datagrams and
// frames, the limit without the line end.
TEST(ProtocolTest, IllFormedUtf8IsReplaced) {
  const std::string R = "\xEF\xBF\xBD";
  const struct {
    std::string Text, Valid;
  } Cases[] = {
      {"plain ascii", "plain ascii"},
      {"Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\xA4\x96 \xF4\x8F\xBF\xBF", "Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\xA4\x96 \xF4\x8F\xBF\xBF"},
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"two \xFF\xFE", "two " + R + R},
      {"\xC0\xAF", R + R},                  // overlong
      {"\xE0\x80\xAF", R + R + R},          // overlong
      {"\xED\xA0\x80", R + R + R},          // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
      {"end \xE2\x82", "end " + R},         // cut short
      {"\xF0\x90\x80", R},
  };
  for (const auto& Case : Cases) EXPECT_EQ(WithValidUtf8(Case.Text), Case.Valid) << Case.Valid;
}
