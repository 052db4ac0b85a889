// Replays: what a recording holds for one (its plan), the pace on an absolute
// schedule, play, pause, seek and rate, a replay's senders among the plugins
// of a real host (routes, subscriptions, a live plugin that wins), and the
// real server: -R, REPLAY, PLUGINS, a replay recorded again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recording/mcap-reader.h"
#include "recording/mcap-records.h"
#include "recording/mcap-writer.h"
#include "server/observe/message-json.h"
#include "server/host/plugin-host.h"
#include "server/observe/replayer.h"
#include "server/tests/locked-log.h"
#include "server/tests/server-process.h"

namespace {

using Dravon::Messages::cMessagesBox;
using Dravon::Messages::tMessageData;
using Dravon::Server::cPluginHost;
using Dravon::Server::cReplayer;
using Dravon::Server::tReplayPlan;
using Dravon::Server::tReplaySettings;
using Dravon::Server::tReplayStatus;
using tClock = std::chrono::steady_clock;

// The file name is appended directly, so the directory macro has to end with a slash.
const std::string Example = std::string(DRAVON_PLUGIN_DIR) + "example.so";
const uint64_t Base = 1798200000000000000ull;  // 2026-12-25, in nanoseconds
const uint64_t Ms = 1000000;

// Heard, as "<sender> <text>" lines (a "MESSAGE " before each allowed), in
// each sender's own order: what echo says on from board may overtake board's
// next message, which reaches the listener directly.
std::vector<std::string> InSenderOrder(const std::vector<std::string>& Heard, const std::string& Sender) {
  std::vector<std::string> Of;
  for (const auto& Line : Heard) {
    // "MESSAGE " is 8 characters. The server's line clients get it before a delivery and the host
    // fixture's Next() does not, so one helper serves both: "MESSAGE board speed=1 a" and "board
    // speed=1 a" give the same line.
    const std::string Bare = Line.compare(0, 8, "MESSAGE ") == 0 ? Line.substr(8) : Line;
    // The space belongs to the comparison: without it, a sender whose identifier merely begins
    // with Sender would be taken too. Lines of other senders are dropped silently, so a caller
    // checks each sender it expects.
    if (Bare.compare(0, Sender.size() + 1, Sender + " ") == 0) Of.push_back(Bare);
  }
  return Of;
}

// A recording as the server writes one, with what a replay must leave out:
// board (a plugin) speaks at 0, 1000 and 2000 ms and once to echo at 100 ms;
// an operator's TO, a channel of another program and one whose identifier
// clients could not address.
std::string WriteRecording(const std::string& Path) {
  using Dravon::Recording::cMcapWriter;
  cMcapWriter Writer;
  std::string Error;
  Dravon::Recording::tMcapOptions Options;
  Options.Compression = "";
  // Far less than the seven messages need together, so that reading them back crosses chunk
  // boundaries.
  Options.ChunkBytes = 64;
  EXPECT_TRUE(Writer.Open(Path, Options, &Error)) << Error;
  const uint16_t Schema = Writer.AddSchema("dravon.Text", "jsonschema", Dravon::Server::MessageJsonSchema);
  // These values come back in the plan as Name "serial", Version 2 and InterfaceVersion 4, and in
  // the server's PLUGINS line as "replay 2 4".
  const Dravon::Recording::tStringMap Board = {{"kind", "plugin"}, {"name", "serial"}, {"version", "2"}, {"interface", "4"}};
  // The order of the five AddChannel calls matters: the ids count from 1, and the plan test looks
  // up Routed as 1 and Addressed as 3. A channel put in between would shift them.
  const uint16_t Routed = Writer.AddChannel(Schema, "/board", "json", Board);
  const uint16_t Client = Writer.AddChannel(Schema, "/tcp:127.0.0.1:5000/to/board", "json", {{"kind", "client"}});
  const uint16_t Addressed = Writer.AddChannel(Schema, "/board/to/echo", "json", Board);
  // Without metadata there is no kind at all, which the plan's warning shows as kind "".
  const uint16_t Foreign = Writer.AddChannel(Schema, "/ros/odom", "json", {});
  // The kind alone would let this channel in; the space in its topic is what keeps it out.
  const uint16_t Unaddressable = Writer.AddChannel(Schema, "/my cam", "json", {{"kind", "plugin"}});
  // In time order, with AtMs counted from Base. The first and the last message are both board's,
  // so the replay runs from 0 to 2000 ms whatever is left out between them.
  const struct {
    uint16_t Channel;
    uint64_t AtMs;
    const char* Text;
  } Messages[] = {
      {Routed, 0, "speed=1 a"},  {Client, 50, "stop"},    {Addressed, 100, "hi echo"}, {Foreign, 300, "odom"},
      {Unaddressable, 400, "x"}, {Routed, 1000, "speed=2 b"}, {Routed, 2000, "speed=3 c"},
  };
  // One count over the whole file, not one for each channel: board's routed messages carry 0, 5
  // and 6. A replay must not need numbers without gaps on a channel.
  uint32_t Sequence = 0;
  for (const auto& Message : Messages)
    EXPECT_TRUE(Writer.WriteMessage(Message.Channel, Sequence++, Base + Message.AtMs * Ms, Base + Message.AtMs * Ms,
                                    Dravon::Server::MessageJson(Message.Text), &Error))
        << Error;
  // The readers open the path right after this, so the file has to be complete before it is handed
  // back.
  EXPECT_TRUE(Writer.Close(&Error)) << Error;
  return Path;
}

TEST(ReplayPlanTest, WhatARecordingHoldsForAReplay) {
  TestSupport::cScratchDirectory Scratch;
  tReplaySettings Settings;
  Settings.File = WriteRecording(Scratch.Path + "/field.mcap");
  tReplayPlan Plan;
  std::string Error;
  ASSERT_TRUE(Dravon::Server::PlanReplay(Settings, &Plan, &Error)) << Error;
  // Of five channels, two belong to a sender worth replaying, and both are board's: a sender is
  // counted once, however many channels it speaks on.
  ASSERT_EQ(Plan.Senders.size(), 1u);
  EXPECT_EQ(Plan.Senders[0].ID, "board");
  EXPECT_EQ(Plan.Senders[0].Name, "serial");
  EXPECT_EQ(Plan.Senders[0].Version, 2u);
  EXPECT_EQ(Plan.Senders[0].InterfaceVersion, 4u);
  // Three routed messages and the one addressed to echo.
  EXPECT_EQ(Plan.Senders[0].Messages, 4u);
  // The keys are the channel ids of the file, so a message read later finds its sender and
  // recipient by its ChannelID. Ids 2, 4 and 5 are absent.
  ASSERT_EQ(Plan.Channels.size(), 2u);
  EXPECT_EQ(Plan.Channels.at(1).Sender, "board");
  EXPECT_EQ(Plan.Channels.at(1).To, "");
  EXPECT_EQ(Plan.Channels.at(3).Sender, "board");
  EXPECT_EQ(Plan.Channels.at(3).To, "echo");
  EXPECT_EQ(Plan.FirstNs, Base);
  EXPECT_EQ(Plan.LastNs, Base + 2000 * Ms);
  EXPECT_EQ(Plan.Messages, 4u);
  // In the order of the channels. The client channel is left out without a warning, since a
  // recording of the server normally holds such channels.
  EXPECT_EQ(Plan.Warnings, (std::vector<std::string>{
                               "channel /ros/odom left out: not a plugin's (kind \"\")",
                               "channel /my cam left out: an identifier with a space or control character"}));

  // What stops start-up.
  const std::string Text = Scratch.Write("notes.txt", "not a recording\n");
  const std::string OnlyClients = Scratch.Path + "/clients.mcap";
  {
    Dravon::Recording::cMcapWriter Writer;
    Dravon::Recording::tMcapOptions Options;
    Options.Compression = "";
    ASSERT_TRUE(Writer.Open(OnlyClients, Options, &Error));
    // Schema id 0 means a channel without a schema in MCAP. The channel is well formed; its kind
    // is the reason why nothing remains to replay.
    const uint16_t Channel = Writer.AddChannel(0, "/tcp:1/to/board", "json", {{"kind", "client"}});
    ASSERT_TRUE(Writer.WriteMessage(Channel, 0, Base, Base, "{\"text\":\"x\"}", &Error));
    ASSERT_TRUE(Writer.Close(&Error));
  }
  // In the first case board is there and lidar is not: one missing sender among those asked for
  // fails the whole plan instead of replaying the rest.
  const struct {
    std::string File;
    std::vector<std::string> Senders;
    std::string Error;
  } Faults[] = {
      {Settings.File, {"board", "lidar"}, Settings.File + ": no plugin channel of sender lidar to replay"},
      {OnlyClients, {}, OnlyClients + ": no plugin channel to replay"},
      {Scratch.Path + "/none.mcap", {}, Scratch.Path + "/none.mcap: cannot open: No such file or directory"},
      {Text, {}, Text + ": not an MCAP file (no MCAP magic at its start)"},
  };
  // Plan and Error still hold what earlier calls left, so the return value tells the failure, and
  // the exact text shows that Error was written anew.
  for (const auto& Fault : Faults) {
    tReplaySettings Wrong;
    Wrong.File = Fault.File;
    Wrong.Senders = Fault.Senders;
    EXPECT_FALSE(Dravon::Server::PlanReplay(Wrong, &Plan, &Error)) << Fault.File;
    EXPECT_EQ(Error, Fault.Error);
  }
}

// The cases rule out the easy ways to print a double: std::to_string would give "1.000000" for 1,
// and a plain %g would give "1e+06" for 1000000. A third is cut to six digits.
TEST(ReplayTest, RateTexts) {
  const struct {
    double Rate;
    const char* Text;
  } Cases[] = {{1, "1"}, {2.5, "2.5"}, {0.01, "0.01"}, {1000000, "1000000"}, {1.0 / 3, "0.333333"}};
  for (const auto& Case : Cases) EXPECT_EQ(Dravon::Server::RateText(Case.Rate), Case.Text);
}

// A host with echo (the example plugin) and a client, watcher, that hears
// the replay's board and echo.
class ReplayHostTest : public ::testing::Test {
 protected:
  // Plans and loads but starts nothing, so that a test can still change Settings, or plan another
  // file, before it calls Begin(). Echo is loaded first and therefore comes before board in
  // GetPlugins().
  void SetUp() override {
    Settings.File = WriteRecording(Scratch.Path + "/field.mcap");
    std::string Error;
    ASSERT_TRUE(Dravon::Server::PlanReplay(Settings, &Plan, &Error)) << Error;
    ASSERT_TRUE(Host.LoadPlugin("echo", Example, "", &Error)) << Error;
  }
  // Registers the replay's senders, starts the plugins and the replay.
  void Begin() {
    // Made here and not in SetUp(), so that the Rate, Loop, Paused or File a test has set by now
    // takes effect.
    Replayer.reset(new cReplayer(Settings, Plan, Host, HostLog));
    ASSERT_EQ(Replayer->Register(), 1u);
    std::string Error;
    ASSERT_TRUE(Host.StartPlugins(&Error)) << Error;
    // The watcher is attached and subscribed before the replay starts: board's first message is
    // due at 0 ms and would otherwise be gone before anyone listened.
    ASSERT_TRUE(Host.AttachSubscriber("watcher", &Box));
    ASSERT_TRUE(Host.SubscribeBothWays("watcher", "board"));
    ASSERT_TRUE(Host.SubscribeBothWays("watcher", "echo"));
    // Taken before Start(), so a measured time can come out longer than the replay's own but not
    // shorter. The lower bounds in the tests rest on this.
    Started = tClock::now();
    ASSERT_TRUE(Replayer->Start(&Error)) << Error;
  }
  // Replayer is still null if SetUp() failed or Begin() was not reached. The replay stops first
  // because its thread sends through Host, which must not shut down under it.
  void TearDown() override {
    if (Replayer) Replayer->Stop();
    std::string Stuck;
    Host.StopAll(5000, &Stuck);
  }
  // "<from> <text>" of the next delivery, "" after TimeoutMs without one.
  std::string Next(int TimeoutMs = 5000) {
    tMessageData Message;
    // A timeout and a failed Take both give "", so comparing with "" is how the tests check for
    // silence. Box is null before Begin(), so this needs Begin() first.
    if (!Box->WaitForMessage(static_cast<unsigned int>(TimeoutMs)) || !Box->Take(&Message)) return "";
    return Message.From + " " + Message.Message;
  }
  double SecondsSinceStart() const { return std::chrono::duration<double>(tClock::now() - Started).count(); }
  std::string State(const std::string& ID) {
    for (const auto& Plugin : Host.GetPlugins())
      if (Plugin.ID == ID) return Dravon::Server::StateText(Plugin.State, Plugin.Result);
    // Tells a sender the host does not know from one in a state of its own.
    return "none";
  }

