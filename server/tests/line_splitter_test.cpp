// One client's input as lines, for every transport: streams and whole
// payloads against the line limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/net/line-splitter.h"

TEST(LineSplitterTest, StreamsAndWholePayloadsAgainstTheLimit) {
  using Dravon::Server::cLineSplitter;
  const struct {
    std::vector<std::string> Pieces;  // appended one by one, lines taken after each
    bool Whole;                       // Finish at the end
    std::vector<std::string> Lines;   // "!" for Line_TooLong (nothing is taken after it)
  } Cases[] = {
      {{"SEND a\r\nTO ec", "ho hi\n"}, false, {"SEND a", "TO echo hi"}},
      {{"a\n\nb\n"}, false, {"a", "", "b"}},
      {{"unfinished"}, false, {}},
      {{"unfinished"}, true, {"unfinished"}},
      {{"a\nlast\r"}, true, {"a", "last"}},
      {{"a\n"}, true, {"a"}},
      {{""}, true, {}},
      {{"1234567890\n"}, false, {"1234567890"}},            // at the limit
      {{"1234567890\r\n"}, false, {"1234567890"}},          // the "\r" is not counted
      {{"12345678901\n"}, false, {"!"}},                  // one past it
      {{"12345678901\r\n"}, false, {"!"}},
      {{"1234567890", "\r", "\n"}, false, {"1234567890"}},  // waits for its "\r\n"
      {{"12345678901"}, false, {"!"}},                    // can no longer fit
      {{"1234567890\r"}, true, {"1234567890"}},
      {{"12345678901"}, true, {"!"}},
      {{"ok\n12345678901\nnever\n"}, false, {"ok", "!"}},
  };
  for (const auto& Case : Cases) {
    cLineSplitter Splitter(10);
    std::vector<std::string> Lines;
    std::string Line;
    bool TooLong = false;
    for (const auto& Piece : Case.Pieces) {
      Splitter.Append(Piece.data(), Piece.size());
      cLineSplitter::tResult Result;
      while (!TooLong && (Result = Splitter.Next(&Line)) != cLineSplitter::Line_NeedMore) {
        TooLong = Result == cLineSplitter::Line_TooLong;
        Lines.push_back(TooLong ? "!" : Line);
      }
    }
    if (Case.Whole && !TooLong) {
      cLineSplitter::tResult Result = Splitter.Finish(&Line);
      if (Result != cLineSplitter::Line_NeedMore) Lines.push_back(Result == cLineSplitter::Line_TooLong ? "!" : Line);
    }
    EXPECT_EQ(Lines, Case.Lines) << testing::PrintToString(Case.Pieces);
  }
}

// Ill-formed UTF-8 becomes U+FFFD, one per maximal ill-formed part (the
// practice that Unicode recommends and Python's "replace" follows: the first
// case is the standard's own example); well-formed text is kept as it is.
