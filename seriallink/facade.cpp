#include "seriallink/seriallink.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Robot {
namespace SerialCommunication {

cSerialCommunication::cSerialCommunication(cMessagesQueue* aOutgoingMessagesQueue)
    : OutgoingMessagesQueue(aOutgoingMessagesQueue),
      IncommingMessagesStorage(),
      RepeatMessageThreadsManager(new cRepeatMessageThreadsManager(aOutgoingMessagesQueue)) {}

cSerialCommunication::~cSerialCommunication() { delete RepeatMessageThreadsManager; }

tSetOutgoingResult cSerialCommunication::SetOutgoing(cMessage Message) {
  const tAddLastResult Queued = OutgoingMessagesQueue->AddLast(Message);
  const tProcessNewMessageResult Repeat = RepeatMessageThreadsManager->ProcessNewMessage(std::move(Message));
  if (Queued == AddLast_ErrorQueueFull) return SetOutgoing_ErrorQueueFull;
  return Repeat == ProcessNewMessage_OK ? SetOutgoing_OK : SetOutgoing_ErrorRepeatNotStarted;
}

tGetIncommingResult cSerialCommunication::GetIncomming(tMessageClass MessageClass, cMessage* Message) {
  IncommingMessagesStorage.GetMessage(std::move(MessageClass), Message);  // *Message untouched when not stored
  return GetIncomming_OK;
}

bool cSerialCommunication::IsIncommingStored(const tMessageClass& MessageClass) {
  return IncommingMessagesStorage.ExistsMessage(MessageClass);
}

tReceiveByteResult cSerialCommunication::ReceiveDelimiter(tByte Byte, const tMessageTimestamp* ReceivedAt,
                                                          const cMessage** Stored) {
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
  if (ReceivedAt == nullptr) {
    Clock.SetTimestampToNow();
    ReceivedAt = &Clock.Timestamp;
  }
  tReceiveByteResult Result = Conclude(Assembler.RAWMessage.data(), Assembler.RAWMessage.size(), *ReceivedAt, Stored);
  Assembler.Clear();
  return Result;
}

tReceiveByteResult cSerialCommunication::Conclude(const char* Frame, size_t Size, const tMessageTimestamp& ReceivedAt,
                                                  const cMessage** Stored) {
  switch (cMessage::CheckFrame(Frame, Size)) {
    case FromRAW_OK:
      break;
    case FromRAW_ErrorIncorrectDataField:
      return ReceiveByte_ErrorIncorrectDataField;
    case FromRAW_ErrorIncorretDataLength:
      return ReceiveByte_ErrorIncorrectDataLength;
    default:
      return ReceiveByte_ErrorFrameCorrupted;
  }
  cMessage* Entry = IncommingMessagesStorage.EntryForFrame(Frame + 1);
  Entry->FillFromFrame(Frame, Size, ReceivedAt);
  *Stored = Entry;
  return ReceiveByte_MessageReceived;
}

namespace {

// Bytes that end a run: 6, 7 (start bytes) and 10 (the stop byte).
inline bool IsDelimiter(tByte Byte) {
  return (Byte & 0xFE) == DEBUG_MESSAGE_STARTBYTE || Byte == MESSAGE_STOPBYTE;
}
inline bool IsStartByte(tByte Byte) { return (Byte & 0xFE) == DEBUG_MESSAGE_STARTBYTE; }

#if defined(__SSE2__)
// Sixteen bytes at a time: a mask of the start bytes among them, or of the
// start and stop bytes ((Block & ~1) folds 6 and 7 together).
inline unsigned StartBytes(__m128i Block) {
  return static_cast<unsigned>(_mm_movemask_epi8(
      _mm_cmpeq_epi8(_mm_and_si128(Block, _mm_set1_epi8(static_cast<char>(~1))), _mm_set1_epi8(DEBUG_MESSAGE_STARTBYTE))));
}
inline unsigned Delimiters(__m128i Block) {
  return StartBytes(Block) |
         static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(Block, _mm_set1_epi8(MESSAGE_STOPBYTE))));
}

// Skips what holds no byte that Matches finds, sixteen bytes at a time: the
// first match itself, or the last bytes before Limit.
template <unsigned (*Matches)(__m128i)>
inline const tByte* Skip(const tByte* Cursor, const tByte* Limit) {
  for (; Limit - Cursor >= 16; Cursor += 16) {
    unsigned Mask = Matches(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Cursor)));
    if (Mask != 0) return Cursor + __builtin_ctz(Mask);
  }
  return Cursor;
}
#else
// Eight bytes at a time: whether a word holds a start byte, or also a stop
// byte (a zero byte of Word ^ pattern shows a match; (Word & ~1) folds 6
// and 7 together).
const uint64_t Ones = 0x0101010101010101ULL, Highs = 0x8080808080808080ULL;
inline bool HasZeroByte(uint64_t Word) { return ((Word - Ones) & ~Word & Highs) != 0; }
inline bool StartBytes(uint64_t Word) { return HasZeroByte((Word & ~Ones) ^ (Ones * DEBUG_MESSAGE_STARTBYTE)); }
inline bool Delimiters(uint64_t Word) { return StartBytes(Word) || HasZeroByte(Word ^ (Ones * MESSAGE_STOPBYTE)); }