  // The order of the members matters: HostLog is built from Log, Host from HostLog, and Replayer
  // gets references to both. Destruction runs backwards, so the replayer goes before the host and
  // the host before its log.
  TestSupport::cScratchDirectory Scratch;
  TestSupport::cLockedLog Log;
  Dravon::Server::cLog HostLog{Log, true};
  cPluginHost Host{HostLog};
  tReplaySettings Settings;
  tReplayPlan Plan;
  std::unique_ptr<cReplayer> Replayer;
  // Filled in by AttachSubscriber in Begin(); the fixture reads from it and does not delete it.
  cMessagesBox* Box = nullptr;
  tClock::time_point Started;
};

TEST_F(ReplayHostTest, RateTwoTakesHalfTheRecordedTimeWithTheSameTextsInOrder) {
  Settings.Rate = 2;
  Begin();
  EXPECT_EQ(State("board"), "replaying");
  // board's addressed send reaches echo alone, which says it on to watcher.
  const std::vector<std::string> Expected = {"board speed=1 a", "echo hi echo", "board speed=2 b", "board speed=3 c"};
  std::vector<std::string> Heard;
  std::vector<double> At;
  // The time is noted once Next() has returned, so it includes the delivery, and for echo's line
  // also the way through the plugin.
  for (size_t Index = 0; Index < Expected.size(); ++Index) {
    Heard.push_back(Next());
    At.push_back(SecondsSinceStart());
  }
  EXPECT_EQ(Heard, Expected);
  // Due at 0, 0.05, 0.5 and 1 s: never early, and late by no more than a
  // noisy machine makes it.
  EXPECT_GE(At[2], 0.49);
  // The last message lies 2000 ms into the recording, which is 1 s at rate 2; 10 ms are allowed
  // for rounding. The upper bound would catch a replay that ignored the rate and took 2 s.
  EXPECT_GE(At[3], 0.99);
  EXPECT_LT(At[3], 1.6);
  // Nothing follows the fourth message: the channels left out of the plan stay silent in the
  // replay as well.
  EXPECT_EQ(Next(100), "");
  // The last delivery can arrive before the replay's thread has marked its end, so the state is
  // polled, for about 1 s at most.
  for (int Try = 0; Try < 100 && Replayer->GetStatus().State != tReplayStatus::State_Ended; ++Try)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const tReplayStatus Status = Replayer->GetStatus();
  EXPECT_EQ(Status.State, tReplayStatus::State_Ended);
  // Positions are in recorded time, not in time elapsed: 2.0 here although the run took about 1 s.
  // At the end the position is exactly the length, so comparing for equality works.
  EXPECT_EQ(Status.AtSeconds, 2.0);
  EXPECT_EQ(Status.OfSeconds, 2.0);
  EXPECT_EQ(Status.Sent, 4u);
  EXPECT_EQ(State("board"), "ended");
  const auto Plugins = Host.GetPlugins();
  // Echo was loaded in SetUp() and board registered in Begin(), hence board at index 1. A replayed
  // sender is listed like a plugin, with the recording as its Path.
  ASSERT_EQ(Plugins.size(), 2u);
  EXPECT_TRUE(Plugins[1].Replayed);
  EXPECT_EQ(Plugins[1].Name, "serial");
  EXPECT_EQ(Plugins[1].Path, Settings.File);
  EXPECT_EQ(Plugins[1].Sent, 4u);
  // The replay's thread says its end once it has ended, outside its lock.
  EXPECT_TRUE(Log.WaitFor("Replay of " + Settings.File + " ended: 4 messages sent\n"));
  const std::string Said = Log.str();
  EXPECT_NE(Said.find("Replaying " + Settings.File + ": 4 messages of 1 sender over 2.000 s at rate 2\n"),
            std::string::npos)
      << Said;
  EXPECT_NE(Said.find("Replay of " + Settings.File + ": channel /ros/odom left out: not a plugin's (kind \"\")\n"),
            std::string::npos);
}

TEST_F(ReplayHostTest, PauseSeekRateAndPlayAgain) {
  Settings.Paused = true;
  Begin();
  EXPECT_EQ(State("board"), "paused");
  EXPECT_EQ(Next(200), "");
  tReplayStatus Status = Replayer->GetStatus();
  EXPECT_EQ(Status.State, tReplayStatus::State_Paused);
  EXPECT_EQ(Status.AtSeconds, 0.0);
  std::string Error;
  // Only what lies at or after the position is sent.
  ASSERT_TRUE(Replayer->Seek(1.0, &Error)) << Error;
  // A seek while paused moves the position and leaves the replay paused. The message stamped
  // exactly 1.0 s still counts as ahead, and comes first after Play().
  EXPECT_EQ(Replayer->GetStatus().AtSeconds, 1.0);
  Replayer->Play();
  EXPECT_EQ(Next(), "board speed=2 b");
  // Paused between two messages, the position holds and nothing comes.
  Replayer->Pause();
  // At rate 1 the next message is a second away, so the pause falls between the messages at 1.0
  // and 2.0 s. The position is kept to compare it after the silence, when a clock still running
  // would show about 0.3 s more.
  const double Held = Replayer->GetStatus().AtSeconds;
  EXPECT_GE(Held, 1.0);
  EXPECT_LT(Held, 2.0);
  EXPECT_EQ(Next(300), "");
  EXPECT_EQ(Replayer->GetStatus().AtSeconds, Held);
  // At this rate the second that is left takes about 1 ms. The rate is changed while paused, and
  // the position must carry over: speed=2 b is not sent again.
  ASSERT_TRUE(Replayer->SetRate(1000, &Error));
  Replayer->Play();
  EXPECT_EQ(Next(), "board speed=3 c");
  for (int Try = 0; Try < 100 && Replayer->GetStatus().State != tReplayStatus::State_Ended; ++Try)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Replayer->GetStatus().State, tReplayStatus::State_Ended);
  // Refusals change nothing.
  EXPECT_FALSE(Replayer->Seek(2.5, &Error));
  EXPECT_EQ(Error, "a position is from 0 to 2.000 s: the recording lasts 2.000 s");
  EXPECT_FALSE(Replayer->Seek(-1, &Error));
  // Zero, a value just under the lowest rate and one above the highest. All three give the same
  // message, and the rate of 1000 set before must survive them.
  for (double Rate : {0.0, 0.001, 2000000.0}) {
    EXPECT_FALSE(Replayer->SetRate(Rate, &Error)) << Rate;
    EXPECT_EQ(Error, "the rate must be from 0.01 to 1000000");
  }
  EXPECT_EQ(Replayer->GetStatus().Rate, 1000);
  // Played again once ended: from the start.
  Replayer->Play();
  // At rate 1000 the whole recording passes in about 2 ms, so echo's answer may land anywhere
  // among board's messages. Each sender's lines are therefore compared apart.
  std::vector<std::string> Again;
  for (int Index = 0; Index < 4; ++Index) Again.push_back(Next());
  EXPECT_EQ(InSenderOrder(Again, "board"),
            (std::vector<std::string>{"board speed=1 a", "board speed=2 b", "board speed=3 c"}));
  EXPECT_EQ(InSenderOrder(Again, "echo"), (std::vector<std::string>{"echo hi echo"}));
  // The count goes on across a restart: two messages after the seek (speed=2 b and speed=3 c),
  // then all four.
  EXPECT_EQ(Replayer->GetStatus().Sent, 6u);
}

