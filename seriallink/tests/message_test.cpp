/*
 * Checks how a message turns into a frame and back. The encoding tests compare ToRAW with exact
 * bytes and expect an empty frame where the content cannot be framed. The decoding tests feed
 * hand-built frames to FromRAW on a message that already holds other values, so that both a full
 * overwrite and an untouched message can be told apart. A round trip joins the two directions, and
 * the last test covers the time and number conversions.
 */
#include <gtest/gtest.h>

#include "seriallink/seriallink.h"
#include "seriallink/tests/frames.h"

using namespace Robot::SerialCommunication;
using TestSupport::C;
using TestSupport::D;

namespace {

// Passes class and data on without checking them, so that cases can build messages no frame can
// carry.
cMessage Make(tMessageType Type, const std::string& Class, const std::string& Data) {
  cMessage Message(Type);
  Message.SetClass(Class);
  Message.SetData(Data);
  return Message;
}

// Ignores the result of SetRAW: bytes it refuses leave the frame empty, and a decode case would
// then fail as corrupted instead of for its own reason.
cRAWMessage Raw(const std::string& Bytes) {
  cRAWMessage Frame;
  Frame.SetRAW(Bytes);
  return Frame;
}

// timeval has no comparison operator, so both fields are compared by hand.
bool SameTime(timeval A, timeval B) { return A.tv_sec == B.tv_sec && A.tv_usec == B.tv_usec; }

}  // namespace

TEST(MessageTest, Defaults) {
  for (tMessageType Type : {Type_ControlMessage, Type_DebugMessage}) {
    cMessage Message(Type);
    EXPECT_EQ(Message.GetType(), Type);
    EXPECT_EQ(Message.GetClass(), "000");
    EXPECT_EQ(Message.GetData(), "");
    EXPECT_TRUE(SameTime(Message.GetTimestamp(), timeval{0, 0}));
    EXPECT_TRUE(SameTime(Message.GetRepeatInterval(), timeval{0, 0}));
    EXPECT_FALSE(Message.GetReplyRequired());
  }
  EXPECT_EQ(cMessage().GetType(), Type_ControlMessage);
}

TEST(MessageTest, EncodingExamples) {
  std::string Letters = "abcdefghijklmnopqrstuvwxyz";
  // A frame is the start byte (7 control, 6 debug), three class bytes, the data length as two
  // upper-case hexadecimal digits, the data and byte 10. So 26 letters give "1A" and 255 bytes
  // give "FF", the largest length two digits hold. Literals are split after "\x07" where a
  // hexadecimal digit follows, since the escape would swallow it.
  const struct {
    cMessage Message;
    std::string Frame;
  } Cases[] = {
      {Make(Type_ControlMessage, "ABC", "12345"), "\x07\x41\x42\x43\x30\x35\x31\x32\x33\x34\x35\x0A"},
      {Make(Type_DebugMessage, "DIR", ""), "\x06\x44\x49\x52\x30\x30\x0A"},
      {Make(Type_ControlMessage, "INF", Letters), C("INF1A" + Letters)},
      {cMessage(),
       "\x07"
       "00000\n"},
      {Make(Type_ControlMessage, "TEN", "0123456789"), C("TEN0A0123456789")},
      {Make(Type_ControlMessage, "MAX", std::string(255, 'x')), C("MAXFF" + std::string(255, 'x'))},
  };
  for (auto Case : Cases) {
    cRAWMessage Frame = Case.Message.ToRAW();
    EXPECT_EQ(Frame.GetRAW(), Case.Frame);
  }
  cRAWMessage Frame = Make(Type_ControlMessage, "ABC", "12345").ToRAW();
  EXPECT_EQ(Frame.ToString(), "\\aABC0512345\\n");
}

