// The facade's receive side: bytes in, frames assembled, decoded and stored.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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
  // OK for any class; nothing stored, nothing copied.
  EXPECT_EQ(Link.GetIncomming("ABC", &Destination), GetIncomming_OK);
  EXPECT_EQ(Destination.GetClass(), "UNT");
  EXPECT_FALSE(Link.IsIncommingStored("ABC"));

  tFed Fed = Feed(Link, C("ABC0512345") + D("ABC03new") + C("abc00"));
  ASSERT_EQ(Fed.Received.size(), 3u);
  EXPECT_EQ(Fed.Received[0].GetData(), "12345");
  EXPECT_EQ(Fed.Received[1].GetType(), Type_DebugMessage);

  ASSERT_EQ(Link.GetIncomming("ABC", &Destination), GetIncomming_OK);
  EXPECT_TRUE(Link.IsIncommingStored("ABC"));
  EXPECT_EQ(Destination.GetData(), "new");
  EXPECT_EQ(Destination.GetType(), Type_DebugMessage);
  ASSERT_EQ(Link.GetIncomming("abc", &Destination), GetIncomming_OK);
  EXPECT_EQ(Destination.GetData(), "");
  EXPECT_EQ(Link.GetIncomming("ABD", &Destination), GetIncomming_OK);
  EXPECT_EQ(Destination.GetClass(), "abc");
  EXPECT_FALSE(Link.IsIncommingStored("ABD"));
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

namespace {

// A message as a comparable text: type, class and data.
std::string Text(cMessage Message) {
  return (Message.GetType() == Type_DebugMessage ? "D " : "C ") + Message.GetClass() + " " + Message.GetData();
}

struct tBatchFed {
  tReceiveCounts Counts;
  std::vector<std::string> Received;
  std::string Latest;  // the store's latest "ABC" and "DEF" afterwards
};

std::string Latest(cSerialCommunication& Link) {
  std::string Result;
  for (const char* Class : {"ABC", "DEF"}) {
    cMessage Message;
    Result += Link.IsIncommingStored(Class) && Link.GetIncomming(Class, &Message) == GetIncomming_OK ? Text(Message) : "-";
    Result += ";";
  }
  return Result;
}

// Byte by byte, every result counted.
tBatchFed FeedBytes(const std::string& Bytes) {
  cMessagesQueue Queue;
  cSerialCommunication Link(&Queue);
  tBatchFed Fed;
  for (char Byte : Bytes) {
    cMessage Message;
    tReceiveByteResult Result = Link.ReceiveByte(static_cast<tByte>(Byte), &Message);
    ++Fed.Counts.Counts[Result];
    if (Result == ReceiveByte_MessageReceived) Fed.Received.push_back(Text(Message));
  }
  Fed.Latest = Latest(Link);
  return Fed;
}

// In blocks that end at the given offsets (and at the end).
tBatchFed FeedBlocks(const std::string& Bytes, const std::vector<size_t>& Cuts) {
  cMessagesQueue Queue;
  cSerialCommunication Link(&Queue);
  tBatchFed Fed;
  std::vector<cMessage> Received;
  size_t Start = 0;
  std::vector<size_t> Ends = Cuts;
  Ends.push_back(Bytes.size());
  for (size_t Cut : Ends) {
    Link.ReceiveBytes(reinterpret_cast<const tByte*>(Bytes.data()) + Start, Cut - Start, &Fed.Counts, &Received);
    Start = Cut;
  }
  for (const cMessage& Message : Received) Fed.Received.push_back(Text(Message));
  Fed.Latest = Latest(Link);
  return Fed;
}

}  // namespace

// The block path against the byte path on a stream of every kind of frame
// and failure, cut into two blocks at every offset and into short blocks of
// every size: the same counts, the same messages in the same order, the
// same store.
TEST(ReceiveTest, BlocksGiveWhatBytesGive) {
  const std::string Stream = "ab\n\x0a" + C("ABC0512345") + D("DEF01x") + "\x07" + "AB" + D("DEF00") + C("AB") +
                             C("ABCzz") + C("ABC03xy") + "xy" + C("ABCFF" + std::string(255, 'm')) + "\x07" +
                             std::string(261, 'A') + "AB" + "\x06" + std::string(260, 'B') + "\n" + D("ABC02ok") +
                             "\x07" + "DEF01";
  const tBatchFed Expected = FeedBytes(Stream);
  ASSERT_EQ(Expected.Received,
            (std::vector<std::string>{"C ABC 12345", "D DEF x", "D DEF ", "C ABC " + std::string(255, 'm'),
                                      "D ABC ok"}));
  EXPECT_EQ(Expected.Counts[ReceiveByte_ErrorFrameTooLong], 1u);
  EXPECT_EQ(Expected.Counts[ReceiveByte_ErrorFrameInterrupted], 1u);
  EXPECT_EQ(Expected.Counts[ReceiveByte_ErrorFrameCorrupted], 1u);
  // The frame of 260 "B" closes at the longest length: its length field
  // "BB" (187) is not its data length.
  EXPECT_EQ(Expected.Counts[ReceiveByte_ErrorIncorrectDataLength], 2u);
  EXPECT_EQ(Expected.Counts[ReceiveByte_ErrorIncorrectDataField], 1u);
  auto Same = [&](const tBatchFed& Got, const std::string& How) {
    EXPECT_TRUE(Got.Counts == Expected.Counts) << How;
    EXPECT_EQ(Got.Received, Expected.Received) << How;
    EXPECT_EQ(Got.Latest, Expected.Latest) << How;
  };
  Same(FeedBlocks(Stream, {}), "whole");
  for (size_t Cut = 0; Cut <= Stream.size(); ++Cut) Same(FeedBlocks(Stream, {Cut}), "cut at " + std::to_string(Cut));
  for (size_t Size = 1; Size <= 7; ++Size) {
    std::vector<size_t> Cuts;
    for (size_t Cut = Size; Cut < Stream.size(); Cut += Size) Cuts.push_back(Cut);
    Same(FeedBlocks(Stream, Cuts), "blocks of " + std::to_string(Size));
  }
}

// The messages decoded from one block carry one timestamp, a frame begun
// in the block before included.
TEST(ReceiveTest, TheMessagesOfABlockShareItsTime) {
  cMessagesQueue Queue;
  cSerialCommunication Link(&Queue);
  tReceiveCounts Counts;
  std::vector<cMessage> Received;
  const std::string First = "\x07" "ABC0", Second = "2ok\n" + C("DEF00");
  Link.ReceiveBytes(reinterpret_cast<const tByte*>(First.data()), First.size(), &Counts, &Received);
  EXPECT_TRUE(Received.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Link.ReceiveBytes(reinterpret_cast<const tByte*>(Second.data()), Second.size(), &Counts, &Received);
  ASSERT_EQ(Received.size(), 2u);
  EXPECT_EQ(Text(Received[0]), "C ABC ok");
  const timeval A = Received[0].GetTimestamp(), B = Received[1].GetTimestamp();
  EXPECT_EQ(A.tv_sec, B.tv_sec);
  EXPECT_EQ(A.tv_usec, B.tv_usec);
}
