// The line protocol's codec: escaping both ways, reading a command table, token comparison,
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

// Each shape on a table of its own: the words a row takes, and a name the
// table does not hold. The server's real table is tested with its rows.
TEST(ProtocolTest, ParseCommandReadsEachShape) {
  const struct tRow {
    tSyntax Syntax;
  } Rows[] = {
      {{"NONE", "NONE", Shape_Nothing, nullptr, nullptr}},
      {{"TEXT", "TEXT <text>", Shape_Text, nullptr, nullptr}},
      {{"TOKEN", "TOKEN <token>", Shape_Token, nullptr, nullptr}},
      {{"REST", "REST <words>", Shape_Rest, nullptr, nullptr}},
      {{"WORD", "WORD <word>", Shape_Word, nullptr, nullptr}},
      {{"MAYBE", "MAYBE [<word>]", Shape_OptionalWord, nullptr, nullptr}},
      {{"PAIR", "PAIR <word> <text>", Shape_WordAndText, nullptr, nullptr}},
      {{"TWO", "TWO <a> <b>", Shape_TwoWords, nullptr, nullptr}},
      {{"PICK", "PICK [A|B|N <n>]", Shape_Choice, "A B", "N"}},
  };
  const struct {
    std::string Line;
    int Row;
    std::string Argument, Text = "";
  } Cases[] = {
      {"NONE", 0, ""},           {"NONE x", Row_Unknown, ""},   {" TEXT  a\\n ", 1, " a\n "},
      {"TOKEN", Row_Unknown, ""}, {"TOKEN  t ", 2, " t "},       {"REST  a  b ", 3, "a  b"},
      {"WORD a b", Row_Unknown, ""}, {"MAYBE", 5, ""},          {"PAIR p", 6, "p"},
      {"PAIR  p  x\\r", 6, "p", " x\r"}, {"TWO a", Row_Unknown, ""}, {"PICK B", 8, "B"},
      {"PICK N 3", 8, "N", "3"}, {"PICK C", Row_Unknown, ""},    {"PICK AB", Row_Unknown, ""},
      {"PICK A 3", Row_Unknown, ""}, {"pick A", Row_Unknown, ""}, {"OTHER", Row_Unknown, ""},
      {"   \r", Row_Empty, ""},
  };
  for (const auto& Case : Cases) {
    const tParsed Parsed = ParseCommand(Case.Line, Rows, sizeof(Rows) / sizeof(Rows[0]));
    EXPECT_EQ(Parsed.Row, Case.Row) << Case.Line;
    EXPECT_EQ(Parsed.Argument, Case.Argument) << Case.Line;
    EXPECT_EQ(Parsed.Text, Case.Text) << Case.Line;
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
  for (const auto& Case : Cases) {
    EXPECT_EQ(WithValidUtf8(Case.Text), Case.Valid) << Case.Valid;
    EXPECT_EQ(IsValidUtf8(Case.Text), Case.Text == Case.Valid) << Case.Valid;
    // Well-formed text is handed back itself; the rest is made in the room.
    std::string Room = "unused";
    const std::string& As = AsValidUtf8(Case.Text, &Room);
    EXPECT_EQ(As, Case.Valid);
    EXPECT_EQ(&As, Case.Text == Case.Valid ? &Case.Text : &Room) << Case.Valid;
  }
}