TEST_F(ReplayHostTest, ALoopStartsAgainOnSchedule) {
  Settings.Loop = true;
  Settings.Rate = 10;  // a round of 0.2 s
  Begin();
  std::vector<std::string> Heard;
  // Two rounds of four deliveries each: three from board, and echo's answer to the addressed one.
  for (int Index = 0; Index < 8; ++Index) Heard.push_back(Next());
  const double Took = SecondsSinceStart();
  EXPECT_EQ(InSenderOrder(Heard, "board"),
            (std::vector<std::string>{"board speed=1 a", "board speed=2 b", "board speed=3 c", "board speed=1 a",
                                      "board speed=2 b", "board speed=3 c"}));
  EXPECT_EQ(InSenderOrder(Heard, "echo"), (std::vector<std::string>{"echo hi echo", "echo hi echo"}));
  // The second round's last message is due at 0.4 s.
  EXPECT_GE(Took, 0.39);
  // Loose enough for a slow machine, yet below the 4 s that two rounds would take at rate 1.
  EXPECT_LT(Took, 1.5);
  // A loop has no end of its own; TearDown() stops it.
  EXPECT_EQ(Replayer->GetStatus().State, tReplayStatus::State_Playing);
}

// board alone, saying each text at its time (in nanoseconds since 1970).
std::string WriteBoard(const std::string& Path, const std::vector<std::pair<uint64_t, std::string>>& Messages) {
  // Unlike WriteRecording(), the stamps are used as given and not added to Base, so that a test
  // can reach the very end of the range.
  Dravon::Recording::cMcapWriter Writer;
  std::string Error;
  Dravon::Recording::tMcapOptions Options;
  Options.Compression = "";
  EXPECT_TRUE(Writer.Open(Path, Options, &Error)) << Error;
  const uint16_t Schema = Writer.AddSchema("dravon.Text", "jsonschema", Dravon::Server::MessageJsonSchema);
  const uint16_t Board = Writer.AddChannel(Schema, "/board", "json", {{"kind", "plugin"}, {"name", "serial"}});
  uint32_t Sequence = 0;
  for (const auto& Message : Messages)
    EXPECT_TRUE(Writer.WriteMessage(Board, Sequence++, Message.first, Message.first,
                                    Dravon::Server::MessageJson(Message.second), &Error))
        << Error;
  EXPECT_TRUE(Writer.Close(&Error)) << Error;
  return Path;
}

