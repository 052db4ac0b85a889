// The serial plugin against a board played on a real pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "server/host/plugin-host.h"
#include "server/tests/locked-log.h"
#include "server/tests/child-process.h"
#include "server/tests/line-client.h"
#include "server/tests/server-process.h"

using namespace Dravon::Server;
using Clock = std::chrono::steady_clock;

namespace {

const std::string Plugin = std::string(DRAVON_PLUGIN_DIR) + "serial.so";

void SleepMs(int Ms) { std::this_thread::sleep_for(std::chrono::milliseconds(Ms)); }

// The board side of a pseudo-terminal, reached by the plugin through a
// symbolic link that a replug points at a new terminal.
class cBoard {
 public:
  explicit cBoard(const std::string& aLink) : Link(aLink) { Plug(); }
  ~cBoard() {
    Unplug();
    unlink(Link.c_str());
  }
  void Plug() {
    termios Raw{};
    cfmakeraw(&Raw);
    char Name[256];
    openpty(&Master, &Slave, Name, &Raw, nullptr);
    unlink(Link.c_str());
    symlink(Name, Link.c_str());
    fcntl(Master, F_SETFL, fcntl(Master, F_GETFL) | O_NONBLOCK);
  }
  // Closing both ends hangs the plugin's side up.
  void Unplug() {
    if (Master >= 0) close(Master);
    if (Slave >= 0) close(Slave);
    Master = Slave = -1;
  }
  void Write(const std::string& Bytes) {
    ssize_t Ignored = write(Master, Bytes.data(), Bytes.size());
    (void)Ignored;
  }
  // Bytes from the plugin until Count have arrived or the time is up.
  std::string Read(size_t Count, int TimeoutMs = 3000) {
    auto Deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (Received.size() < Count && Clock::now() < Deadline) {
      pollfd Poll{Master, POLLIN, 0};
      if (poll(&Poll, 1, 10) > 0) {
        char Buffer[4096];
        ssize_t Length = read(Master, Buffer, sizeof(Buffer));
        if (Length > 0) Received.append(Buffer, static_cast<size_t>(Length));
      }
    }
    std::string Out = Received.substr(0, std::min(Count, Received.size()));
    Received.erase(0, Out.size());
    return Out;
  }
  void Drain() {
    Read(1 << 20, 50);
    Received.clear();
  }

 private:
  std::string Link;
  int Master = -1, Slave = -1;
  std::string Received;
};

std::string TempLink() {
  char Directory[] = "/tmp/dravon-serial-XXXXXX";
  return std::string(mkdtemp(Directory)) + "/board";
}

// In a run that isolates plugins, the plugin runs in a process of its own.
Dravon::Server::tIsolation Isolation() {
  Dravon::Server::tIsolation Isolation;
  Isolation.Isolated = TestSupport::IsolatedRun();
  return Isolation;
}
Dravon::Server::tHostSettings HostSettings() {
  Dravon::Server::tHostSettings Settings;
  Settings.PluginHostProgram = DRAVON_PLUGIN_HOST_PATH;
  return Settings;
}

class SerialPluginTest : public ::testing::Test {
 protected:
  SerialPluginTest() : Link(TempLink()), Board(Link) {}
  void Load(const std::string& Extra = "") {
    std::string Error;
    ASSERT_TRUE(Host.LoadPlugin("board", Plugin, "device=" + Link + " baud=115200" + Extra, &Error, Dravon::Server::Restart_No, Isolation())) << Error;
    ASSERT_TRUE(Host.StartPlugins(&Error)) << Error;
    ASSERT_TRUE(Host.AttachSubscriber("test", &Box));
    ASSERT_TRUE(Host.SubscribeBothWays("test", "board"));
  }
  void Send(const std::string& Text) { ASSERT_TRUE(Host.Send(tMessageData{"test", Text})); }
  // The next message from the plugin, or "" after the time-out.
  std::string Next(int TimeoutMs = 3000) {
    auto Deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (Clock::now() < Deadline) {
      tMessageData* Front = nullptr;
      if (Box->Get(&Front)) {
        std::string Text = Front->Message;
        Box->Remove();
        return Text;
      }
      SleepMs(2);
    }
    return "";
  }
  void TearDown() override {
    std::string Stuck;
    Host.StopAll(5000, &Stuck);
    Host.DetachSubscriber("test");
  }

  std::string Link;
  cBoard Board;
  TestSupport::cLockedLog Log;
  Dravon::Server::cLog HostLog{Log, false, Dravon::Server::cLog::Style_Stamped};
  cPluginHost Host{HostLog, HostSettings()};
  cMessagesBox* Box = nullptr;
};

}  // namespace

