// Isolated plugins in the real server: a probe that faults as it is told
// (segfault, abort, exit, an exception, memory without end, a loop that
// never reads) runs in a process of its own beside an in-process echo; the
// server, its clients and the echo go on, the log says how the process
// ended, the restart brings the probe back with what was sent meanwhile,
// and no process outlives the server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server/tests/server-process.h"

namespace {

using TestSupport::Ask;
using TestSupport::cLineClient;
using TestSupport::cServer;

const std::string Server = DRAVON_SERVER_PATH;

// A sanitizer's runtime in the plugin's process takes its fatal signals (it
// reports and exits instead) and reserves more address space than any
// memory limit leaves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool Sanitized = true;
#else
const bool Sanitized = false;
#endif
const std::string Probe = std::string(DRAVON_TEST_PLUGIN_DIR) + "test-probe.so";

class IsolationTest : public ::testing::Test {
 protected:
  // probe isolated (restarted on failure) and echo in process.
  std::string Config(const std::string& ProbeKeys = "") {
    return Scratch.Write("robot.toml", "[server]\ntcp_port = 0\nudp_port = 0\n[[plugin]]\nid = \"probe\"\nfile = \"" +
                                           Probe + "\"\nisolate = true\nrestart = \"on-failure\"\n" + ProbeKeys +
                                           "[[plugin]]\nid = \"echo\"\nfile = \"example.so\"\n");
  }
  // The pids of the probe's processes, in the order the log names them.
  static std::vector<pid_t> ProbePids(const cServer& Robot) {
    std::vector<pid_t> Pids;
    const std::string Err = Robot.Child.Result().Err;
    const std::regex Started("Plugin probe: test version 3, interface 5, by Dravon tests, in process ([0-9]+)");
    for (auto Match = std::sregex_iterator(Err.begin(), Err.end(), Started); Match != std::sregex_iterator(); ++Match)
      Pids.push_back(static_cast<pid_t>(std::stoi((*Match)[1])));
    return Pids;
  }
  // Whether the process has ended (a zombie that nobody reaps has, too).
  static bool Gone(pid_t Pid, int WithinMs) {
    for (int Waited = 0; Waited <= WithinMs; Waited += 10) {
      std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
      std::string Line;
      if (!std::getline(Stat, Line) || Line.compare(Line.rfind(')') + 1, 3, " Z ") == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static uint64_t ResidentBytes(pid_t Pid) {
    std::ifstream Statm("/proc/" + std::to_string(Pid) + "/statm");
    uint64_t Size = 0, Resident = 0;
    Statm >> Size >> Resident;
    return Resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  }
  TestSupport::cScratchDirectory Scratch;
};

TEST_F(IsolationTest, AFaultEndsItsProcessAloneAndTheRestartBringsItBack) {
  const struct {
    const char* Fault;
    std::string Ending;
  } Cases[] = {
      {"segv", "killed by signal 11 (SIGSEGV)"},
      {"abort", "killed by signal 6 (SIGABRT)"},
      {"exit", "exited with status 3"},
      {"throw", "probe threw"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Fault);
    if (Sanitized && Case.Ending.rfind("killed", 0) == 0) continue;
    cServer Robot(Server, {"-c", Config()});
    ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
    cLineClient Client(Robot.Port);
    EXPECT_EQ(TestSupport::Exchange(Client, "TO probe hello\n", {"OK", "MESSAGE probe hello"}),
              (std::multiset<std::string>{"OK", "MESSAGE probe hello"}));
    EXPECT_EQ(Ask(Client, std::string("TO probe ") + Case.Fault), "OK");
    ASSERT_TRUE(Robot.Child.WaitForErr("error: Plugin probe failed: " + Case.Ending + "\n"));
    // The message that ended it was taken and never handled.
    ASSERT_TRUE(Robot.Child.WaitForErr("warning: Plugin probe: 1 message it had taken went with its process\n"));
    // The server, its client and the echo go on; what is sent to the probe
    // meanwhile waits in its box for the restarted process.
    EXPECT_EQ(TestSupport::Exchange(Client, "TO echo alive\nTO probe meanwhile\n",
                                    {"OK", "MESSAGE echo alive", "OK"}),
              (std::multiset<std::string>{"OK", "MESSAGE echo alive", "OK"}));
    std::string Line;
    ASSERT_TRUE(Client.ReadLine(&Line, 5000));
    EXPECT_EQ(Line, "MESSAGE probe meanwhile");
    EXPECT_EQ(Ask(Client, "PLUGINS"), "PLUGIN probe test 3 5 running");
    ASSERT_TRUE(Robot.Child.WaitForErr("Plugin probe: restarted; 1 messages waiting, 0 dropped meanwhile"));
    const std::vector<pid_t> Pids = ProbePids(Robot);
    ASSERT_EQ(Pids.size(), 2u);
    EXPECT_TRUE(Gone(Pids[0], 1000));
    Robot.Child.Signal(SIGTERM);
    EXPECT_EQ(Robot.Child.Finish().ExitStatus, 0);
    EXPECT_TRUE(Gone(Pids[1], 1000));
  }
}

TEST_F(IsolationTest, MessagesTheProcessHadTakenAreSaidLostAndItsOutputIsLogged) {
  cServer Robot(Server, {"-c", Config()});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cLineClient Client(Robot.Port);
  // While the probe sleeps, three wait in its box: the next batch takes
  // them all, and the first ends the process with all three unhandled.
  Client.Write("TO probe print\nTO probe sleep\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Client.Write("TO probe exit\nTO probe a\nTO probe b\n");
  ASSERT_TRUE(Robot.Child.WaitForErr("failed: exited with status 3"));
  ASSERT_TRUE(Robot.Child.WaitForErr("warning: Plugin probe: 3 messages it had taken went with its process\n"))
      << Robot.Child.Result().Err;
  const std::string Err = Robot.Child.Result().Err;
  EXPECT_NE(Err.find("info: Plugin probe: to stdout, half and the rest\n"), std::string::npos) << Err;
  EXPECT_NE(Err.find("warning: Plugin probe: to stderr\n"), std::string::npos) << Err;
}

// More output than a pipe holds, while messages come fast: the server reads
// the output as it reads the link, so the plugin is never left blocked.
TEST_F(IsolationTest, APluginThatPrintsWhileBusyIsReadThroughout) {
  cServer Robot(Server, {"-c", Config()});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cLineClient Client(Robot.Port);
  const int Count = 3000;  // about 120 kB on stdout and stderr each
  std::string Burst;
  for (int Index = 0; Index < Count; ++Index) Burst += "TO probe print\n";
  Client.Write(Burst);
  int Echoes = 0;
  std::string Line;
  // The server's own log goes to this test through a pipe as well: it is
  // read as the echoes come, or the server would wait on it.
  for (int Quiet = 0; Echoes < Count && Quiet < 200;) {
    if (!Client.ReadLine(&Line, 50)) {
      ++Quiet;
    } else if (Line == "MESSAGE probe print" && ++Echoes % 50 != 0) {
      continue;
    }
    Robot.Child.WaitForErr("\x01 never", 5);
  }
  EXPECT_EQ(Echoes, Count);
  Robot.Child.Signal(SIGTERM);
  const std::string Err = Robot.Child.Finish().Err;
  // Its output is bounded as repeated lines are: what passed and what was
  // held back (said with the next line that passed, and at the end) add up
  // to every line it printed.
  // (The count may ride on another line of its output, such as a
  // sanitizer's report at its end.)
  const std::regex OutputLine("Plugin probe: (to stdout, half and the rest|to stderr|.*?)(?: \\(and ([0-9]+) more since\\))?\n");
  size_t Passed = 0, Held = 0;
  for (auto Match = std::sregex_iterator(Err.begin(), Err.end(), OutputLine); Match != std::sregex_iterator(); ++Match) {
    const std::string What = (*Match)[1];
    if (What == "to stdout, half and the rest" || What == "to stderr") ++Passed;
    if ((*Match)[2].matched) Held += std::stoul((*Match)[2]);
  }
  const std::regex Rest("warning: Plugin probe: ([0-9]+) more lines? of its output held back\n");
  std::smatch Match;
  if (std::regex_search(Err, Match, Rest)) Held += std::stoul(Match[1]);
  EXPECT_EQ(Passed + Held, static_cast<size_t>(2 * Count));
  EXPECT_LT(Passed, static_cast<size_t>(Count));
  EXPECT_GE(Passed, 100u);
}

// A helper the plugin forked holds its link and output open: the plugin's
// crash is seen all the same, the restart follows, and neither a crash nor
// the server's stop leaves the helper behind or waits for it.
TEST_F(IsolationTest, AHelperItForkedNeitherHidesItsEndNorOutlivesIt) {
  cServer Robot(Server, {"-c", Config()});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cLineClient Client(Robot.Port);
  const auto Fork = [&]() -> pid_t {
    Client.Write("TO probe fork\n");
    std::string Line;
    for (int Lines = 0; Lines < 2 && Client.ReadLine(&Line, 5000); ++Lines)
      if (Line.rfind("MESSAGE probe forked ", 0) == 0) return static_cast<pid_t>(std::stoi(Line.substr(21)));
    ADD_FAILURE() << "no helper: " << Robot.Child.Result().Err;
    return -1;
  };
  const pid_t First = Fork();
  ASSERT_GT(First, 0);
  EXPECT_EQ(Ask(Client, "TO probe exit"), "OK");
  ASSERT_TRUE(Robot.Child.WaitForErr("error: Plugin probe failed: exited with status 3\n", 5000)) << Robot.Child.Result().Err;
  EXPECT_TRUE(Gone(First, 2000));
  ASSERT_TRUE(Robot.Child.WaitForErr("Plugin probe: restarted;", 5000));
  EXPECT_EQ(TestSupport::Exchange(Client, "TO probe back\n", {"OK", "MESSAGE probe back"}),
            (std::multiset<std::string>{"OK", "MESSAGE probe back"}));
  const pid_t Second = Fork();
  ASSERT_GT(Second, 0);
  const auto Asked = std::chrono::steady_clock::now();
  Robot.Child.Signal(SIGTERM);
  const std::string Err = Robot.Child.Finish(8000).Err;
  EXPECT_EQ(Robot.Child.Result().ExitStatus, 0) << Err;
  EXPECT_LT(std::chrono::steady_clock::now() - Asked, std::chrono::seconds(4));
  EXPECT_TRUE(Gone(Second, 1000));
  EXPECT_EQ(Err.find("killed with SIGKILL"), std::string::npos) << Err;
}

// A plugin that closes its link (every descriptor above 2) fails at once,
// with the reason, and is restarted; what was sent meanwhile waits for it.
TEST_F(IsolationTest, APluginThatClosesItsLinkFailsAtOnce) {
  cServer Robot(Server, {"-c", Config()});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cLineClient Client(Robot.Port);
  // What it sent before its process found the link gone is in the ring, and arrives.
  EXPECT_EQ(TestSupport::Exchange(Client, "TO probe closelinks\n", {"OK", "MESSAGE probe closelinks"}),
            (std::multiset<std::string>{"OK", "MESSAGE probe closelinks"}));
  ASSERT_TRUE(Robot.Child.WaitForErr("error: Plugin probe failed: closed or replaced its link to the server (its "
                                     "process exited with status 121)\n",
                                     5000))
      << Robot.Child.Result().Err;
  EXPECT_EQ(Ask(Client, "TO probe meanwhile"), "OK");
  std::string Line;
  ASSERT_TRUE(Client.ReadLine(&Line, 5000));
  EXPECT_EQ(Line, "MESSAGE probe meanwhile");
  EXPECT_EQ(Ask(Client, "PLUGINS"), "PLUGIN probe test 3 5 running");
}

TEST_F(IsolationTest, AMemoryLimitStopsAHogAndNotTheServer) {
  if (Sanitized) GTEST_SKIP() << "a sanitizer's runtime needs more address space than a limit leaves";
  cServer Robot(Server, {"-c", Config("memory_limit = 268435456\n")});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  const uint64_t Before = ResidentBytes(Robot.Child.GetPid());
  cLineClient Client(Robot.Port);
  EXPECT_EQ(Ask(Client, "TO probe hog"), "OK");
  ASSERT_TRUE(Robot.Child.WaitForErr("error: Plugin probe failed: std::bad_alloc\n", 10000));
  EXPECT_EQ(TestSupport::Exchange(Client, "TO echo alive\n", {"OK", "MESSAGE echo alive"}),
            (std::multiset<std::string>{"OK", "MESSAGE echo alive"}));
  EXPECT_LT(ResidentBytes(Robot.Child.GetPid()), Before + 32 * 1024 * 1024);
}

TEST_F(IsolationTest, RestartAndStopEndWhatHangs) {
  cServer Robot(Server, {"-c", Config()});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cLineClient Client(Robot.Port);
  const struct {
    std::string Command, Reply;
  } Cases[] = {
      {"RESTART nobody", "ERROR no plugin nobody"},
      {"RESTART echo", "OK"},   // in process: cancelled, waited for, started again
      {"RESTART probe", "OK"},  // its process is told to stop
  };
  for (const auto& Case : Cases) EXPECT_EQ(Ask(Client, Case.Command), Case.Reply) << Case.Command;
  EXPECT_EQ(TestSupport::Exchange(Client, "TO echo again\nTO probe again\n",
                                  {"OK", "OK", "MESSAGE echo again", "MESSAGE probe again"}),
            (std::multiset<std::string>{"OK", "OK", "MESSAGE echo again", "MESSAGE probe again"}));
  // A process that never reads again is killed after 2 s, at a RESTART ...
  EXPECT_EQ(TestSupport::Exchange(Client, "TO probe spin\n", {"OK", "MESSAGE probe spinning"}),
            (std::multiset<std::string>{"OK", "MESSAGE probe spinning"}));
  const auto Asked = std::chrono::steady_clock::now();
  EXPECT_EQ(Ask(Client, "RESTART probe", 10000), "OK");
  EXPECT_GE(std::chrono::steady_clock::now() - Asked, std::chrono::milliseconds(1900));
  EXPECT_TRUE(Robot.Child.WaitForErr("warning: Plugin probe: its process did not end within 2000 ms of the stop: killed with SIGKILL\n"));
  // The log so far holds the third process's start.
  for (int Waited = 0; ProbePids(Robot).size() < 3 && Waited < 5000; Waited += 50)
    Robot.Child.WaitForErr("\x01 never", 50);
  std::vector<pid_t> Pids = ProbePids(Robot);
  ASSERT_EQ(Pids.size(), 3u);
  for (size_t Index = 0; Index < 2; ++Index) EXPECT_TRUE(Gone(Pids[Index], 1000)) << Index;
  EXPECT_EQ(TestSupport::Exchange(Client, "TO probe back\n", {"OK", "MESSAGE probe back"}),
            (std::multiset<std::string>{"OK", "MESSAGE probe back"}));
  // ... and at the server's stop, which ends within its deadline.
  EXPECT_EQ(TestSupport::Exchange(Client, "TO probe spin\n", {"OK", "MESSAGE probe spinning"}),
            (std::multiset<std::string>{"OK", "MESSAGE probe spinning"}));
  Robot.Child.Signal(SIGTERM);
  EXPECT_EQ(Robot.Child.Finish(8000).ExitStatus, 0);
  EXPECT_TRUE(Gone(Pids[2], 0));
}

// A RESTART that waits for a process to end holds its own client's lines,
// in order, and no other client: a UDP peer and a TCP client share the
// first network thread with it (the first TCP client is served there), and
// each is answered at once; lines the restarting UDP peer sends meanwhile
// wait and run after it.
TEST_F(IsolationTest, ARestartThatWaitsHoldsOnlyItsOwnClient) {
  cServer Robot(Server, {"-c", Config()});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cLineClient Restarter(Robot.Port), Other(Robot.Port);
  cLineClient Peer(Robot.Reported("UDP"), true);
  // The first reply that is not a delivery (every client hears the probe).
  auto Reply = [](cLineClient& Client, const std::string& Command) {
    Client.Write(Command + "\n");
    std::string Line;
    while (Client.ReadLine(&Line, 1000))
      if (Line.compare(0, 8, "MESSAGE ") != 0) return Line;
    return std::string("(nothing)");
  };
  ASSERT_TRUE(TestSupport::Greet(Peer));
  EXPECT_EQ(TestSupport::Exchange(Restarter, "TO probe spin\n", {"OK", "MESSAGE probe spinning"}),
            (std::multiset<std::string>{"OK", "MESSAGE probe spinning"}));
  const auto Asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(Restarter.Write("RESTART probe\nROUTES\n"));
  // Served while the probe's process has its 2 s to end.
  EXPECT_EQ(Reply(Peer, "ROUTES"), "OK");
  EXPECT_EQ(Reply(Other, "ROUTES"), "OK");
  EXPECT_LT(std::chrono::steady_clock::now() - Asked, std::chrono::milliseconds(1500));
  std::string Line;
  ASSERT_TRUE(Restarter.ReadLine(&Line, 10000));
  while (Line.compare(0, 8, "MESSAGE ") == 0) ASSERT_TRUE(Restarter.ReadLine(&Line, 10000));
  EXPECT_EQ(Line, "OK");  // the RESTART's, once the probe runs again
  EXPECT_GE(std::chrono::steady_clock::now() - Asked, std::chrono::milliseconds(1900));
  ASSERT_TRUE(Restarter.ReadLine(&Line));
  EXPECT_EQ(Line, "OK");  // the ROUTES after it
  // Over UDP: the datagrams that come while it runs wait, and run in order.
  EXPECT_EQ(TestSupport::Exchange(Peer, "TO probe spin\n", {"OK", "MESSAGE probe spinning"}),
            (std::multiset<std::string>{"OK", "MESSAGE probe spinning"}));
  const auto PeerAsked = std::chrono::steady_clock::now();
  ASSERT_TRUE(Peer.Write("RESTART probe\n"));
  ASSERT_TRUE(Peer.Write("TO echo one\n"));
  ASSERT_TRUE(Peer.Write("TO echo two\n"));
  EXPECT_EQ(Reply(Other, "ROUTES"), "OK");
  // The RESTART's reply first, once the probe runs again: no TO ran before it.
  ASSERT_TRUE(Peer.ReadLine(&Line, 10000));
  EXPECT_EQ(Line, "OK");
  EXPECT_GE(std::chrono::steady_clock::now() - PeerAsked, std::chrono::milliseconds(1900));
  std::vector<std::string> Replies, Deliveries;
  while (Replies.size() + Deliveries.size() < 4 && Peer.ReadLine(&Line, 10000))
    (Line.compare(0, 8, "MESSAGE ") == 0 ? Deliveries : Replies).push_back(Line);
  EXPECT_EQ(Replies, (std::vector<std::string>{"OK", "OK"}));
  EXPECT_EQ(Deliveries, (std::vector<std::string>{"MESSAGE echo one", "MESSAGE echo two"}));
}

TEST_F(IsolationTest, NoProcessOutlivesAKilledServer) {
  cServer Robot(Server, {"-c", Config()});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  const std::vector<pid_t> Pids = ProbePids(Robot);
  ASSERT_EQ(Pids.size(), 1u);
  EXPECT_FALSE(Gone(Pids[0], 0));
  Robot.Child.Signal(SIGKILL);
  Robot.Child.Finish();
  EXPECT_TRUE(Gone(Pids[0], 1000));
}

}  // namespace
