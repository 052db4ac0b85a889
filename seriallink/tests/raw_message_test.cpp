/*
 * Checks the container for a single frame, which can be filled whole by SetRAW or byte by byte by
 * AppendRecievedByte. Both ways are judged through the same queries: IsEmpty, IsCompleted, GetRAW
 * and ToString. A refused SetRAW and an overlong assembly both leave the frame empty, while a
 * start byte begins a new frame whatever was held.
 */
#include <gtest/gtest.h>

#include "seriallink/seriallink.h"
#include "seriallink/tests/frames.h"

using namespace Robot::SerialCommunication;
using TestSupport::C;
using TestSupport::D;

TEST(RAWMessageTest, NewObjectIsEmpty) {
  cRAWMessage Frame;
  EXPECT_TRUE(Frame.IsEmpty());
  EXPECT_FALSE(Frame.IsCompleted());
  EXPECT_EQ(Frame.GetRAW(), "");
  EXPECT_EQ(Frame.ToString(), "");
  EXPECT_FALSE(Frame.Clear());
}

TEST(RAWMessageTest, SetRAWValidation) {
  // The cases also fix the order of the checks. Length comes first, so a lone "\n" is corrupted
  // and not a wrong start byte; then the start byte, so "xFoo\x08", wrong at both ends, reports
  // its start. Two bytes are enough, as D("") shows. The string with a zero byte states its
  // length, since the zero would otherwise end it.
  const struct {
    std::string Bytes;
    tSetRAWResult Result;
  } Cases[] = {
      {"", SetRAW_ErrorRAWMessageCorrupted},
      {"\x07", SetRAW_ErrorRAWMessageCorrupted},
      {"\n", SetRAW_ErrorRAWMessageCorrupted},
      {"xFoo\x08", SetRAW_ErrorIncorrectStartByte},
      {"\nA\n", SetRAW_ErrorIncorrectStartByte},
      {"\x07"
       "Fooy",
       SetRAW_ErrorIncorrectStopByte},
      {"\x06"
       "Fooz",
       SetRAW_ErrorIncorrectStopByte},
      {C("A\x06"
         "B"),
       SetRAW_ErrorDataPartCorrupted},
      {C("A\x07"
         "B"),
       SetRAW_ErrorDataPartCorrupted},
      {C("A\nB"), SetRAW_ErrorDataPartCorrupted},
      {C("BAR"), SetRAW_OK},
      {D(""), SetRAW_OK},
      {C(std::string("\0\x01\xff", 3)), SetRAW_OK},
  };
  for (const auto& Case : Cases) {
    cRAWMessage Frame;
    // Filled first, so that a failing case shows the old frame being lost.
    ASSERT_EQ(Frame.SetRAW(C("OLD")), SetRAW_OK);
    EXPECT_EQ(Frame.SetRAW(Case.Bytes), Case.Result) << Frame.ToString();
    if (Case.Result == SetRAW_OK) {
      EXPECT_TRUE(Frame.IsCompleted());
      EXPECT_FALSE(Frame.IsEmpty());
      EXPECT_EQ(Frame.GetRAW(), Case.Bytes);
      EXPECT_TRUE(Frame.Clear());
    } else {
      // A failure loses what was held.
      EXPECT_TRUE(Frame.IsEmpty());
      EXPECT_FALSE(Frame.IsCompleted());
      EXPECT_FALSE(Frame.Clear());
    }
    EXPECT_TRUE(Frame.IsEmpty());
  }
}

