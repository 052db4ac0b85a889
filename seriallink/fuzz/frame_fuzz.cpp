// Arbitrary bytes through frame assembly and decoding: nothing may crash,
// every decoded message must re-encode to exactly the frame it came from,
// and the block path must give what the byte path gives.
#include <cstdlib>
#include <vector>

#include "seriallink/seriallink.h"

using namespace Robot::SerialCommunication;

namespace {
void Require(bool Condition) {
  if (!Condition) std::abort();
}
bool SameMessage(cMessage A, cMessage B) {
  return A.GetType() == B.GetType() && A.GetClass() == B.GetClass() && A.GetData() == B.GetData();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  cRAWMessage Frame;
  std::string Current;  // the bytes of the frame being assembled, tracked independently
  cMessagesQueue Queue;
  cSerialCommunication Link(&Queue);
  tReceiveCounts ByteCounts;
  std::vector<cMessage> ByteMessages;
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
    ++ByteCounts.Counts[Result];
    if (Result == ReceiveByte_MessageReceived) ByteMessages.push_back(Received);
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
  // The same bytes in three blocks, cut where the input's first bytes say.
  {
    cMessagesQueue BlockQueue;
    cSerialCommunication Blocks(&BlockQueue);
    tReceiveCounts BlockCounts;
    std::vector<cMessage> BlockMessages;
    const size_t First = Size == 0 ? 0 : Data[0] % (Size + 1);
    const size_t Second = Size < 2 ? First : First + Data[1] % (Size - First + 1);
    Blocks.ReceiveBytes(Data, First, &BlockCounts, &BlockMessages);
    Blocks.ReceiveBytes(Data + First, Second - First, &BlockCounts, &BlockMessages);
    Blocks.ReceiveBytes(Data + Second, Size - Second, &BlockCounts, &BlockMessages);
    Require(BlockCounts == ByteCounts);
    Require(BlockMessages.size() == ByteMessages.size());
    for (size_t Index = 0; Index < BlockMessages.size(); ++Index)
      Require(SameMessage(BlockMessages[Index], ByteMessages[Index]));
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