TEST_F(SerialPluginTest, ArgumentsAreChecked) {
  const char* Bad[] = {
      "", "baud=9600", "device=/dev/null/nothing", "device=x baud=12345", "device=x speed=9600", "device=x baud=fast", "device=x wait=2",
      "device=x queue=0", "device=x repeats=many"};
  for (const char* Arguments : Bad) {
    std::string Error;
    const size_t Before = Log.str().size();
    EXPECT_FALSE(Host.LoadPlugin("bad", Plugin, Arguments, &Error, Dravon::Server::Restart_No, Isolation())) << Arguments;
    const std::string Said = TestSupport::WithoutTimes(Log.str().substr(Before));
    EXPECT_EQ(Said.rfind("error: Plugin bad: ", 0), 0u) << Said;
    EXPECT_EQ(std::count(Said.begin(), Said.end(), '\n'), 1) << Said;
    EXPECT_NE(Error.find("Plugin bad"), std::string::npos);
  }
}

TEST_F(SerialPluginTest, ByteExactFramesOnTheBoardSide) {
  Load();
  const struct {
    std::string Message, Frame;
  } Cases[] = {
      {"C ABC 12345",
       "\x07"
       "ABC0512345\n"},
      {"D DIR ",
       "\x06"
       "DIR00\n"},
      {"D DIR",
       "\x06"
       "DIR00\n"},
      {"C DIR 100",
       "\x07"
       "DIR03100\n"},
      {"C INF abcdefghijklmnopqrstuvwxyz",
       "\x07"
       "INF1Aabcdefghijklmnopqrstuvwxyz\n"},
      {"C SPC two words ",
       "\x07"
       "SPC0Atwo words \n"},
  };
  for (const auto& Case : Cases) {
    Send(Case.Message);
    EXPECT_EQ(Board.Read(Case.Frame.size()), Case.Frame) << Case.Message;
  }
}

TEST_F(SerialPluginTest, FramesFromTheBoardBecomeMessages) {
  Load();
  Board.Write(
      "\x06"
      "STA02ok\n");
  EXPECT_EQ(Next(), "D STA ok");
  // One byte at a time, garbage around, an interrupted frame.
  std::string Stream = std::string("zz\n") +
                       "\x07"
                       "BR" +
                       "\x07"
                       "ABC0512345\n" +
                       "junk" +
                       "\x06"
                       "XYZ00\n";
  for (char Byte : Stream) {
    Board.Write(std::string(1, Byte));
    SleepMs(1);
  }
  EXPECT_EQ(Next(), "C ABC 12345");
  EXPECT_EQ(Next(), "D XYZ ");
  Board.Write(
      "\x07"
      "BAD7x\n"  // a length field that is no number
      "\x07"
      "AB\n"  // too short to be a frame
      "\x07"
      "BAD02x\n"  // one byte where the field says two
      "\x07"
      "ODD01y\n");
  EXPECT_EQ(Next(), "C ODD y");
  // Each kind of fault in its own counter, exactly once.
  Send("?");
  EXPECT_EQ(Next(), "S decoded=4 discarded_bytes=7 interrupted=1 corrupted=1 bad_length_field=1 bad_data_length=1 "
                    "refused=0 sent=0 dropped=0 device=open");
}

TEST_F(SerialPluginTest, RepetitionAndItsReplacement) {
  Load();
  const std::string First =
                        "\x07"
                        "RPT01a\n",
                    Second =
                        "\x07"
                        "RPT01b\n";
  Send("C RPT @40 a");
  EXPECT_EQ(Board.Read(First.size() * 3, 3000), First + First + First);
  Send("C RPT @40 b");
  // At most one late copy of the old content, then only the new one.
  std::string Frames = Board.Read(Second.size() * 4, 3000);
  size_t FirstNew = Frames.find(Second);
  ASSERT_NE(FirstNew, std::string::npos);
  EXPECT_LE(FirstNew, First.size());
  Send("C RPT @0 stop");
  Board.Read(1 << 20, 100);
  Board.Drain();
  EXPECT_EQ(Board.Read(1, 150), "");
}

TEST_F(SerialPluginTest, MessagesThatCannotBeFramedAreAnswered) {
  Load();
  const struct {
    std::string Message, Reason;
  } Cases[] = {
      {"X ABC data", "E expected <C|D> <class> [@<ms>] <data>"},
      {"C AB", "E expected <C|D> <class> [@<ms>] <data>"},
      {"C ABCD data", "E the class must be exactly 3 bytes"},
      {"C ABC @x data", "E bad repeat interval @x"},
      {"C ABC @ data", "E bad repeat interval @"},
      {"C A\x07"
       "C data",
       "E a frame delimiter byte (6, 7 or 10) in the message"},
      {"C ABC a\nb", "E a frame delimiter byte (6, 7 or 10) in the message"},
      {"C ABC " + std::string(256, 'x'), "E data longer than 255 bytes"},
  };
  for (const auto& Case : Cases) {
    Send(Case.Message);
    EXPECT_EQ(Next(), Case.Reason) << Case.Message;
  }
  EXPECT_EQ(Board.Read(1, 100), "");  // nothing reached the line
  Send("C ABC " + std::string(255, 'x'));
  EXPECT_EQ(Board.Read(262).size(), 262u);
}

