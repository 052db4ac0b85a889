// A message text as JSON: its key=value words as typed fields, checked
// against nlohmann-json's parser (what is made must parse, to these values).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/observe/message-json.h"

using Dravon::Server::MessageJson;
using nlohmann::json;

// The first row with no "=" word yields only the text field. Fields follow in the order of their
// words, and a repeated key such as k=1 k=2 keeps 1.
TEST(MessageJsonTest, KeyValueWordsBecomeTypedFields) {
  const struct {
    std::string Text, Json;
  } Cases[] = {
      {"plain words", R"({"text":"plain words"})"},
      {"move speed=1.5 count=3 on=true off=false mode=auto",
       R"({"text":"move speed=1.5 count=3 on=true off=false mode=auto","speed":1.5,"count":3,"on":true,"off":false,"mode":"auto"})"},
      {"n=-0 e=2.5e-3 big=1E9", R"({"text":"n=-0 e=2.5e-3 big=1E9","n":-0,"e":2.5e-3,"big":1E9})"},
      // Not numbers as JSON writes them: strings.
      {"a=01 b=1. c=.5 d=+1 e=0x10 f=1e g=nan h=True",
       R"({"text":"a=01 b=1. c=.5 d=+1 e=0x10 f=1e g=nan h=True","a":"01","b":"1.","c":".5","d":"+1","e":"0x10","f":"1e","g":"nan","h":"True"})"},
      // The first of a key wins; text is never overwritten; "=x" and "k="
      {"text=forged k=1 k=2 =x empty= a=b=c", R"({"text":"text=forged k=1 k=2 =x empty= a=b=c","k":1,"empty":"","a":"b=c"})"},
      {"quote=\"q\" back=\\ tab=\t nl=\n", "{\"text\":\"quote=\\\"q\\\" back=\\\\ tab=\\t nl=\\n\",\"quote\":\"\\\"q\\\"\",\"back\":\"\\\\\",\"tab\":\"\\t\",\"nl\":\"\\n\"}"},
      {"bad=\xff ctl=\x01", "{\"text\":\"bad=\xEF\xBF\xBD ctl=\\u0001\",\"bad\":\"\xEF\xBF\xBD\",\"ctl\":\"\\u0001\"}"},
      {"", R"({"text":""})"},
      {"  two  spaces=2 ", R"({"text":"  two  spaces=2 ","spaces":2})"},
  };
  for (const auto& Case : Cases) {
    const std::string Made = MessageJson(Case.Text);
    // Compares bytes, not values, so field order and the spelling of numbers count: big=1E9 must
    // stay 1E9, which a comparison of parsed values could not tell from 1000000000.0.
    EXPECT_EQ(Made, Case.Json) << Case.Text;
    // With exceptions turned off, a parse error gives a discarded value, so a bad row is reported
    // with its text and the later rows still run.
    EXPECT_FALSE(json::parse(Made, nullptr, false).is_discarded()) << Made;
  }
  // The parsed values, as a viewer reads them.
  const json Parsed = json::parse(MessageJson("odometry x=12.25 y=-3 moving=true"));
  EXPECT_EQ(Parsed["x"].get<double>(), 12.25);
  EXPECT_EQ(Parsed["y"].get<int>(), -3);
  EXPECT_EQ(Parsed["moving"].get<bool>(), true);
  // text, x, y and moving; "odometry" has no "=" and adds no field.
  EXPECT_EQ(Parsed.size(), 4u);
}

