// The black box in the real server: what it records and how (read back with
// the recording library's reader), RECORD, splits under a size bound, what
// a SIGKILL leaves, and a full disk that stops the recording, not the robot.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <set>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "recording/mcap-reader.h"
#include "server/log/log.h"
#include "server/host/plugin-host.h"
#include "server/observe/recorder.h"
#include "server/tests/locked-log.h"
#include "server/tests/server-process.h"

namespace {

using Dravon::Recording::cMcapReader;
using Dravon::Recording::tMcapMessage;
using TestSupport::Ask;
using TestSupport::cLineClient;
using TestSupport::cServer;

const std::string Server = DRAVON_SERVER_PATH;

// Reads as many lines as Expected has; whether they are those (in any order).
bool WaitForLines(cLineClient& Client, std::multiset<std::string> Expected) {
  std::multiset<std::string> Got;
  std::string Line;
  while (Got.size() < Expected.size() && Client.ReadLine(&Line)) Got.insert(Line);
  EXPECT_EQ(Got, Expected);
  return Got == Expected;
}

unsigned short LocalPort(cLineClient& Client) {
  sockaddr_in Address{};
  socklen_t Size = sizeof(Address);
  getsockname(Client.GetFd(), reinterpret_cast<sockaddr*>(&Address), &Size);
  return ntohs(Address.sin_port);
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mkdir(Records.c_str(), 0755), 0); }
  // (The log is left out where a test counts messages: its lines come as they will.)
  std::string Config(const std::string& Record, const std::string& Plugins = "") {
    const std::string Log = Record.find("log_level") == std::string::npos ? "log_level = \"none\"\n" : "";
    return Scratch.Write("robot.toml", "[server]\ntcp_port = 0\nudp_port = 0\n[[plugin]]\nid = \"echo\"\nfile = "
                                       "\"example.so\"\n" + Plugins + "[record]\npath = \"records\"\n" + Log + Record);
  }
  // The recordings of the directory, in the order they were made.
  std::vector<std::string> Files() {
    std::vector<std::string> Found;
    if (DIR* Directory = opendir(Records.c_str())) {
      while (dirent* Entry = readdir(Directory))
        if (std::string(Entry->d_name).find(".mcap") != std::string::npos) Found.push_back(Records + "/" + Entry->d_name);
      closedir(Directory);
    }
    std::sort(Found.begin(), Found.end());
    return Found;
  }
  // "<topic> <sequence> <payload>" for each message of the file.
  std::vector<std::string> Read(const std::string& Path, bool* Cut = nullptr) {
    cMcapReader Reader;
    std::string Error;
    std::vector<std::string> Seen;
    EXPECT_TRUE(Reader.Open(Path, &Error)) << Error;
    tMcapMessage Message;
    while (Reader.Next(&Message, &Error) == cMcapReader::Next_Message)
      Seen.push_back(Reader.GetChannels().at(Message.ChannelID).Topic + " " + std::to_string(Message.Sequence) + " " +
                     Message.Data);
    EXPECT_EQ(Error, "");
    if (Cut != nullptr) *Cut = Reader.IsCut();
    return Seen;
  }
  // Replies up to OK, and the deliveries that came meanwhile, apart.
  static std::vector<std::string> Replies(cLineClient& Client, const std::string& Command) {
    Client.Write(Command + "\n");
    std::vector<std::string> Lines;
    std::string Line;
    while (Client.ReadLine(&Line) && Line.rfind("OK", 0) != 0 && Line.rfind("ERROR", 0) != 0)
      if (Line.rfind("MESSAGE ", 0) != 0) Lines.push_back(Line);
    Lines.push_back(Line);
    return Lines;
  }
  // A recorder of a host of its own, without a server: into Records,
  // uncompressed, no log channel (every id for the senders), unless the
  // test says otherwise.
  Dravon::Server::tRecordSettings LoneSettings() const {
    Dravon::Server::tRecordSettings Settings;
    Settings.Directory = Records;
    Settings.Compression = "none";
    Settings.LogLevel = 0;
    return Settings;
  }
  // Started at once: Started, or why not in Error.
  struct cLoneRecorder {
    explicit cLoneRecorder(const Dravon::Server::tRecordSettings& Settings)
        : Recorder(Settings, Host, Log, "dravon-server test", {}) {
      Started = Recorder.Start(&Error);
    }
    TestSupport::cLockedLog Out;
    Dravon::Server::cLog Log{Out, true, Dravon::Server::cLog::Style_Stamped};
    Dravon::Server::cPluginHost Host{Log};
    Dravon::Server::cRecorder Recorder;
    std::string Error;
    bool Started = false;
  };
  TestSupport::cScratchDirectory Scratch;
  const std::string Records = Scratch.Path + "/records";
};

