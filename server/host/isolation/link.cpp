/*
 * Encodes fields into length-prefixed frames and cuts a received byte stream back into them. A
 * frame being built has a zero length until Finish patches it. Received bytes may arrive in pieces
 * of any size, and fields must be read in the order they were written, since nothing in a frame
 * marks their types.
 */
#include "server/host/isolation/link.h"

#include <sys/socket.h>

#include <cerrno>

namespace Dravon {
namespace Server {
namespace Link {

namespace {

void Put32(std::string* Out, uint32_t Value) {
  for (int Shift = 0; Shift < 32; Shift += 8) Out->push_back(static_cast<char>((Value >> Shift) & 0xff));
}

uint32_t Get32(const char* Data) {
  uint32_t Value = 0;
  // The unsigned cast keeps a byte of 0x80 or more from sign-extending over the higher bytes.
  for (int Index = 3; Index >= 0; --Index) Value = (Value << 8) | static_cast<unsigned char>(Data[Index]);
  return Value;
}

}  // namespace

cFrameWriter& cFrameWriter::Begin(tKind Kind) {
  Start = Out.size();
  Put32(&Out, 0);
  Out.push_back(static_cast<char>(Kind));
  return *this;
}

cFrameWriter& cFrameWriter::Number(uint32_t Value) {
  Put32(&Out, Value);
  return *this;
}

cFrameWriter& cFrameWriter::Text(const std::string& Value) {
  Put32(&Out, static_cast<uint32_t>(Value.size()));
  Out += Value;
  return *this;
}

void cFrameWriter::Finish() {
  // The length leaves out its own 4 bytes: a kind and one number take 9 bytes and give 5.
  const uint32_t Length = static_cast<uint32_t>(Out.size() - Start - 4);
  for (int Index = 0; Index < 4; ++Index) Out[Start + static_cast<size_t>(Index)] = static_cast<char>((Length >> (8 * Index)) & 0xff);
}

uint32_t cFrame::Number() {
  // At never passes the body's size, so the subtraction cannot wrap. Once Good is false, later
  // reads fail too.
  if (!Good || Body.size() - At < 4) {
    Good = false;
    return 0;
  }
  const uint32_t Value = Get32(Body.data() + At);
  At += 4;
  return Value;
}

std::string cFrame::Text() {
  const uint32_t Size = Number();
  if (!Good || Body.size() - At < Size) {
    Good = false;
    return "";
  }
  std::string Value = Body.substr(At, Size);
  At += Size;
  return Value;
}

cLinkReader::tNext cLinkReader::Next(cFrame* Frame) {
  if (Buffer.size() - At < 5) {
    // Keep the buffer from growing with what was handed out.
    if (At > 0) {
      Buffer.erase(0, At);
      At = 0;
    }
    return Next_More;
  }
  const uint32_t Length = Get32(Buffer.data() + At);
  // A zero length has no kind byte, and Length - 1 below would wrap. At stays put, so further
  // calls report the fault again.
  if (Length == 0 || Length > MostFrameBytes) return Next_Fault;
  if (Buffer.size() - At - 4 < Length) {
    Buffer.erase(0, At);
    At = 0;
    return Next_More;
  }
  *Frame = cFrame(static_cast<tKind>(Buffer[At + 4]), Buffer.substr(At + 5, Length - 1));
  At += 4 + Length;
  return Next_Frame;
}

bool WriteAll(int Fd, const char* Data, size_t Size) {
  while (Size > 0) {
    // No SIGPIPE when the peer is gone: a program that has not ignored it
    // would end.
    const ssize_t Written = send(Fd, Data, Size, MSG_NOSIGNAL);
    if (Written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    Data += Written;
    Size -= static_cast<size_t>(Written);
  }
  return true;
}

}  // namespace Link
}  // namespace Server
}  // namespace Dravon