// A byte to escape is found wherever it stands in a long text (the text is
// looked through eight bytes at a time), and so is a non-UTF-8 one.
TEST(MessageJsonTest, EscapesAtEveryPlace) {
  const struct {
    char Byte;
    std::string Escaped;
  } Specials[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\x1f', "\\u001f"}, {'\x7f', "\\u007f"}, {'\xff', "\xEF\xBF\xBD"}};
  for (const auto& Special : Specials)
    for (size_t At = 0; At < 20; ++At) {
      std::string Text(20, 'a');
      Text[At] = Special.Byte;
      const std::string Json =
          "{\"text\":\"" + std::string(At, 'a') + Special.Escaped + std::string(19 - At, 'a') + "\"}";
      EXPECT_EQ(MessageJson(Text), Json) << At;
    }
}

// Past the first few keys the words are still checked against all earlier
// ones; a party's key counts among them; the JSON is appended after what a
// buffer held.
TEST(MessageJsonTest, ManyKeysAPartyAndAnAppend) {
  std::string Text, Fields;
  for (int Index = 0; Index < 40; ++Index) {
    Text += "k" + std::to_string(Index) + "=" + std::to_string(Index) + " ";
    Fields += ",\"k" + std::to_string(Index) + "\":" + std::to_string(Index);
  }
  Text += "k3=again k39=again from=forged k40=x";
  std::string Out = "head";
  Dravon::Server::AppendMessageJson(&Out, Text, "from", "console-1");
  EXPECT_EQ(Out, "head{\"text\":\"" + Text + "\",\"from\":\"console-1\"" + Fields + ",\"k40\":\"x\"}");
  EXPECT_EQ(json::parse(Out.substr(4)).size(), 43u);
}

// Texts whose every key and value is escaped, nearly the most JSON that a
// text can make, short and long (written on the stack, and in the buffer's
// own room past about 220 bytes), after what a buffer held.
TEST(MessageJsonTest, EscapedWordsOfEveryLength) {
  const auto Escaped = [](char Byte) {
    const char* const Hex = "0123456789abcdef";
    if (Byte == '\t' || Byte == '\n' || Byte == '\r')
      return std::string(Byte == '\t' ? "\\t" : Byte == '\n' ? "\\n" : "\\r");
    return std::string("\\u00") + Hex[Byte >> 4] + Hex[Byte & 0xf];
  };
  for (int Words = 1; Words <= 64; ++Words) {
    std::string Text, AsText, Fields;
    for (int Index = 0; Index < Words; ++Index) {
      const char Key[2] = {static_cast<char>(1 + Index % 31), static_cast<char>(1 + Index / 31)};
      const char Value = static_cast<char>(0x1f - Index % 31);
      if (Index != 0) {
        Text += ' ';
        AsText += ' ';
      }
      Text += std::string(Key, 2) + "=" + Value;
      AsText += Escaped(Key[0]) + Escaped(Key[1]) + "=" + Escaped(Value);
      Fields += ",\"" + Escaped(Key[0]) + Escaped(Key[1]) + "\":\"" + Escaped(Value) + "\"";
    }
    std::string Out = "held";
    Dravon::Server::AppendMessageJson(&Out, Text);
    ASSERT_EQ(Out, "held{\"text\":\"" + AsText + "\"" + Fields + "}") << Words;
  }
}

TEST(MessageJsonTest, TheTextBackFromARecordedPayload) {
  // Each text is valid UTF-8, since a stray byte such as \xff becomes U+FFFD on the way in and
  // could not compare equal on the way back.
  for (const std::string Text : {"move speed=1.5 on=true", "", "quote \" backslash \\ tab \t", "a\nb\r\x01",
                                 "text=overwritten? no", "caf\xc3\xa9 \xe2\x82\xac"}) {
    // A start value that no row uses shows that the empty text is really written, not just left
    // over.
    std::string Back = "unchanged";
    EXPECT_TRUE(Dravon::Server::MessageJsonText(Dravon::Server::MessageJson(Text), &Back)) << Text;
    EXPECT_EQ(Back, Text);
  }
  const struct {
    std::string Json;
    bool Found;
    // Compared only when Found is true; the empty strings in the other rows are fillers.
    std::string Text;
  } Cases[] = {
      {R"({"a":{"text":"inner"},"list":["text"],"text":"outer"})", true, "outer"},
      {R"({"speed":1,"text":"later"})", true, "later"},
      {R"({"text":"first"} trailing)", true, "first"},  // the parse ends at the text
      {R"({"text":3})", false, ""},
      {R"({"Text":"x"})", false, ""},
      {R"({})", false, ""},
      {R"(["text","x"])", false, ""},
      {R"("text")", false, ""},
      {"not json", false, ""},
      {"", false, ""},
      {std::string(100000, '[') + "\"text\"", false, ""},
  };
  for (const auto& Case : Cases) {
    std::string Text = "unchanged";
    // Cut to 40 characters because one row is 100,000 brackets long; that row must return false
    // despite its nesting depth.
    EXPECT_EQ(Dravon::Server::MessageJsonText(Case.Json, &Text), Case.Found) << Case.Json.substr(0, 40);
    // On failure the caller's string must keep its old value.
    EXPECT_EQ(Text, Case.Found ? Case.Text : "unchanged") << Case.Json.substr(0, 40);
  }
}