// Skips what holds no byte that Matches finds, eight bytes at a time: up
// to the word with the first match, or to the last bytes before Limit.
template <bool (*Matches)(uint64_t)>
inline const tByte* Skip(const tByte* Cursor, const tByte* Limit) {
  for (uint64_t Word; Limit - Cursor >= 8; Cursor += 8) {
    std::memcpy(&Word, Cursor, sizeof Word);
    if (Matches(Word)) break;
  }
  return Cursor;
}
#endif

// The first start byte, or delimiter, in [Cursor, Limit), or Limit.
inline const tByte* FindStart(const tByte* Cursor, const tByte* Limit) {
  for (Cursor = Skip<StartBytes>(Cursor, Limit); Cursor < Limit && !IsStartByte(*Cursor);) ++Cursor;
  return Cursor;
}
inline const tByte* FindDelimiter(const tByte* Cursor, const tByte* Limit) {
  for (Cursor = Skip<Delimiters>(Cursor, Limit); Cursor < Limit && !IsDelimiter(*Cursor);) ++Cursor;
  return Cursor;
}

}  // namespace

void cSerialCommunication::ReceiveBytes(const tByte* Data, size_t Length, tReceiveCounts* Counts,
                                        std::vector<cMessage>* Received) {
  const tByte* Cursor = Data;
  const tByte* const End = Data + Length;
  if (Length == 0) return;
  // One clock read for the block.
  Clock.SetTimestampToNow();
  const tMessageTimestamp ReceivedAt = Clock.Timestamp;
  const cMessage* Stored = nullptr;
  auto Count = [&](tReceiveByteResult Result) {
    ++Counts->Counts[Result];
    if (Result == ReceiveByte_MessageReceived && Received != nullptr) Received->push_back(*Stored);
  };
  // At most Most bytes from From, not beyond the block.
  auto Within = [End](const tByte* From, size_t Most) {
    return static_cast<size_t>(End - From) < Most ? End : From + Most;
  };
  while (Cursor < End) {
    const tByte* Run = Cursor;
    if (Assembler.IsEmpty()) {
      // Outside a frame everything up to the next start byte is discarded.
      Run = FindStart(Run, End);
      Counts->Counts[ReceiveByte_ErrorOutsideFrame] += static_cast<unsigned long>(Run - Cursor);
      if (Run == End) return;
      // A whole frame within the block is decoded where it lies: its stop
      // byte, with no other delimiter before it, at most at the longest
      // frame's last byte.
      const tByte* Limit = Within(Run, MESSAGE_MAXIMUM_LENGTH);
      const tByte* Stop = FindDelimiter(Run + 1, Limit);
      if (Stop < Limit && *Stop == MESSAGE_STOPBYTE) {
        Counts->Counts[ReceiveByte_Stored] += static_cast<unsigned long>(Stop - Run);
        Count(Conclude(reinterpret_cast<const char*>(Run), static_cast<size_t>(Stop - Run) + 1, ReceivedAt, &Stored));
        Cursor = Stop + 1;
        continue;
      }
      // Otherwise the frame goes through the assembler, from its start byte.
    } else {
      // Inside a frame plain bytes are stored, as many as the frame has
      // room for before its stop byte.
      const size_t Room = MESSAGE_MAXIMUM_LENGTH - 1 - Assembler.RAWMessage.size();
      Run = FindDelimiter(Run, Within(Cursor, Room));
      Assembler.RAWMessage.append(reinterpret_cast<const char*>(Cursor), static_cast<size_t>(Run - Cursor));
      Counts->Counts[ReceiveByte_Stored] += static_cast<unsigned long>(Run - Cursor);
    }
    if (Run == End) return;
    // A delimiter (a frame it closes, begun in an earlier block, carries this
    // block's time too), or a byte the full frame has no room for.
    Count(IsDelimiter(*Run) ? ReceiveDelimiter(*Run, &ReceivedAt, &Stored) : ReceiveByte(*Run, nullptr));
    Cursor = Run + 1;
  }
}

}  // namespace SerialCommunication
}  // namespace Robot