// Bytes 6, 7 and 10 mark where frames start and stop, so neither class nor data may hold them. The
// class must be exactly three bytes, and 256 bytes of data would need a third length digit
// (0x100).
TEST(MessageTest, MessagesThatCannotBeFramedGiveAnEmptyFrame) {
  const struct {
    const char* Name;
    cMessage Message;
  } Cases[] = {
      {"data holds 10", Make(Type_ControlMessage, "ABC", "a\nb")},
      {"data holds 6", Make(Type_ControlMessage, "ABC", "a\x06")},
      {"class holds 7", Make(Type_ControlMessage,
                             "A\x07"
                             "C",
                             "")},
      {"class of 2 bytes", Make(Type_ControlMessage, "AB", "x")},
      {"class of 4 bytes", Make(Type_ControlMessage, "ABCD", "x")},
      {"empty class", Make(Type_ControlMessage, "", "x")},
      {"data of 256 bytes", Make(Type_DebugMessage, "BIG", std::string(256, 'x'))},
  };
  for (auto Case : Cases) EXPECT_TRUE(Case.Message.ToRAW().IsEmpty()) << Case.Name;

  // Cleared first so that an older text cannot satisfy the check, and again afterwards so that
  // this one does not linger.
  ClearLastDiagnostic();
  cMessage Unknown = Make(Type_Uninitialized, "ABC", "1");
  EXPECT_TRUE(Unknown.ToRAW().IsEmpty());
  EXPECT_EQ(GetLastDiagnostic(), "cMessage::ToRAW () - Unknown type of message!");
  ClearLastDiagnostic();
}

TEST(MessageTest, Decoding) {
  timeval Before;
  gettimeofday(&Before, nullptr);
  // Starts with a type, interval and reply flag that differ from the expected ones: a frame
  // carries no interval or flag, so decoding must reset both.
  cMessage Message(Type_DebugMessage);
  Message.SetRepeatInterval(FromMiliSeconds(500));
  Message.SetReplyRequired(true);
  ASSERT_EQ(Message.FromRAW(Raw(C("ABC0512345"))), FromRAW_OK);
  EXPECT_EQ(Message.GetType(), Type_ControlMessage);
  EXPECT_EQ(Message.GetClass(), "ABC");
  EXPECT_EQ(Message.GetData(), "12345");
  EXPECT_GE(Message.GetTimestamp().tv_sec, Before.tv_sec);
  EXPECT_TRUE(SameTime(Message.GetRepeatInterval(), timeval{0, 0}));
  EXPECT_FALSE(Message.GetReplyRequired());

  ASSERT_EQ(Message.FromRAW(Raw(D("00000"))), FromRAW_OK);
  EXPECT_EQ(Message.GetType(), Type_DebugMessage);
  EXPECT_EQ(Message.GetClass(), "000");
  EXPECT_EQ(Message.GetData(), "");
}

