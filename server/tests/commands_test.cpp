// The server's command table: every line a client may send, read against
// the table's rows (the reading of each shape is lineprotocol's own test).
#include <gtest/gtest.h>

#include <string>

#include "server/net/commands.h"

using Dravon::Server::cCommands;

TEST(CommandsTest, EveryLineReadAgainstTheTable) {
  const struct {
    std::string Line;
    const char* Name;  // null: unknown; "": an empty line
    std::string Argument, Text = "";
  } Cases[] = {
      {"SEND hello world", "SEND", "hello world"},
      {"SEND", "SEND", ""},
      {"SEND a\\nb\r", "SEND", "a\nb"},
      {"SEND  two spaces", "SEND", " two spaces"},
      {"SUBSCRIBE echo", "SUBSCRIBE", "echo"},
      {"UNSUBSCRIBE echo", "UNSUBSCRIBE", "echo"},
      {"SUBSCRIBE", nullptr, ""},
      {"PLUGINS", "PLUGINS", ""},
      {"PLUGINS\r", "PLUGINS", ""},
      {"PLUGINS x", nullptr, ""},
      {"BYE", "BYE", ""},
      {"send x", nullptr, ""},
      {"", "", ""},
      {"\r", "", ""},
      {"TO echo hello  world", "TO", "echo", "hello  world"},
      {"TO echo a\\nb", "TO", "echo", "a\nb"},
      {"TO echo", "TO", "echo", ""},
      {"TO", nullptr, ""},
      {"TO  echo  hi", "TO", "echo", " hi"},  // runs of spaces between words; the text as sent
      {"TO ", nullptr, ""},
      {"  PLUGINS  ", "PLUGINS", ""},
      {"SUBSCRIBE  echo ", "SUBSCRIBE", "echo"},
      {"ROUTE  a   b ", "ROUTE", "a", "b"},
      {"HELP", "HELP", ""},
      {"HELP  TO ", "HELP", "TO"},
      {"HELP TO SEND", nullptr, ""},
      {"RECORD", "RECORD", ""},
      {"RECORD  STOP ", "RECORD", "STOP"},
      {"RECORD PAUSE", nullptr, ""},
      {"AUTH  two  spaces", "AUTH", " two  spaces"},
      {"ROUTE joystick board", "ROUTE", "joystick", "board"},
      {"UNROUTE joystick board\r", "UNROUTE", "joystick", "board"},
      {"ROUTE joystick", nullptr, ""},
      {"ROUTE a b c", nullptr, ""},
      {"ROUTE a ", nullptr, ""},
      {"ROUTES", "ROUTES", ""},
      {"ROUTES x", nullptr, ""},
      {"AUTH s3cret token", "AUTH", "s3cret token"},
      {"AUTH", nullptr, ""},
      {"REPLAY", "REPLAY", ""},
      {"REPLAY  PAUSE ", "REPLAY", "PAUSE"},
      {"REPLAY PLAY", "REPLAY", "PLAY"},
      {"REPLAY SEEK 12.5", "REPLAY", "SEEK", "12.5"},
      {"REPLAY RATE  2 ", "REPLAY", "RATE", "2"},
      {"REPLAY SEEK", nullptr, ""},
      {"REPLAY SEEK 1 2", nullptr, ""},
      {"REPLAY PLAY now", nullptr, ""},
      {"REPLAY STOP", nullptr, ""},
      {"RESTART  board ", "RESTART", "board"},
      {"RESTART", nullptr, ""},
      {"RESTART a b", nullptr, ""},
  };
  for (const auto& Case : Cases) {
    const Dravon::LineProtocol::tParsed Parsed = cCommands::Parse(Case.Line);
    const char* Name = Parsed.Row == Dravon::LineProtocol::Row_Empty ? "" : cCommands::NameOf(Parsed.Row);
    EXPECT_EQ(Name == nullptr ? "(unknown)" : std::string(Name), Case.Name == nullptr ? "(unknown)" : Case.Name)
        << Case.Line;
    EXPECT_EQ(Parsed.Argument, Case.Argument) << Case.Line;
    EXPECT_EQ(Parsed.Text, Case.Text) << Case.Line;
  }
}