TEST_F(SerialPluginTest, UnplugAndReplug) {
  Load();
  Send("C HBT @30 beat");
  EXPECT_FALSE(Board.Read(10).empty());
  Board.Unplug();
  EXPECT_EQ(Next(), "E device lost");
  Send("C LST while missing");
  SleepMs(100);
  Board.Plug();
  std::string Back = Next(3000);
  EXPECT_EQ(Back.rfind("E device back (", 0), 0u) << Back;
  EXPECT_NE(Back, "E device back (0 dropped)");
  // Traffic resumes both ways; the repetition goes on.
  std::string Resumed = Board.Read(40, 2000);
  EXPECT_NE(Resumed.find("\x07"
                         "HBT04beat\n"),
            std::string::npos)
      << Resumed;
  Board.Write(
      "\x06"
      "ACK00\n");
  std::string Message;
  do Message = Next();
  while (Message.rfind("E ", 0) == 0);
  EXPECT_EQ(Message, "D ACK ");
}

TEST_F(SerialPluginTest, WaitsForAnAbsentDeviceWhenAsked) {
  Board.Unplug();
  unlink(Link.c_str());
  // By default an absent device refuses the plugin ...
  std::string Error;
  const size_t Before = Log.str().size();
  EXPECT_FALSE(Host.LoadPlugin("early", Plugin, "device=" + Link, &Error, Dravon::Server::Restart_No, Isolation()));
  EXPECT_EQ(TestSupport::WithoutTimes(Log.str().substr(Before)),
            "error: Plugin early: cannot open " + Link + ": No such file or directory\n");
  // ... with wait=1 it starts and opens the device once it appears.
  Load(" wait=1");
  SleepMs(100);
  Board.Plug();
  EXPECT_EQ(Next(), "E device back (0 dropped)");
  Send("C DIR 100");
  EXPECT_EQ(Board.Read(10, 2000), "\x07"
                                  "DIR03100\n");
}

TEST_F(SerialPluginTest, RepeatsAreBounded) {
  Load(" repeats=2 min_interval=20");
  const struct {
    const char* Sent;
    const char* Answer;  // "" for none
  } Steps[] = {
      {"C AAA @100 a", ""},
      {"C BBB @100 b", ""},
      {"C CCC @100 c", "E too many repeats (at most 2 classes)"},
      {"C AAA @50 again", ""},  // a repeating class may change its interval
      {"C AAA @0 stop", ""},    // and frees its place when it stops
      {"C CCC @100 c", ""},
      {"C DDD @19 d", "E interval too short (at least 20 ms)"},
      {"C DDD @20 d", "E too many repeats (at most 2 classes)"},
  };
  for (const auto& Step : Steps) {
    Send(Step.Sent);
    if (*Step.Answer != '\0') {
      EXPECT_EQ(Next(), Step.Answer) << Step.Sent;
    }
  }
  Send("?");
  std::string Counters = Next();
  EXPECT_NE(Counters.find(" refused=3 "), std::string::npos) << Counters;
}

TEST_F(SerialPluginTest, AFullQueueRefusesAndCounts) {
  Load(" queue=3");
  // The board reads nothing: once the terminal's buffer is full, frames wait
  // in the queue, and beyond three each message is refused.
  const std::string Data(250, 'q');
  for (int Index = 0; Index < 3000; ++Index) Send("C ABC " + Data);
  int Refused = 0;
  std::string Message;
  while (!(Message = Next(500)).empty()) {
    ASSERT_EQ(Message, "E queue full (3 frames wait for the port)");
    ++Refused;
  }
  EXPECT_GT(Refused, 0);
  Send("?");
  std::string Counters = Next();
  EXPECT_NE(Counters.find(" dropped=" + std::to_string(Refused) + " "), std::string::npos)
      << Counters << " after " << Refused;
}

TEST_F(SerialPluginTest, EachReturnOfTheDeviceCountsItsOwnLosses) {
  Load();
  for (int Loss : {3, 2}) {
    Board.Unplug();
    EXPECT_EQ(Next(), "E device lost");
    for (int Index = 0; Index < Loss; ++Index) Send("C LST while missing");
    SleepMs(100);
    Board.Plug();
    EXPECT_EQ(Next(), "E device back (" + std::to_string(Loss) + " dropped)");
  }
  Send("?");
  std::string Counters = Next();
  EXPECT_NE(Counters.find(" sent=0 dropped=5 device=open"), std::string::npos) << Counters;
}