// Every message once, on its sender's channel (an addressed one on its own;
// clients' on their recipient's, saying who sent them), as JSON with its
// fields; RECORD tells and controls; a stop closes the file with its
// summary and a start makes the next one.
TEST_F(RecorderTest, EveryMessageOnceOnItsChannel) {
  cServer Robot(Server, {"-c", Config("flush_ms = 50\n")});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cLineClient Client(Robot.Port);
  const std::string Me = "tcp:127.0.0.1:" + std::to_string(LocalPort(Client));
  Client.Write("SEND move speed=1.5 on=true\nTO echo ping n=2\n");
  ASSERT_TRUE(WaitForLines(Client, {"OK", "OK", "MESSAGE echo move speed=1.5 on=true",
                                                 "MESSAGE echo ping n=2"}));
  const std::vector<std::string> Status = Replies(Client, "RECORD");
  ASSERT_EQ(Status.size(), 2u);
  EXPECT_EQ(Status[0].substr(0, 10 + Records.size()), "RECORD on " + Records) << Status[0];
  EXPECT_EQ(Replies(Client, "RECORD START"), (std::vector<std::string>{"ERROR recording already"}));
  EXPECT_EQ(Replies(Client, "RECORD STOP"), (std::vector<std::string>{"OK"}));
  const std::vector<std::string> Stopped = Replies(Client, "RECORD");
  EXPECT_EQ(Stopped[0].substr(0, 31), "RECORD off total_messages=4 tot") << Stopped[0];
  EXPECT_EQ(Replies(Client, "RECORD STOP"), (std::vector<std::string>{"ERROR not recording"}));
  ASSERT_EQ(Files().size(), 1u);
  bool Cut = true;
  // Senders run on threads of their own: each channel in its order (its
  // sequence numbers), the channels in any order.
  const std::vector<std::string> First = Read(Files()[0], &Cut);
  EXPECT_EQ(std::multiset<std::string>(First.begin(), First.end()),
            (std::multiset<std::string>{
                "/dravon/from-clients 0 {\"text\":\"move speed=1.5 on=true\",\"from\":\"" + Me +
                    "\",\"speed\":1.5,\"on\":true}",
                "/echo/from-clients 0 {\"text\":\"ping n=2\",\"from\":\"" + Me + "\",\"n\":2}",
                "/echo 0 {\"text\":\"move speed=1.5 on=true\",\"speed\":1.5,\"on\":true}",
                "/echo 1 {\"text\":\"ping n=2\",\"n\":2}",
            }));
  EXPECT_FALSE(Cut);  // closed with its summary
  // Not recording: nothing goes anywhere; a start makes a new file.
  Client.Write("SEND unheard\n");
  ASSERT_TRUE(WaitForLines(Client, {"OK", "MESSAGE echo unheard"}));
  EXPECT_EQ(Replies(Client, "RECORD START"), (std::vector<std::string>{"OK"}));
  Client.Write("SEND heard\n");
  ASSERT_TRUE(WaitForLines(Client, {"OK", "MESSAGE echo heard"}));
  // RECORD counts the file it names (the client's message and the echo),
  // and the run's totals apart.
  std::string Counted;
  for (int Try = 0; Try < 100 && Counted.find(" messages=2 ") == std::string::npos; ++Try) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Counted = Replies(Client, "RECORD")[0];
  }
  EXPECT_NE(Counted.find(" messages=2 "), std::string::npos) << Counted;
  EXPECT_NE(Counted.find(" dropped=0 total_messages="), std::string::npos) << Counted;
  EXPECT_NE(Counted.find(" total_dropped=0"), std::string::npos) << Counted;
  Robot.Child.Signal(SIGTERM);
  EXPECT_EQ(Robot.Child.Finish().ExitStatus, 0);
  ASSERT_EQ(Files().size(), 2u);
  const std::vector<std::string> Second = Read(Files()[1], &Cut);
  EXPECT_EQ(std::multiset<std::string>(Second.begin(), Second.end()),
            (std::multiset<std::string>{"/dravon/from-clients 0 {\"text\":\"heard\",\"from\":\"" + Me + "\"}",
                                        "/echo 0 {\"text\":\"heard\"}"}));
  EXPECT_FALSE(Cut);  // SIGTERM wrote what was queued and the summary
}