// A loop over a recording with nothing to play ends (it once reopened the
// file without end); a stamp at the end of time waits on the schedule (its
// due time once overflowed, and it went at once).
TEST_F(ReplayHostTest, AnEmptyLoopEnds) {
  std::string Error;
  {
    // board's channel, and no message: as a writer that defines channels
    // up front leaves a recording of nothing.
    namespace Mcap = Dravon::Recording::Mcap;
    // The records are put together by hand, which gives full control over a file that defines a
    // channel and holds no message.
    std::string Header, Channel, Metadata, Record, End;
    Mcap::PutString(&Header, "");
    Mcap::PutString(&Header, "t");
    Mcap::PutString(&Metadata, "kind");
    Mcap::PutString(&Metadata, "plugin");
    Mcap::PutU16(&Channel, 1);
    Mcap::PutU16(&Channel, 0);
    Mcap::PutString(&Channel, "/board");
    Mcap::PutString(&Channel, "json");
    // A map in MCAP is its byte length followed by its key and value strings. PutString writes a
    // length before the bytes, so it serves for the map as well.
    Mcap::PutString(&Channel, Metadata);
    // DataEnd carries a checksum of the data section; 0 says that none was computed.
    Mcap::PutU32(&End, 0);
    Mcap::PutRecord(&Record, Mcap::Op_Header, Header);
    Mcap::PutRecord(&Record, Mcap::Op_Channel, Channel);
    Mcap::PutRecord(&Record, Mcap::Op_DataEnd, End);
    // The file ends after DataEnd, with no summary and no closing magic, so planning and playing
    // have to manage with the data section alone.
    Settings.File = Scratch.Write("empty.mcap", std::string(Mcap::Magic, Mcap::MagicSize) + Record);
  }
  Settings.Loop = true;
  // Settings.File has changed, so the plan made in SetUp() must be replaced before Begin() uses
  // it.
  ASSERT_TRUE(Dravon::Server::PlanReplay(Settings, &Plan, &Error)) << Error;
  Begin();
  for (int Try = 0; Try < 200 && Replayer->GetStatus().State != tReplayStatus::State_Ended; ++Try)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Replayer->GetStatus().State, tReplayStatus::State_Ended);
  // The replay's thread says so once it has ended, outside its lock.
  EXPECT_TRUE(
      Log.WaitFor("warning: Replay of " + Settings.File + " ended: it holds no message to play, so it does not loop\n"))
      << Log.str();
}

