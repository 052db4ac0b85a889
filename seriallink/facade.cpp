#include "seriallink/seriallink.h"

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

tReceiveByteResult cSerialCommunication::ReceiveDelimiter(tByte Byte, cMessage* Received) {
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
  // A stop byte closed the frame: decode it, and start afresh either way so
  // that bytes after it count as outside any frame.
  tFromRAWResult Result = Decoded.Decode(Assembler);
  Assembler.Clear();
  switch (Result) {
    case FromRAW_OK:
      IncommingMessagesStorage.Store(Decoded);
      if (Received != nullptr) *Received = Decoded;
      return ReceiveByte_MessageReceived;
    case FromRAW_ErrorIncorrectDataField:
      return ReceiveByte_ErrorIncorrectDataField;
    case FromRAW_ErrorIncorretDataLength:
      return ReceiveByte_ErrorIncorrectDataLength;
    default:
      return ReceiveByte_ErrorFrameCorrupted;
  }
}

}  // namespace SerialCommunication
}  // namespace Robot
