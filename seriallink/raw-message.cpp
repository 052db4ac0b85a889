/*
 * Checks, holds and prints the bytes of one frame, and keeps one diagnostic text per thread.
 * SetRAW stores only what Check accepts, but byte-wise assembly can leave a partial frame in the
 * same string, so IsCompleted, and GetRAW through it, runs Check afresh on each call. Check judges
 * framing alone; the length digits are not compared with the data here.
 */
#include "seriallink/seriallink.h"

namespace Robot {
namespace SerialCommunication {

namespace {
thread_local std::string LastDiagnostic;

// Delimiter[b] is true for the three bytes that may not occur inside a frame.
struct tDelimiterTable {
  // One entry per tByte value, so a lookup needs no range check.
  bool Delimiter[256] = {};
  tDelimiterTable() {
    Delimiter[CONTROL_MESSAGE_STARTBYTE] = Delimiter[DEBUG_MESSAGE_STARTBYTE] = Delimiter[MESSAGE_STOPBYTE] = true;
  }
};
const tDelimiterTable Table;

inline bool IsDelimiter(tByte Byte) { return Table.Delimiter[Byte]; }
}  // namespace

std::string GetLastDiagnostic() { return LastDiagnostic; }
void ClearLastDiagnostic() { LastDiagnostic.clear(); }
void RecordDiagnostic(const char* Text) { LastDiagnostic = Text; }

cRAWMessage::cRAWMessage() {}
cRAWMessage::~cRAWMessage() {}

tSetRAWResult cRAWMessage::Check(const tRAWMessage& Bytes) {
  // Guards front() and back() below. The two bytes 07 0A pass, as the scan between them is then
  // empty.
  if (Bytes.size() < 2) return SetRAW_ErrorRAWMessageCorrupted;
  tByte First = static_cast<tByte>(Bytes.front());
  if (First != CONTROL_MESSAGE_STARTBYTE && First != DEBUG_MESSAGE_STARTBYTE) return SetRAW_ErrorIncorrectStartByte;
  if (static_cast<tByte>(Bytes.back()) != MESSAGE_STOPBYTE) return SetRAW_ErrorIncorrectStopByte;
  const char* End = Bytes.data() + Bytes.size() - 1;
  // The cast matters where char is signed: byte 0x80 would otherwise give a negative table index.
  for (const char* Cursor = Bytes.data() + 1; Cursor != End; ++Cursor)
    if (IsDelimiter(static_cast<tByte>(*Cursor))) return SetRAW_ErrorDataPartCorrupted;
  return SetRAW_OK;
}

tRAWMessage cRAWMessage::GetRAW() const { return IsCompleted() ? RAWMessage : tRAWMessage(); }

tSetRAWResult cRAWMessage::SetRAW(tRAWMessage aRAWMessage) {
  // Must precede the move, which gives the bytes away.
  tSetRAWResult Result = Check(aRAWMessage);
  if (Result == SetRAW_OK)
    RAWMessage = std::move(aRAWMessage);
  else
    RAWMessage.clear();
  return Result;
}

bool cRAWMessage::Clear() {
  bool HeldSomething = !RAWMessage.empty();
  RAWMessage.clear();
  return HeldSomething;
}

bool cRAWMessage::IsCompleted() const { return Check(RAWMessage) == SetRAW_OK; }

std::string cRAWMessage::ToString() {
  std::string Text;
  // Each delimiter prints as two characters, so a valid 12-byte frame needs 14 and fits in the 16
  // reserved.
  Text.reserve(RAWMessage.size() + 4);
  for (char Character : RAWMessage) {
    switch (static_cast<tByte>(Character)) {
      case CONTROL_MESSAGE_STARTBYTE:
        Text += "\\a";
        break;
      case MESSAGE_STOPBYTE:
        Text += "\\n";
        break;
      case DEBUG_MESSAGE_STARTBYTE:
        Text += "\\6";
        break;
      default:
        Text += Character;
    }
  }
  return Text;
}

}  // namespace SerialCommunication
}  // namespace Robot