TEST_F(ReplayHostTest, AStampAtTheEndOfTimeWaits) {
  std::string Error;
  // The second stamp lies about 1.66e19 ns after Base, more than a signed 64-bit count can hold
  // (about 9.22e18). Taken as signed it would turn negative and look long overdue.
  Settings.File = WriteBoard(Scratch.Path + "/late.mcap", {{Base, "now"}, {UINT64_MAX, "at the end of time"}});
  ASSERT_TRUE(Dravon::Server::PlanReplay(Settings, &Plan, &Error)) << Error;
  Begin();
  EXPECT_EQ(Next(), "board now");
  EXPECT_EQ(Next(300), "");
  const tReplayStatus Status = Replayer->GetStatus();
  // The replay is still waiting for a message due in more than 500 years. TearDown() then depends
  // on Stop() waking that wait instead of sitting it out.
  EXPECT_EQ(Status.State, tReplayStatus::State_Playing);
  EXPECT_EQ(Status.Sent, 1u);
  // The position follows the time played, about 0.3 s here, and does not jump ahead to the stamp
  // of the next message.
  EXPECT_LT(Status.AtSeconds, 5.0);
}

TEST_F(ReplayHostTest, ASendersHearsNothingAndRoutesLeadFromIt) {
  // Paused, so that the deliveries checked first come from the sends made here and not from the
  // recording.
  Settings.Paused = true;
  Begin();
  std::string Error;
  // A route may lead from a replayed sender but not to one: the recording already fixes what board
  // says, so nothing it heard could change it.
  EXPECT_FALSE(Host.AddRoute("echo", "board", &Error));
  EXPECT_EQ(Error, "board is replayed and hears nothing");
  ASSERT_TRUE(Host.AddRoute("board", "echo", &Error)) << Error;
  EXPECT_EQ(Host.SendTo("board", tMessageData{"watcher", "to the replay"}), Dravon::Server::SendOutcome_NoneRunning);
  // watcher's own sends reach echo alone (which answers), never board.
  EXPECT_EQ(Host.SendFromClient(tMessageData{"watcher", "hello"}), Dravon::Server::SendOutcome_Delivered);
  EXPECT_EQ(Next(), "echo hello");
  // A message refused by board counts neither as delivered nor as dropped, so the statistics do
  // not report a loss.
  for (const auto& Plugin : Host.GetPlugins())
    if (Plugin.ID == "board") {
      EXPECT_EQ(Plugin.Delivered, 0u);
      EXPECT_EQ(Plugin.Dropped, 0u);
    }
  // Through the route, board's messages reach echo, which says them on.
  ASSERT_TRUE(Host.UnsubscribeBothWays("watcher", "board"));
  ASSERT_TRUE(Replayer->SetRate(1000, &Error));
  Replayer->Play();
  // The watcher has left board, so all it hears now is echo. With a single sender the order is
  // fixed, and the four lines can be compared one by one: three came by the route, "hi echo" by
  // its own address.
  EXPECT_EQ(Next(), "echo speed=1 a");
  EXPECT_EQ(Next(), "echo hi echo");
  EXPECT_EQ(Next(), "echo speed=2 b");
  EXPECT_EQ(Next(), "echo speed=3 c");
}