// The log goes into the recording from the level [record] says, whatever
// the server writes (no -v needed for info), as foxglove.Log: a plugin's
// own lines named after it, the rest "server". Control characters stay in
// the message as they were (JSON escapes them).
TEST_F(RecorderTest, TheLogIsRecordedFromItsLevelAsTheLogPanelReadsIt) {
  const std::string Talker = "[[plugin]]\nid = \"talker\"\nfile = \"" + std::string(DRAVON_TEST_PLUGIN_DIR) +
                             "test-logs.so\"\n";
  cServer Robot(Server, {"-c", Config("flush_ms = 50\nlog_level = \"warning\"\n", Talker)});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cLineClient Client(Robot.Port);
  for (const char* Line : {"debug not this", "info nor this", "warning this\tone", "error and this"}) {
    Client.Write(std::string("TO talker ") + Line + "\n");
    ASSERT_TRUE(WaitForLines(Client, {"OK", "MESSAGE talker logged"}));
  }
  Robot.Child.Signal(SIGTERM);
  ASSERT_EQ(Robot.Child.Finish().ExitStatus, 0);
  ASSERT_EQ(Files().size(), 1u);
  std::vector<std::string> Logged;
  for (const std::string& Message : Read(Files()[0])) {
    if (Message.compare(0, 12, "/dravon/log ") != 0) continue;
    // The time is the line's own: left out here.
    const size_t Level = Message.find("\"level\"");
    Logged.push_back(Message.substr(0, Message.find(' ', 12)) + " " + Message.substr(Level));
  }
  EXPECT_EQ(Logged, (std::vector<std::string>{
                        R"(/dravon/log 0 "level":3,"message":"this\tone","name":"talker","file":"","line":0})",
                        R"(/dravon/log 1 "level":4,"message":"and this","name":"talker","file":"","line":0})",
                    }));
}

