/*
 * Converts messages to frames and back. A frame is a start byte that gives the type, three class
 * characters, two upper-case hexadecimal digits for the data length, the data and a stop byte.
 * Decoding validates with CheckFrame before FillFromFrame writes any field, so a rejected frame
 * leaves the message as it was. Code that has already checked a frame can call FillFromFrame
 * directly and supply its own receive time.
 */
#include "seriallink/seriallink.h"

namespace Robot {
namespace SerialCommunication {

void RecordDiagnostic(const char* Text);

namespace {

// The value of an upper-case hexadecimal digit, -1 for any other byte.
struct tHexDigits {
  signed char Value[256];
  tHexDigits() {
    // Every byte value gets an entry, so a lookup needs no range check.
    for (int Byte = 0; Byte < 256; ++Byte) Value[Byte] = -1;
    for (int Digit = 0; Digit < 10; ++Digit) Value['0' + Digit] = static_cast<signed char>(Digit);
    for (int Digit = 0; Digit < 6; ++Digit) Value['A' + Digit] = static_cast<signed char>(10 + Digit);
  }
};
const tHexDigits HexDigits;

// Plain char may be signed; without the cast, bytes from 0x80 up could index before the table.
inline int HexDigit(char Character) { return HexDigits.Value[static_cast<unsigned char>(Character)]; }

}  // namespace

cMessage::cMessage(tMessageType aType)
    : Type(aType), Class("000"), Data(), Timestamp{0, 0}, RepeatInterval{0, 0}, ReplyRequired(false) {}

cMessage::~cMessage() {}

void cMessage::SetType(tMessageType aType) { Type = aType; }
tMessageType cMessage::GetType() { return Type; }
// The length is not checked here; ToRAW refuses a class of the wrong size.
void cMessage::SetClass(tMessageClass aClass) { Class = std::move(aClass); }
tMessageClass cMessage::GetClass() { return Class; }
void cMessage::SetData(tMessageData aData) { Data = std::move(aData); }
tMessageData cMessage::GetData() { return Data; }
void cMessage::SetTimestamp(tMessageTimestamp aTimestamp) { Timestamp = aTimestamp; }
tMessageTimestamp cMessage::GetTimestamp() { return Timestamp; }

void cMessage::SetTimestampToNow() {
  timeval Now;
  // On failure the previous timestamp is kept.
  if (gettimeofday(&Now, nullptr) != 0) {
    RecordDiagnostic("GetTimeOfDayResult == 0");
    return;
  }
  Timestamp = Now;
}

void cMessage::SetRepeatInterval(tMessageRepeatInterval aRepeatInterval) { RepeatInterval = aRepeatInterval; }
tMessageRepeatInterval cMessage::GetRepeatInterval() { return RepeatInterval; }
void cMessage::SetReplyRequired(bool aReplyRequired) { ReplyRequired = aReplyRequired; }
bool cMessage::GetReplyRequired() { return ReplyRequired; }

// There is no error code: a message that cannot be encoded comes back as an empty frame, so
// callers have to check for that.
cRAWMessage cMessage::ToRAW() {
  cRAWMessage Frame;
  tByte StartByte;
  switch (Type) {
    case Type_ControlMessage:
      StartByte = CONTROL_MESSAGE_STARTBYTE;
      break;
    case Type_DebugMessage:
      StartByte = DEBUG_MESSAGE_STARTBYTE;
      break;
    default:
      RecordDiagnostic("cMessage::ToRAW () - Unknown type of message!");
      return Frame;
  }
  // Anything else would not decode back to this message.
  if (Class.size() != MESSAGE_CLASS_LENGTH || Data.size() > MESSAGE_MAXIMAL_DATA_LENGTH) return Frame;
  static const char Digits[] = "0123456789ABCDEF";
  tRAWMessage Bytes;
  Bytes.reserve(Data.size() + MESSAGE_MINIMAL_LENGTH);
  Bytes.push_back(static_cast<char>(StartByte));
  Bytes += Class;
  // High digit first: 26 data bytes give 26 >> 4 = 1 and 26 & 15 = 10, written "1A". Two digits
  // can express at most 255.
  Bytes.push_back(Digits[Data.size() >> 4]);
  Bytes.push_back(Digits[Data.size() & 0xF]);
  Bytes += Data;
  Bytes.push_back(static_cast<char>(MESSAGE_STOPBYTE));
  Frame.SetRAW(std::move(Bytes));  // empty when class or data holds a delimiter
  return Frame;
}

tFromRAWResult cMessage::FromRAW(cRAWMessage RAWMessage) { return Decode(RAWMessage); }

tFromRAWResult cMessage::Decode(const cRAWMessage& RAWMessage) {
  if (!RAWMessage.IsCompleted()) return FromRAW_ErrorRAWMessageCorrupted;
  return DecodeFrame(RAWMessage.RAWMessage.data(), RAWMessage.RAWMessage.size(), nullptr);
}

// Looks only at the size and the length digits. The start and stop bytes are the caller's
// responsibility.
tFromRAWResult cMessage::CheckFrame(const char* Bytes, size_t Size) {
  // Must come first: it keeps the reads of bytes 4 and 5 in bounds and the subtraction below from
  // wrapping.
  if (Size < MESSAGE_MINIMAL_LENGTH) return FromRAW_ErrorRAWMessageCorrupted;
  int High = HexDigit(Bytes[4]), Low = HexDigit(Bytes[5]);
  if (High < 0 || Low < 0) return FromRAW_ErrorIncorrectDataField;
  // Digits "1A" mean 1 * 16 + 10 = 26 data bytes, so with the 7 fixed bytes the frame must be 33
  // long.
  if (static_cast<size_t>(High * 16 + Low) != Size - MESSAGE_MINIMAL_LENGTH) return FromRAW_ErrorIncorretDataLength;
  return FromRAW_OK;
}

// Requires a frame that passed CheckFrame. Every field is overwritten, so a reused storage entry
// keeps nothing from its previous message.
void cMessage::FillFromFrame(const char* Bytes, size_t Size, const tMessageTimestamp& ReceivedAt) {
  Type = static_cast<tByte>(Bytes[0]) == DEBUG_MESSAGE_STARTBYTE ? Type_DebugMessage : Type_ControlMessage;
  // (The store's entry of the class holds the class already.)
  static_assert(MESSAGE_CLASS_LENGTH == 3, "the class is compared byte by byte");
  if (Class.size() != MESSAGE_CLASS_LENGTH || Class[0] != Bytes[1] || Class[1] != Bytes[2] || Class[2] != Bytes[3])
    Class.assign(Bytes + 1, MESSAGE_CLASS_LENGTH);
  Data.assign(Bytes + 6, Size - MESSAGE_MINIMAL_LENGTH);
  Timestamp = ReceivedAt;
  RepeatInterval = FromMiliSeconds(0);
  ReplyRequired = false;
}

tFromRAWResult cMessage::DecodeFrame(const char* Bytes, size_t Size, const tMessageTimestamp* ReceivedAt) {
  tFromRAWResult Result = CheckFrame(Bytes, Size);
  if (Result != FromRAW_OK) return Result;
  if (ReceivedAt == nullptr) SetTimestampToNow();  // where it fails, the earlier time stands
  FillFromFrame(Bytes, Size, ReceivedAt != nullptr ? *ReceivedAt : tMessageTimestamp(Timestamp));
  return FromRAW_OK;
}

// The remainder becomes microseconds, always below one million: 2500 gives 2 s and 500000 us.
timeval FromMiliSeconds(unsigned int MiliSeconds) {
  timeval Interval;
  Interval.tv_sec = static_cast<time_t>(MiliSeconds / 1000);
  Interval.tv_usec = static_cast<suseconds_t>((MiliSeconds % 1000) * 1000);
  return Interval;
}

}  // namespace SerialCommunication
}  // namespace Robot

template bool FromString<unsigned int>(unsigned int&, const std::string&, std::ios_base& (*)(std::ios_base&));