TEST_F(SerialPluginTest, ShutdownWhileTheDeviceIsMissing) {
  Load();
  Board.Unplug();
  EXPECT_EQ(Next(), "E device lost");
  auto Start = Clock::now();
  std::string Stuck;
  EXPECT_TRUE(Host.StopAll(5000, &Stuck));
  EXPECT_LT(Clock::now() - Start, std::chrono::seconds(2));
}

namespace {

std::vector<std::string> ServerWithBoardAt(const std::string& Link) {
  return {"-v", "-t", "0", "-u", "0", "-w", "0", "-p", "board", "-f", "serial.so", "-a", "device=" + Link + " baud=115200"};
}

// The TCP port a running server reported, once it runs (0 if it does not).
unsigned short PortOf(TestSupport::cChild& Server) {
  if (!Server.WaitForErr("Running")) return 0;
  const std::string& Err = Server.Result().Err;
  size_t At = Err.find("Listening on TCP port ");
  return At == std::string::npos ? 0 : static_cast<unsigned short>(std::atoi(Err.c_str() + At + 22));
}

// The first of the next two lines that is not the OK of the SEND.
std::string DeliveryOf(TestSupport::cLineClient& Client) {
  std::string Line, Delivery;
  for (int Index = 0; Index < 2 && Client.ReadLine(&Line); ++Index)
    if (Line != "OK") Delivery = Line;
  return Delivery;
}

}  // namespace

// The real server with the plugin, a TCP client, and the board simulator.
TEST(SerialEndToEndTest, ACommandReachesTheBoardAndItsAnswerComesBack) {
  std::string Link = TempLink();
  TestSupport::cChild Board(DRAVON_BOARD_SIM_PATH, {"--link", Link});
  ASSERT_TRUE(Board.WaitForOut("/dev/pts/"));
  TestSupport::cChild Server(DRAVON_SERVER_PATH, ServerWithBoardAt(Link));
  unsigned short Port = PortOf(Server);
  ASSERT_NE(Port, 0) << Server.Result().Err;
  TestSupport::cLineClient Client(Port);
  ASSERT_TRUE(Client.IsConnected());
  SleepMs(50);
  Client.Write("SEND C DIR 100\n");
  EXPECT_EQ(DeliveryOf(Client), "MESSAGE board D DIR 100");
  Server.Signal(SIGTERM);
  EXPECT_EQ(Server.Finish().ExitStatus, 0);
  Board.Signal(SIGTERM);
  Board.Finish();
}

// The frame itself, byte for byte, from the real server to a board.
TEST(SerialEndToEndTest, SendReachesTheBoardAsTheExactFrame) {
  std::string Link = TempLink();
  cBoard Board(Link);
  TestSupport::cChild Server(DRAVON_SERVER_PATH, ServerWithBoardAt(Link));
  unsigned short Port = PortOf(Server);
  ASSERT_NE(Port, 0) << Server.Result().Err;
  TestSupport::cLineClient Client(Port);
  SleepMs(50);
  Client.Write("SEND C DIR 100\n");
  EXPECT_EQ(Board.Read(10), std::string("\x07") + "DIR03100\n");
  Board.Write(std::string("\x06") + "DIR03100\n");
  EXPECT_EQ(DeliveryOf(Client), "MESSAGE board D DIR 100");
  Server.Signal(SIGTERM);
  EXPECT_EQ(Server.Finish().ExitStatus, 0);
}

TEST(BoardSimulatorTest, StopsOnSignalEvenWhenNobodyReadsItsLine) {
  auto Help = TestSupport::Run(DRAVON_BOARD_SIM_PATH, {"--help"});
  EXPECT_EQ(Help.ExitStatus, 0);
  EXPECT_EQ(Help.Out, std::string("usage: ") + DRAVON_BOARD_SIM_PATH + " [--link PATH] [--status MS]\n");
  // A status frame every millisecond fills the unread terminal within a
  // second; the simulator must still stop at once.
  TestSupport::cChild Board(DRAVON_BOARD_SIM_PATH, {"--status", "1"});
  ASSERT_TRUE(Board.WaitForOut("/dev/pts/"));
  SleepMs(1500);
  auto Start = Clock::now();
  Board.Signal(SIGTERM);
  auto Result = Board.Finish(5000);
  EXPECT_EQ(Result.ExitStatus, 0);
  EXPECT_LT(Clock::now() - Start, std::chrono::seconds(1));
}
