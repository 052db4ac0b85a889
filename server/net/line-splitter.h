// Splits what a client sends into lines, for every transport: a TCP stream,
// a UDP datagram, a WebSocket frame. A line ends at "\n"; a "\r" before it is
// part of the line end. The limit counts a line's text without its end, so a
// line of MaxLineLength bytes passes with "\n" or "\r\n" after it.
//
//   Append("SEND a\r\nTO ec"), Next -> "SEND a", Next -> NeedMore
//   Append("ho hi\n"),         Next -> "TO echo hi"
//
// A stream's input waits until its line is complete; a datagram or a frame is
// whole, and its last line needs no "\n" (Finish takes it). A line that
// cannot fit any more (its text is past the limit, or an unfinished line
// already is) is TooLong; the splitter should then be dropped with its
// client, which is what every transport does.
//
// A plain value, not synchronised: one client's thread uses it.
#ifndef DRAVON_SERVER_NET_LINE_SPLITTER_H
#define DRAVON_SERVER_NET_LINE_SPLITTER_H

#include <cstddef>
#include <string>

namespace Dravon {
namespace Server {

class cLineSplitter {
 public:
  enum tResult { Line_Ready, Line_NeedMore, Line_TooLong };

  explicit cLineSplitter(size_t aMaxLineLength) : MaxLineLength(aMaxLineLength) {}

  void Append(const char* Data, size_t Size) { Buffer.append(Data, Size); }

  // The next complete line into *Line, its end removed: Line_Ready. Line_NeedMore
  // when no complete line waits (what there is stays for the next Append);
  // Line_TooLong when the next line is past the limit, complete or not.
  tResult Next(std::string* Line) {
    const size_t End = Buffer.find('\n', Scanned);
    if (End == std::string::npos) {
      Scanned = Buffer.size();
      const size_t Waiting = Buffer.size() - Start;
      // An unfinished line may still get its "\r\n": one byte more may wait.
      if (Waiting > MaxLineLength + 1 || (Waiting == MaxLineLength + 1 && Buffer.back() != '\r')) return Line_TooLong;
      Compact();
      return Line_NeedMore;
    }
    const size_t Stop = End > Start && Buffer[End - 1] == '\r' ? End - 1 : End;
    if (Stop - Start > MaxLineLength) return Line_TooLong;
    Line->assign(Buffer, Start, Stop - Start);
    Start = Scanned = End + 1;
    return Line_Ready;
  }

  // The end of the input (a stream's end, or a datagram or frame taken
  // whole): what is left, when anything is, is the last line (Line_Ready);
  // Line_NeedMore when nothing is left. The splitter is empty afterwards.
  tResult Finish(std::string* Line) {
    if (Start == Buffer.size()) {
      Clear();
      return Line_NeedMore;
    }
    size_t Stop = Buffer.back() == '\r' ? Buffer.size() - 1 : Buffer.size();
    if (Stop - Start > MaxLineLength) {
      Clear();
      return Line_TooLong;
    }
    Line->assign(Buffer, Start, Stop - Start);
    Clear();
    return Line_Ready;
  }

  void Clear() {
    Buffer.clear();
    Start = Scanned = 0;
  }

 private:
  // Drops the lines taken, so that the buffer holds the unfinished one only.
  void Compact() {
    if (Start == 0) return;
    Buffer.erase(0, Start);
    Scanned -= Start;
    Start = 0;
  }

  size_t MaxLineLength;
  std::string Buffer;
  size_t Start = 0;    // where the next line begins
  size_t Scanned = 0;  // how far Buffer has been searched for "\n"
};

}  // namespace Server
}  // namespace Dravon

#endif