TEST(ReplayLiveTest, ALivePluginWinsOverItsRecording) {
  TestSupport::cScratchDirectory Scratch;
  TestSupport::cLockedLog Log;
  Dravon::Server::cLog HostLog{Log, true};
  cPluginHost Host{HostLog};
  tReplaySettings Settings;
  Settings.File = WriteRecording(Scratch.Path + "/field.mcap");
  tReplayPlan Plan;
  std::string Error;
  ASSERT_TRUE(Dravon::Server::PlanReplay(Settings, &Plan, &Error)) << Error;
  // The example plugin is loaded under the identifier of the recorded sender. This has to come
  // before Register(), which looks for such a clash.
  ASSERT_TRUE(Host.LoadPlugin("board", Example, "", &Error)) << Error;
  cReplayer Replayer(Settings, Plan, Host, HostLog);
  // A clash is no error: the sender is skipped with a warning, and the count tells the caller that
  // nothing was registered.
  EXPECT_EQ(Replayer.Register(), 0u);
  EXPECT_NE(Log.str().find("warning: Replay: the recorded board is left out: a plugin of this server has its identifier\n"),
            std::string::npos)
      << Log.str();
  const auto Plugins = Host.GetPlugins();
  ASSERT_EQ(Plugins.size(), 1u);
  EXPECT_FALSE(Plugins[0].Replayed);
}

// ---- the real server ----

const std::string Server = DRAVON_SERVER_PATH;

