// Arbitrary bytes through frame assembly and decoding: nothing may crash, and
// every decoded message must re-encode to exactly the frame it came from.
#include <cstdlib>

#include "seriallink/seriallink.h"

using namespace Robot::SerialCommunication;

namespace {
void Require(bool Condition) {
  if (!Condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  cRAWMessage Frame;
  std::string Current;  // the bytes of the frame being assembled, tracked independently
  cMessagesQueue Queue;
  cSerialCommunication Link(&Queue);
  for (size_t Index = 0; Index < Size; ++Index) {
    tByte Byte = Data[Index];
    tAppendRecievedByteResult Appended = Frame.AppendRecievedByte(Byte);
    bool TooLong = false;
    if (Byte == CONTROL_MESSAGE_STARTBYTE || Byte == DEBUG_MESSAGE_STARTBYTE) {
      Current.assign(1, static_cast<char>(Byte));
    } else if (!Current.empty()) {
      // No frame may outgrow the longest one: it is dropped instead.
      TooLong = Current.size() >= MESSAGE_MAXIMUM_LENGTH ||
                (Current.size() == MESSAGE_MAXIMUM_LENGTH - 1 && Byte != MESSAGE_STOPBYTE);
      if (TooLong)
        Current.clear();
      else
        Current.push_back(static_cast<char>(Byte));
    }
    Require(TooLong == (Appended == AppendRecievedByte_ErrorFrameTooLong));
    if (!TooLong) Require((Appended == AppendRecievedByte_ErrorIncorrectByte) == (Current.empty()));
    Require(Current.size() <= MESSAGE_MAXIMUM_LENGTH);

    cMessage Received;
    tReceiveByteResult Result = Link.ReceiveByte(Byte, &Received);
    if (Appended != AppendRecievedByte_MessageIsCompleted) continue;

    cMessage Decoded;
    tFromRAWResult Decoding = Decoded.FromRAW(Frame);
    if (Decoding == FromRAW_OK) {
      Require(Decoded.ToRAW().GetRAW() == Frame.GetRAW());
      Require(Frame.GetRAW() == Current);
    }
    // The facade agrees whenever its own frame began at the same byte.
    if (Result == ReceiveByte_MessageReceived) {
      cRAWMessage Again = Received.ToRAW();
      Require(Again.IsCompleted());
      cMessage Back;
      Require(Back.FromRAW(Again) == FromRAW_OK && Back.GetData() == Received.GetData() &&
              Back.GetClass() == Received.GetClass());
    }
  }
  // Whole input as one frame.
  cRAWMessage Whole;
  if (Whole.SetRAW(std::string(reinterpret_cast<const char*>(Data), Size)) == SetRAW_OK) {
    cMessage Decoded;
    if (Decoded.FromRAW(Whole) == FromRAW_OK) Require(Decoded.ToRAW().GetRAW() == Whole.GetRAW());
  } else {
    Require(Whole.IsEmpty());
  }
  return 0;
}