// Killed: the file reads up to its last chunk (written every flush_ms).
TEST_F(RecorderTest, WhatASigkillLeavesReadsUpToTheLastChunk) {
  cServer Robot(Server, {"-c", Config("flush_ms = 50\n")});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cLineClient Client(Robot.Port);
  for (int Index = 0; Index < 20; ++Index) Client.Write("SEND n=" + std::to_string(Index) + "\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past a flush
  Robot.Child.Signal(SIGKILL);
  Robot.Child.Finish();
  ASSERT_EQ(Files().size(), 1u);
  bool Cut = false;
  const std::vector<std::string> Seen = Read(Files()[0], &Cut);
  EXPECT_TRUE(Cut);
  EXPECT_EQ(Seen.size(), 40u);  // twenty from the client, twenty echoes
}

// Split at split_bytes; the oldest recordings go to keep the directory
// within max_bytes (the one being written may pass it by a split's worth);
// nothing is lost at a split.
TEST_F(RecorderTest, SplitsLoseNothingAndTheBlackBoxStaysWithinItsBound) {
  cServer Robot(Server, {"-c", Config("flush_ms = 20\ncompression = \"none\"\nsplit_bytes = 4000\nmax_bytes = 12000\n")});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cLineClient Client(Robot.Port);
  for (int Index = 0; Index < 300; ++Index) {
    Client.Write("SEND n=" + std::to_string(Index) + " " + std::string(40, 'x') + "\n");
    if (Index % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  std::string Line;
  for (int Index = 0; Index < 600; ++Index) ASSERT_TRUE(Client.ReadLine(&Line));
  Robot.Child.Signal(SIGTERM);
  EXPECT_EQ(Robot.Child.Finish().ExitStatus, 0);
  const std::vector<std::string> Kept = Files();
  ASSERT_GE(Kept.size(), 2u);
  uint64_t Total = 0;
  std::vector<int> Numbers;
  for (const auto& File : Kept) {
    struct stat Status;
    ASSERT_EQ(stat(File.c_str(), &Status), 0);
    Total += static_cast<uint64_t>(Status.st_size);
    for (const auto& Message : Read(File))
      if (Message.rfind("/echo ", 0) == 0) Numbers.push_back(std::stoi(Message.substr(Message.find("n=") + 2)));
  }
  EXPECT_LE(Total, 12000u + 4000u + 1000u);
  // What is kept is the newest, without a gap.
  ASSERT_FALSE(Numbers.empty());
  EXPECT_EQ(Numbers.back(), 299);
  for (size_t Index = 1; Index < Numbers.size(); ++Index) EXPECT_EQ(Numbers[Index], Numbers[Index - 1] + 1) << Index;
  std::string Sizes;
  for (const auto& File : Kept) {
    struct stat Status;
    stat(File.c_str(), &Status);
    Sizes += File.substr(File.rfind('/') + 1) + " " + std::to_string(Status.st_size) + "\n";
  }
  // At least one whole split's worth is kept (about fifteen messages).
  EXPECT_LT(Numbers.front(), 299 - 10) << Sizes << Robot.Child.Result().Err;
}

// A full disk (here: the file size limit) stops the recording with its
// reason; the robot goes on.
TEST_F(RecorderTest, AFullDiskStopsTheRecordingNotTheRobot) {
  cServer Robot({"/usr/bin/prlimit", "--fsize=3000", "--"}, Server,
                {"-c", Config("flush_ms = 2000\ncompression = \"none\"\n")});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cLineClient Client(Robot.Port);
  // A few go to the disk before it is full (the first flush); the rest
  // comes at once after it, all of it within the 2 s before the next
  // flush, which fails.
  std::string Line;
  for (int Index = 0; Index < 5; ++Index) Client.Write("SEND " + std::string(100, 'f') + "\n");
  for (int Index = 0; Index < 10; ++Index) ASSERT_TRUE(Client.ReadLine(&Line));
  for (int Try = 0; Try < 250 && Replies(Client, "RECORD")[0].find(" total_messages=10 ") == std::string::npos; ++Try)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int Index = 5; Index < 100; ++Index) Client.Write("SEND " + std::string(100, 'f') + "\n");
  for (int Index = 10; Index < 200; ++Index) ASSERT_TRUE(Client.ReadLine(&Line));
  EXPECT_TRUE(Robot.Child.WaitForErr("error: Recording stopped: ", 5000));
  const std::vector<std::string> Status = Replies(Client, "RECORD");
  EXPECT_EQ(Status[0].substr(0, 13), "RECORD error ") << Status[0];
  EXPECT_NE(Status[0].find(": cannot write: File too large messages="), std::string::npos) << Status[0];
  // The count is what the file holds; what never reached it is dropped.
  const auto Field = [&](const std::string& Name) {
    const size_t At = Status[0].find(" " + Name + "=");
    return At == std::string::npos ? -1 : std::stol(Status[0].substr(At + Name.size() + 2));
  };
  ASSERT_EQ(Files().size(), 1u);
  EXPECT_EQ(Field("messages"), static_cast<long>(Read(Files()[0]).size())) << Status[0];
  EXPECT_GT(Field("messages"), 0) << Status[0];
  EXPECT_EQ(Field("messages") + Field("dropped"), 200) << Status[0];
  EXPECT_EQ(Ask(Client, "TO echo still here"), "OK");
  Robot.Child.Signal(SIGTERM);
  EXPECT_EQ(Robot.Child.Finish().ExitStatus, 0);
}

// A message whose bytes would take the queue past queue_bytes is dropped
// and counted, even into an empty queue; one that fills it exactly is not.
TEST_F(RecorderTest, TheQueueHoldsNoMoreBytesThanItsBound) {
  Dravon::Server::tRecordSettings Settings = LoneSettings();
  Settings.QueueBytes = 1000;
  cLoneRecorder Lone(Settings);
  ASSERT_TRUE(Lone.Started) << Lone.Error;
  Dravon::Server::cRecorder& Recorder = Lone.Recorder;
  std::string Error;
  const std::string From = "cam", None, Over(998, 'x'), Exact(997, 'y');
  Recorder.Observe({Dravon::Server::tObserved::Kind_Plugin, From, None, Over, Dravon::Server::WallClockNs()});
  Recorder.Observe({Dravon::Server::tObserved::Kind_Plugin, From, None, Exact, Dravon::Server::WallClockNs()});
  ASSERT_TRUE(Recorder.Stop(&Error)) << Error;
  const Dravon::Server::tRecordStatus Status = Recorder.GetStatus();
  EXPECT_EQ(Status.Messages, 1u);
  EXPECT_EQ(Status.Dropped, 1u);
  const std::vector<std::string> Made = Files();
  ASSERT_EQ(Made.size(), 1u);
  EXPECT_EQ(Read(Made[0]), std::vector<std::string>{"/cam 0 {\"text\":\"" + Exact + "\"}"});
  EXPECT_NE(Lone.Out.str().find("messages dropped, 1 since the start"), std::string::npos) << Lone.Out.str();
}

// More topics than a file has channel ids (65,535: a recipient a channel):
// the recorder goes on in a new file, nothing is lost, and the count is
// what the files hold. Clients themselves make no channels: the senders
// of 70,000 clients share one.
TEST_F(RecorderTest, ChannelIdsThatRunOutStartANewFile) {
  Dravon::Server::tRecordSettings Settings = LoneSettings();
  Settings.QueueLimit = 200000;
  cLoneRecorder Lone(Settings);
  ASSERT_TRUE(Lone.Started) << Lone.Error;
  Dravon::Server::cRecorder& Recorder = Lone.Recorder;
  std::string Error;
  const int Clients = 70000;
  const std::string None, Text = "hi";
  for (int Index = 0; Index < Clients; ++Index) {
    const std::string From = "udp:127.0.0.1:" + std::to_string(Index), To = "p" + std::to_string(Index);
    Recorder.Observe({Dravon::Server::tObserved::Kind_Client, From, To, Text, Dravon::Server::WallClockNs()});
  }
  ASSERT_TRUE(Recorder.Stop(&Error)) << Error;
  const Dravon::Server::tRecordStatus Status = Recorder.GetStatus();
  EXPECT_STREQ(Status.StateName(), "off") << Status.Error;
  EXPECT_EQ(Status.Messages, static_cast<uint64_t>(Clients));
  EXPECT_EQ(Status.Dropped, 0u);
  const std::vector<std::string> Made = Files();
  ASSERT_EQ(Made.size(), 2u);
  const std::vector<std::string> First = Read(Made[0]), Second = Read(Made[1]);
  ASSERT_EQ(First.size(), 65535u);
  ASSERT_EQ(Second.size(), static_cast<size_t>(Clients - 65535));
  EXPECT_EQ(First.front(), "/p0/from-clients 0 {\"text\":\"hi\",\"from\":\"udp:127.0.0.1:0\"}");
  EXPECT_EQ(First.back(), "/p65534/from-clients 0 {\"text\":\"hi\",\"from\":\"udp:127.0.0.1:65534\"}");
  EXPECT_EQ(Second.front(), "/p65535/from-clients 0 {\"text\":\"hi\",\"from\":\"udp:127.0.0.1:65535\"}");
  EXPECT_EQ(Second.back(), "/p69999/from-clients 0 {\"text\":\"hi\",\"from\":\"udp:127.0.0.1:69999\"}");
  EXPECT_NE(Lone.Out.str().find(", whose channel ids were all taken)"), std::string::npos)
      << Lone.Out.str().substr(0, 2000);
}

}  // namespace