TEST(ReplayProgramTest, AFileThatIsNoRecordingStopsStartUp) {
  TestSupport::cScratchDirectory Scratch;
  const std::string Text = Scratch.Write("notes.txt", "not a recording\n");
  const std::string Field = WriteRecording(Scratch.Path + "/field.mcap");
  // The [[route]] table starts on the fourth line of this file, which is where the ":4:1" in the
  // expected errors comes from.
  const std::string Route =
      Scratch.Write("route.toml", "[[plugin]]\nid = \"echo\"\nfile = \"example.so\"\n[[route]]\nfrom = \"echo\"\nto = \"board\"\n");
  // The last two cases share one configuration. With the recording, board exists but hears
  // nothing; without it, board is unknown. So the recording has to be read before the routes are
  // checked.
  const struct {
    std::vector<std::string> Line;
    std::string Error;
  } Cases[] = {
      {{"-R", Text}, "Error: " + Text + ": not an MCAP file (no MCAP magic at its start)\n"},
      {{"--replay", Scratch.Path + "/none.mcap"}, "Error: " + Scratch.Path + "/none.mcap: cannot open: No such file or directory\n"},
      {{"-c", Route, "-R", Field}, "Error: " + Route + ":4:1: route echo -> board: board is replayed and hears nothing\n"},
      {{"-c", Route}, "Error: " + Route + ":4:1: route echo -> board: no plugin board\n"},
  };
  for (const auto& Case : Cases) {
    auto Result = TestSupport::Run(Server, Case.Line);
    EXPECT_EQ(Result.ExitStatus, 1) << Case.Line[1];
    // The whole of stderr is compared: start-up gives the one reason and says nothing else.
    EXPECT_EQ(Result.Err, Case.Error);
  }
  // --check reads the recording as start-up does.
  auto Checked = TestSupport::Run(Server, {"--check", "-R", Field, "-p", "echo", "-f", "example.so"});
  EXPECT_EQ(Checked.ExitStatus, 0) << Checked.Err;
  // The replayed board is not in the count: the one plugin is echo.
  EXPECT_EQ(Checked.Out, "the command line: OK (1 plugin, 0 routes checked)\n");
}

// --paused: the replay of -R waits for its clients; without a replay it is
// refused.
TEST(ReplayProgramTest, PausedStartsAReplayThatWaits) {
  TestSupport::cScratchDirectory Scratch;
  const std::string Field = WriteRecording(Scratch.Path + "/field.mcap");
  TestSupport::cServer Robot(Server, {"-t", "0", "-u", "0", "-R", Field, "--paused", "-p", "echo", "-f", "example.so"});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  TestSupport::cLineClient Client(Robot.Port);
  // Long enough to show a replay that was not paused: it would stand near at=0.300 by now instead
  // of at=0.000.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(TestSupport::Exchange(Client, "REPLAY\n", {"OK"}),
            (std::multiset<std::string>{"REPLAY paused " + Field + " at=0.000 of=2.000 rate=1", "OK"}));
  auto Alone = TestSupport::Run(Server, {"-t", "0", "-u", "0", "-w", "off", "--paused", "-p", "echo", "-f", "example.so"});
  EXPECT_EQ(Alone.ExitStatus, 1);
  EXPECT_EQ(Alone.Err, "Error: --paused goes with a replay: -R <file> or a [replay] file\n");
}