TEST(RAWMessageTest, ByteWiseAssembly) {
  const tAppendRecievedByteResult S = AppendRecievedByte_AppendSuccess, M = AppendRecievedByte_MessageIsCompleted,
                                  X = AppendRecievedByte_ErrorIncorrectByte;
  // Results holds one entry for each byte. In "bytes after a stop byte", the "B" is accepted
  // behind the stop byte and the last "\n" reports a completed message, yet the frame does not
  // count as completed, because a stop byte now lies inside it.
  const struct {
    const char* Name;
    std::string Bytes;
    std::vector<tAppendRecievedByteResult> Results;
    bool Completed;
    std::string Held;
  } Cases[] = {
      {"garbage while empty", std::string("x\n\0", 3), {X, X, X}, false, ""},
      {"shortest frame", "\x07\n", {S, M}, true, "\x07\n"},
      {"debug frame", D("FOO"), {S, S, S, S, M}, true, D("FOO")},
      {"start byte restarts a finished frame",
       D("FOO") +
           "\x06"
           "FOO" +
           "\x06\n",
       {S, S, S, S, M, S, S, S, S, S, M},
       true,
       "\x06\n"},
      {"start byte restarts an unfinished frame",
       "\x07"
       "AB\x06"
       "C\n",
       {S, S, S, S, S, M},
       true,
       "\x06"
       "C\n"},
      {"bytes after a stop byte", C("A") + "B\n", {S, S, M, S, M}, false, C("A") + "B\n"},
      {"garbage before a frame", "zz" + C("Q"), {X, X, S, S, M}, true, C("Q")},
  };
  for (const auto& Case : Cases) {
    cRAWMessage Frame;
    // Must hold before the loop, which indexes Results by the position in Bytes.
    ASSERT_EQ(Case.Bytes.size(), Case.Results.size()) << Case.Name;
    for (size_t Index = 0; Index < Case.Bytes.size(); ++Index)
      EXPECT_EQ(Frame.AppendRecievedByte(static_cast<tByte>(Case.Bytes[Index])), Case.Results[Index])
          << Case.Name << " byte " << Index;
    EXPECT_EQ(Frame.IsCompleted(), Case.Completed) << Case.Name;
    EXPECT_EQ(Frame.IsEmpty(), Case.Held.empty()) << Case.Name;
    // GetRAW gives out completed frames only: an unfinished one reads as "" although IsEmpty is
    // false.
    EXPECT_EQ(Frame.GetRAW(), Case.Completed ? Case.Held : "") << Case.Name;
  }
}

TEST(RAWMessageTest, ToString) {
  cRAWMessage Frame;
  Frame.SetRAW(C("BAR"));
  EXPECT_EQ(Frame.ToString(), "\\aBAR\\n");
  Frame.SetRAW(D(std::string("a\0\x80", 3)));
  // Only the start and stop bytes are written as escapes; zero and 0x80 pass through unchanged,
  // which makes seven characters in all.
  EXPECT_EQ(Frame.ToString(), std::string("\\6a\0\x80\\n", 7));
  cRAWMessage Unfinished;
  Unfinished.AppendRecievedByte(7);
  Unfinished.AppendRecievedByte('Q');
  EXPECT_EQ(Unfinished.ToString(), "\\aQ");
}

TEST(RAWMessageTest, AssemblyStopsAtTheLongestFrame) {
  cRAWMessage Frame;
  Frame.AppendRecievedByte(CONTROL_MESSAGE_STARTBYTE);
  // Adds 260 bytes to the start byte, 261 in total. The limit of 262 is start, class (3), length
  // (2), 255 data bytes and stop.
  for (size_t Index = 1; Index < MESSAGE_MAXIMUM_LENGTH - 1; ++Index)
    ASSERT_EQ(Frame.AppendRecievedByte('x'), AppendRecievedByte_AppendSuccess) << Index;
  // Byte 262 may only be the stop byte.
  EXPECT_EQ(Frame.AppendRecievedByte('x'), AppendRecievedByte_ErrorFrameTooLong);
  EXPECT_TRUE(Frame.IsEmpty());
  // Stop bytes after a full-length frame do not make it grow either.
  Frame.AppendRecievedByte(DEBUG_MESSAGE_STARTBYTE);
  for (size_t Index = 1; Index < MESSAGE_MAXIMUM_LENGTH - 1; ++Index) Frame.AppendRecievedByte('y');
  EXPECT_EQ(Frame.AppendRecievedByte(MESSAGE_STOPBYTE), AppendRecievedByte_MessageIsCompleted);
  // This would be byte 263, so the finished frame is dropped. The next stop byte then meets an
  // empty frame and is merely an incorrect byte.
  EXPECT_EQ(Frame.AppendRecievedByte(MESSAGE_STOPBYTE), AppendRecievedByte_ErrorFrameTooLong);
  EXPECT_TRUE(Frame.IsEmpty());
  EXPECT_EQ(Frame.AppendRecievedByte(MESSAGE_STOPBYTE), AppendRecievedByte_ErrorIncorrectByte);
}