TEST(MessageTest, DecodeFailuresLeaveTheMessageUnchanged) {
  // Built byte by byte, because SetRAW refuses a frame without its stop byte.
  cRAWMessage Unfinished;
  Unfinished.AppendRecievedByte(7);
  Unfinished.AppendRecievedByte('A');
  // The shortest decodable frame has seven bytes, so C("ABC0") with six is corrupted. "0a" would
  // match its ten data bytes and "+1" its single one if parsed leniently, so these two cases fail
  // on the digits alone.
  const struct {
    const char* Name;
    cRAWMessage Frame;
    tFromRAWResult Result;
  } Cases[] = {
      {"empty", cRAWMessage(), FromRAW_ErrorRAWMessageCorrupted},
      {"unfinished", Unfinished, FromRAW_ErrorRAWMessageCorrupted},
      {"complete but short", Raw(C("AB")), FromRAW_ErrorRAWMessageCorrupted},
      {"six bytes", Raw(C("ABC0")), FromRAW_ErrorRAWMessageCorrupted},
      {"lower-case length", Raw(C("ABC0a0123456789")), FromRAW_ErrorIncorrectDataField},
      {"not hexadecimal", Raw(C("ABCG0")), FromRAW_ErrorIncorrectDataField},
      {"sign in the field", Raw(C("ABC+1x")), FromRAW_ErrorIncorrectDataField},
      {"longer data than stated", Raw(C("ABC01xy")), FromRAW_ErrorIncorretDataLength},
      {"shorter data than stated", Raw(C("ABC05xy")), FromRAW_ErrorIncorretDataLength},
  };
  for (const auto& Case : Cases) {
    cMessage Message = Make(Type_DebugMessage, "OLD", "old data");
    Message.SetTimestamp(timeval{12, 34});
    Message.SetRepeatInterval(timeval{5, 6});
    Message.SetReplyRequired(true);
    EXPECT_EQ(Message.FromRAW(Case.Frame), Case.Result) << Case.Name;
    EXPECT_EQ(Message.GetType(), Type_DebugMessage) << Case.Name;
    EXPECT_EQ(Message.GetClass(), "OLD") << Case.Name;
    EXPECT_EQ(Message.GetData(), "old data") << Case.Name;
    EXPECT_TRUE(SameTime(Message.GetTimestamp(), timeval{12, 34})) << Case.Name;
    EXPECT_TRUE(SameTime(Message.GetRepeatInterval(), timeval{5, 6})) << Case.Name;
    EXPECT_TRUE(Message.GetReplyRequired()) << Case.Name;
  }
}

TEST(MessageTest, RoundTripKeepsKindClassAndData) {
  for (size_t Length : {0, 1, 15, 16, 200, 255}) {
    for (tMessageType Type : {Type_ControlMessage, Type_DebugMessage}) {
      std::string Data;
      // Gives values from 11 to 250, above the reserved bytes 6, 7 and 10. As 7 and 240 share no
      // factor, the 255-byte case runs through each of these values.
      for (size_t Index = 0; Index < Length; ++Index) Data += static_cast<char>(11 + (Index * 7) % 240);
      cMessage Sent = Make(Type, "R\x80Z", Data);
      cMessage Received;
      ASSERT_EQ(Received.FromRAW(Sent.ToRAW()), FromRAW_OK) << Length;
      EXPECT_EQ(Received.GetType(), Type);
      EXPECT_EQ(Received.GetClass(), "R\x80Z");
      EXPECT_EQ(Received.GetData(), Data);
    }
  }
}

TEST(MessageTest, MillisecondsAndStrings) {
  // The last case is the largest 32-bit value: 4294967 s and 295 ms. Multiplying it by 1000 in 32
  // bits before splitting off the seconds would overflow.
  const struct {
    unsigned int Ms;
    time_t Seconds;
    suseconds_t Microseconds;
  } Cases[] = {{0, 0, 0}, {1, 0, 1000}, {999, 0, 999000}, {1500, 1, 500000}, {4294967295u, 4294967, 295000}};
  for (const auto& Case : Cases) {
    timeval Interval = FromMiliSeconds(Case.Ms);
    EXPECT_EQ(Interval.tv_sec, Case.Seconds);
    EXPECT_EQ(Interval.tv_usec, Case.Microseconds);
  }
  // Microseconds below a full millisecond are cut off, not rounded: 999 counts as 0.
  EXPECT_EQ(IntervalInMiliSeconds(timeval{1, 999}), 1000);
  EXPECT_EQ(IntervalInMiliSeconds(timeval{0, 999}), 0);
  EXPECT_EQ(IntervalInMiliSeconds(FromMiliSeconds(1234)), 1234);

  unsigned int Value = 0;
  EXPECT_TRUE(FromString(Value, "1A", std::hex));
  EXPECT_EQ(Value, 26u);
  EXPECT_FALSE(FromString(Value, "xy", std::dec));
  EXPECT_TRUE(FromString(Value, "42", std::dec));
  EXPECT_EQ(Value, 42u);
}