TEST(ReplayProgramTest, ClientsSteerAReplayThatIsRecordedAgain) {
  TestSupport::cScratchDirectory Scratch;
  const std::string Field = WriteRecording(Scratch.Path + "/field.mcap");
  const std::string Records = Scratch.Path + "/records";
  ASSERT_EQ(mkdir(Records.c_str(), 0755), 0);
  // Both paths are relative and are resolved from the directory of robot.toml, as the full path in
  // the REPLAY reply shows. The log stays out of the recording, because the test compares every
  // recorded message at the end.
  const std::string Config = Scratch.Write(
      "robot.toml", "[server]\ntcp_port = 0\nudp_port = 0\n[replay]\nfile = \"field.mcap\"\npaused = true\n"
                    "[record]\npath = \"records\"\ncompression = \"none\"\nlog_level = \"none\"\n");
  TestSupport::cServer Robot(Server, {"-c", Config, "-p", "echo", "-f", "example.so"});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  TestSupport::cLineClient Client(Robot.Port);
  // Ask returns the first line of a reply. The other lines, up to OK, have to be read before the
  // next command, or they would be taken for its answer.
  EXPECT_EQ(TestSupport::Ask(Client, "PLUGINS"), "PLUGIN echo example 1 5 running");
  std::string Line;
  ASSERT_TRUE(Client.ReadLine(&Line));
  EXPECT_EQ(Line, "PLUGIN board replay 2 4 paused");
  ASSERT_TRUE(Client.ReadLine(&Line));
  EXPECT_EQ(Line, "OK");
  EXPECT_EQ(TestSupport::Ask(Client, "REPLAY"), "REPLAY paused " + Field + " at=0.000 of=2.000 rate=1");
  ASSERT_TRUE(Client.ReadLine(&Line));
  EXPECT_EQ(Line, "OK");
  // Three stages refuse: "soon", "0x10" and "inf" are not accepted as numbers, 3, -1 and 0 are
  // numbers out of range, and the send to board finds no one to receive it.
  const struct {
    const char* Command;
    std::string Reply;
  } Refusals[] = {
      {"REPLAY SEEK soon", "ERROR not a number of seconds: soon"},
      {"REPLAY SEEK 0x10", "ERROR not a number of seconds: 0x10"},
      {"REPLAY SEEK 3", "ERROR a position is from 0 to 2.000 s: the recording lasts 2.000 s"},
      {"REPLAY SEEK -1", "ERROR a position is from 0 to 2.000 s: the recording lasts 2.000 s"},
      {"REPLAY RATE inf", "ERROR not a rate: inf"},
      {"REPLAY RATE 0", "ERROR the rate must be from 0.01 to 1000000"},
      {"TO board hello", "ERROR no running subscriber"},
  };
  for (const auto& Refusal : Refusals) EXPECT_EQ(TestSupport::Ask(Client, Refusal.Command), Refusal.Reply);
  // After the refusals the replay is still paused at 0, so all four messages are yet to come; at
  // this rate they take about 20 ms.
  EXPECT_EQ(TestSupport::Ask(Client, "REPLAY RATE 100"), "OK");
  EXPECT_EQ(TestSupport::Ask(Client, "REPLAY PLAY"), "OK");
  // Clients hear the replay's board as they hear a plugin, and echo's
  // answer to its addressed send.
  std::vector<std::string> Heard;
  while (Heard.size() < 4 && Client.ReadLine(&Line)) Heard.push_back(Line);
  EXPECT_EQ(InSenderOrder(Heard, "board"),
            (std::vector<std::string>{"board speed=1 a", "board speed=2 b", "board speed=3 c"}));
  EXPECT_EQ(InSenderOrder(Heard, "echo"), (std::vector<std::string>{"echo hi echo"}));
  // The end is awaited in the log before REPLAY is asked, since the last message can reach the
  // client while the replay still counts as playing.
  ASSERT_TRUE(Robot.Child.WaitForErr("ended: 4 messages sent"));
  EXPECT_EQ(TestSupport::Ask(Client, "REPLAY"), "REPLAY ended " + Field + " at=2.000 of=2.000 rate=100");
  // The server has to finish before its recording is read: shutting down writes what is still
  // queued and closes the file.
  Robot.Child.Signal(SIGTERM);
  EXPECT_EQ(Robot.Child.Finish().ExitStatus, 0);

  // The replayed messages are recorded on their channels, kind replay.
  std::vector<std::string> Files;
  ASSERT_EQ(system(("ls " + Records + " > " + Scratch.Path + "/list").c_str()), 0);
  std::ifstream List(Scratch.Path + "/list");
  for (std::string Name; std::getline(List, Name);) Files.push_back(Records + "/" + Name);
  ASSERT_EQ(Files.size(), 1u);
  Dravon::Recording::cMcapReader Reader;
  std::string Error;
  ASSERT_TRUE(Reader.Open(Files[0], &Error)) << Error;
  std::vector<std::string> Recorded;
  Dravon::Recording::tMcapMessage Message;
  while (Reader.Next(&Message, &Error) == Dravon::Recording::cMcapReader::Next_Message) {
    const auto& Channel = Reader.GetChannels().at(Message.ChannelID);
    std::string Text;
    ASSERT_TRUE(Dravon::Server::MessageJsonText(Message.Data, &Text)) << Message.Data;
    Recorded.push_back(Channel.Topic + " " + Channel.Metadata.at("kind") + " " + Text);
  }
  // The loop stops at the end of the file and on a read error alike; an empty Error tells the two
  // apart.
  EXPECT_EQ(Error, "");
  // What echo answered is recorded after what it answered; board's next
  // message may come before or after that answer.
  const auto Question = std::find(Recorded.begin(), Recorded.end(), "/board/to/echo replay hi echo");
  const auto Answer = std::find(Recorded.begin(), Recorded.end(), "/echo plugin hi echo");
  // A missing question would be end() and fail here. A missing answer would be end() too and pass,
  // but the full comparison below catches it.
  EXPECT_LT(Question, Answer);
  // Echo's place among board's messages is not fixed, so the contents are compared sorted; the one
  // order that must hold was checked before.
  std::sort(Recorded.begin(), Recorded.end());
  EXPECT_EQ(Recorded, (std::vector<std::string>{"/board replay speed=1 a", "/board replay speed=2 b",
                                                "/board replay speed=3 c", "/board/to/echo replay hi echo",
                                                "/echo plugin hi echo"}));
  const auto Board = std::find_if(Reader.GetChannels().begin(), Reader.GetChannels().end(),
                                  [](const auto& Entry) { return Entry.second.Topic == "/board"; })->second;
  // Name, version and interface are carried over from the first recording, while the kind changes
  // from plugin to replay, so that a reader can tell repeated messages from live ones.
  EXPECT_EQ(Board.Metadata, (Dravon::Recording::tStringMap{
                                {"kind", "replay"}, {"id", "board"}, {"name", "serial"}, {"version", "2"}, {"interface", "4"}}));
}

}  // namespace
