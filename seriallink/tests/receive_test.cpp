// The facade's receive side: bytes in, frames assembled, decoded and stored.
#include <gtest/gtest.h>

#include "seriallink/seriallink.h"
#include "seriallink/tests/frames.h"

using namespace Robot::SerialCommunication;
using TestSupport::C;
using TestSupport::D;

namespace {

struct tFed {
  std::vector<tReceiveByteResult> Results;
  std::vector<cMessage> Received;
};

tFed Feed(cSerialCommunication& Link, const std::string& Bytes) {
  tFed Fed;
  for (char Byte : Bytes) {
    cMessage Message;
    tReceiveByteResult Result = Link.ReceiveByte(static_cast<tByte>(Byte), &Message);
    if (Result != ReceiveByte_Stored) Fed.Results.push_back(Result);
    if (Result == ReceiveByte_MessageReceived) Fed.Received.push_back(Message);
  }
  return Fed;
}

}  // namespace

TEST(ReceiveTest, FramesGarbageAndFailures) {
  const tReceiveByteResult M = ReceiveByte_MessageReceived, O = ReceiveByte_ErrorOutsideFrame;
  const struct {
    const char* Name;
    std::string Bytes;
    std::vector<tReceiveByteResult> Results;  // all but ReceiveByte_Stored
  } Cases[] = {
      {"one frame", C("ABC0512345"), {M}},
      {"two frames back to back", C("ABC00") + D("DEF01x"), {M, M}},
      {"garbage around frames", "ab" + C("ABC00") + "\n\nz" + D("DEF00") + "!", {O, O, M, O, O, O, M, O}},
      {"interrupted frame",
       "\x07"
       "AB" +
           D("DEF00"),
       {ReceiveByte_ErrorFrameInterrupted, M}},
      {"too short", C("AB"), {ReceiveByte_ErrorFrameCorrupted}},
      {"bad length field", C("ABCzz"), {ReceiveByte_ErrorIncorrectDataField}},
      {"wrong length", C("ABC03xy"), {ReceiveByte_ErrorIncorrectDataLength}},
      {"bytes after a rejected frame", C("AB") + "xy" + C("ABC00"), {ReceiveByte_ErrorFrameCorrupted, O, O, M}},
  };
  for (const auto& Case : Cases) {
    cMessagesQueue Queue;
    cSerialCommunication Link(&Queue);
    tFed Fed = Feed(Link, Case.Bytes);
    EXPECT_EQ(Fed.Results, Case.Results) << Case.Name;
  }
}

TEST(ReceiveTest, DecodedFramesReachTheStoreAndTheCaller) {
  cMessagesQueue Queue;
  cSerialCommunication Link(&Queue);
  cMessage Destination(Type_DebugMessage);
  Destination.SetClass("UNT");
  EXPECT_EQ(Link.GetIncomming("ABC", &Destination), GetIncomming_ErrorMessageClassNotFound);
  EXPECT_EQ(Destination.GetClass(), "UNT");

  tFed Fed = Feed(Link, C("ABC0512345") + D("ABC03new") + C("abc00"));
  ASSERT_EQ(Fed.Received.size(), 3u);
  EXPECT_EQ(Fed.Received[0].GetData(), "12345");
  EXPECT_EQ(Fed.Received[1].GetType(), Type_DebugMessage);

  ASSERT_EQ(Link.GetIncomming("ABC", &Destination), GetIncomming_OK);
  EXPECT_EQ(Destination.GetData(), "new");
  EXPECT_EQ(Destination.GetType(), Type_DebugMessage);
  ASSERT_EQ(Link.GetIncomming("abc", &Destination), GetIncomming_OK);
  EXPECT_EQ(Destination.GetData(), "");
  EXPECT_EQ(Link.GetIncomming("ABD", &Destination), GetIncomming_ErrorMessageClassNotFound);
  // The receive side never queues anything for sending.
  EXPECT_TRUE(Queue.IsEmpty());
}

TEST(ReceiveTest, AFrameSplitIntoSingleBytesAmidGarbage) {
  cMessagesQueue Queue;
  cSerialCommunication Link(&Queue);
  std::string Stream;
  for (int Index = 0; Index < 100; ++Index)
    Stream += std::string(Index % 3, 'g') + C("N" + std::to_string(10 + Index % 90) + "02" + "ok");
  tFed Fed = Feed(Link, Stream);
  ASSERT_EQ(Fed.Received.size(), 100u);
  EXPECT_EQ(Fed.Received[99].GetClass(), "N19");
  EXPECT_EQ(Fed.Received[99].GetData(), "ok");
}

TEST(ReceiveTest, AFrameWithoutItsStopByteIsDiscardedAtTheLongestLength) {
  cMessagesQueue Queue;
  cSerialCommunication Link(&Queue);
  // The longest valid frame still arrives whole.
  const std::string Longest = C("ABCFF" + std::string(255, 'x'));
  ASSERT_EQ(Longest.size(), MESSAGE_MAXIMUM_LENGTH);
  tFed Fed = Feed(Link, Longest);
  EXPECT_EQ(Fed.Results, (std::vector<tReceiveByteResult>{ReceiveByte_MessageReceived}));
  // A start byte and then no stop byte: byte 262 would overflow, so the
  // frame goes and the bytes after it are outside any frame, until the next
  // start byte begins a frame that arrives whole.
  Fed = Feed(Link, "\x07" + std::string(261, 'A') + "AB" + C("DEF00"));
  EXPECT_EQ(Fed.Results, (std::vector<tReceiveByteResult>{ReceiveByte_ErrorFrameTooLong, ReceiveByte_ErrorOutsideFrame,
                                                          ReceiveByte_ErrorOutsideFrame, ReceiveByte_MessageReceived}));
  ASSERT_EQ(Fed.Received.size(), 1u);
  EXPECT_EQ(Fed.Received[0].GetClass(), "DEF");
}
