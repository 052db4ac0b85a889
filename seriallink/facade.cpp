#include "seriallink/seriallink.h"

#include <cstring>

namespace Robot {
namespace SerialCommunication {

cSerialCommunication::cSerialCommunication(cMessagesQueue* aOutgoingMessagesQueue)
    : OutgoingMessagesQueue(aOutgoingMessagesQueue),
      IncommingMessagesStorage(),
      RepeatMessageThreadsManager(new cRepeatMessageThreadsManager(aOutgoingMessagesQueue)) {}

cSerialCommunication::~cSerialCommunication() { delete RepeatMessageThreadsManager; }

tSetOutgoingResult cSerialCommunication::SetOutgoing(cMessage Message) {
  if (OutgoingMessagesQueue->AddLast(Message) == AddLast_ErrorQueueFull) return SetOutgoing_ErrorQueueFull;
  if (RepeatMessageThreadsManager->ProcessNewMessage(std::move(Message)) != ProcessNewMessage_OK)
    return SetOutgoing_ErrorRepeatNotStarted;
  return SetOutgoing_OK;
}

tGetIncommingResult cSerialCommunication::GetIncomming(tMessageClass MessageClass, cMessage* Message) {
  return IncommingMessagesStorage.GetMessage(std::move(MessageClass), Message) == GetMessage_OK
             ? GetIncomming_OK
             : GetIncomming_ErrorMessageClassNotFound;
}

tReceiveByteResult cSerialCommunication::ReceiveDelimiter(tByte Byte, cMessage* Received,
                                                          const tMessageTimestamp* ReceivedAt) {
  bool Unfinished = !Assembler.IsEmpty();
  switch (Assembler.AppendRecievedByte(Byte)) {
    case AppendRecievedByte_ErrorIncorrectByte:
      return ReceiveByte_ErrorOutsideFrame;
    case AppendRecievedByte_AppendSuccess:
      // Only a start byte restarts a frame that had begun.
      return Unfinished && (Byte == CONTROL_MESSAGE_STARTBYTE || Byte == DEBUG_MESSAGE_STARTBYTE)
                 ? ReceiveByte_ErrorFrameInterrupted
                 : ReceiveByte_Stored;
    default:
      break;
  }
  // A stop byte closed the frame, which assembly keeps complete: decode it,
  // and start afresh either way so that bytes after it count as outside any
  // frame.
  tReceiveByteResult Result = Conclude(Assembler.RAWMessage.data(), Assembler.RAWMessage.size(), ReceivedAt);
  Assembler.Clear();
  if (Result == ReceiveByte_MessageReceived && Received != nullptr) *Received = Decoded;
  return Result;
}

tReceiveByteResult cSerialCommunication::Conclude(const char* Frame, size_t Size,
                                                  const tMessageTimestamp* ReceivedAt) {
  switch (Decoded.DecodeFrame(Frame, Size, ReceivedAt)) {
    case FromRAW_OK:
      IncommingMessagesStorage.Store(Decoded);
      return ReceiveByte_MessageReceived;
    case FromRAW_ErrorIncorrectDataField:
      return ReceiveByte_ErrorIncorrectDataField;
    case FromRAW_ErrorIncorretDataLength:
      return ReceiveByte_ErrorIncorrectDataLength;
    default:
      return ReceiveByte_ErrorFrameCorrupted;
  }
}

namespace {

// Bytes that end a run: 6, 7 (start bytes) and 10 (the stop byte).
inline bool IsDelimiter(tByte Byte) {
  return (Byte & 0xFE) == DEBUG_MESSAGE_STARTBYTE || Byte == MESSAGE_STOPBYTE;
}
inline bool IsStartByte(tByte Byte) { return (Byte & 0xFE) == DEBUG_MESSAGE_STARTBYTE; }

// Eight bytes at a time: whether a word holds a start byte, or also a stop
// byte (a zero byte of Word ^ pattern shows a match; (Word & ~1) folds 6
// and 7 together).
const uint64_t Ones = 0x0101010101010101ULL, Highs = 0x8080808080808080ULL;
inline bool HasZeroByte(uint64_t Word) { return ((Word - Ones) & ~Word & Highs) != 0; }
inline bool HasStartByte(uint64_t Word) { return HasZeroByte((Word & ~Ones) ^ (Ones * DEBUG_MESSAGE_STARTBYTE)); }
inline bool HasDelimiter(uint64_t Word) {
  return HasStartByte(Word) || HasZeroByte(Word ^ (Ones * MESSAGE_STOPBYTE));
}

// The first byte in [Cursor, Limit) for which Is holds, or Limit.
template <bool (*Is)(tByte), bool (*Has)(uint64_t)>
inline const tByte* Find(const tByte* Cursor, const tByte* Limit) {
  for (uint64_t Word; Limit - Cursor >= 8; Cursor += 8) {
    std::memcpy(&Word, Cursor, sizeof Word);
    if (Has(Word)) break;
  }
  while (Cursor < Limit && !Is(*Cursor)) ++Cursor;
  return Cursor;
}

}  // namespace

void cSerialCommunication::ReceiveBytes(const tByte* Data, size_t Length, tReceiveCounts* Counts,
                                        std::vector<cMessage>* Received) {
  const tByte* Cursor = Data;
  const tByte* const End = Data + Length;
  if (Length == 0) return;
  // One clock read for the block (where it fails, the diagnostic is
  // recorded and the scratch message's earlier time stands).
  Decoded.SetTimestampToNow();
  const tMessageTimestamp ReceivedAt = Decoded.Timestamp;
  auto Count = [&](tReceiveByteResult Result) {
    ++Counts->Counts[Result];
    if (Result == ReceiveByte_MessageReceived && Received != nullptr) Received->push_back(Decoded);
  };
  // At most Most bytes from From, not beyond the block.
  auto Within = [End](const tByte* From, size_t Most) {
    return static_cast<size_t>(End - From) < Most ? End : From + Most;
  };
  while (Cursor < End) {
    const tByte* Run = Cursor;
    if (Assembler.IsEmpty()) {
      // Outside a frame everything up to the next start byte is discarded.
      Run = Find<IsStartByte, HasStartByte>(Run, End);
      Counts->Counts[ReceiveByte_ErrorOutsideFrame] += static_cast<unsigned long>(Run - Cursor);
      if (Run == End) return;
      // A whole frame within the block is decoded where it lies: its stop
      // byte, with no other delimiter before it, at most at the longest
      // frame's last byte.
      const tByte* Limit = Within(Run, MESSAGE_MAXIMUM_LENGTH);
      const tByte* Stop = Find<IsDelimiter, HasDelimiter>(Run + 1, Limit);
      if (Stop < Limit && *Stop == MESSAGE_STOPBYTE) {
        Counts->Counts[ReceiveByte_Stored] += static_cast<unsigned long>(Stop - Run);
        Count(Conclude(reinterpret_cast<const char*>(Run), static_cast<size_t>(Stop - Run) + 1, &ReceivedAt));
        Cursor = Stop + 1;
        continue;
      }
      // Otherwise the frame goes through the assembler, from its start byte.
    } else {
      // Inside a frame plain bytes are stored, as many as the frame has
      // room for before its stop byte.
      const size_t Room = MESSAGE_MAXIMUM_LENGTH - 1 - Assembler.RAWMessage.size();
      Run = Find<IsDelimiter, HasDelimiter>(Run, Within(Cursor, Room));
      Assembler.RAWMessage.append(reinterpret_cast<const char*>(Cursor), static_cast<size_t>(Run - Cursor));
      Counts->Counts[ReceiveByte_Stored] += static_cast<unsigned long>(Run - Cursor);
    }
    if (Run == End) return;
    // A delimiter (a frame it closes, begun in an earlier block, carries this
    // block's time too), or a byte the full frame has no room for.
    Count(IsDelimiter(*Run) ? ReceiveDelimiter(*Run, nullptr, &ReceivedAt) : ReceiveByte(*Run, nullptr));
    Cursor = Run + 1;
  }
}

}  // namespace SerialCommunication
}  // namespace Robot
