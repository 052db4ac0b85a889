// A plugin's life in the real server: failures stay the plugin's own, states,
// restarts, the timed wait of interface 2, and the log's format.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>

#include "server/tests/server-process.h"

namespace {

// Runs the real server binary against small test plugins and judges it from outside, by the
// replies on a line client, the log on stderr and the exit status. Each test starts servers of its
// own with port 0, so no state passes from one to the next. WaitForState comes before checks that
// depend on a plugin having failed or ended, since that happens while the server is already
// answering. TestPluginDir and PluginDir are joined directly to file names, so both macros must
// end with a slash.
const std::string Server = DRAVON_SERVER_PATH;
const std::string TestPluginDir = DRAVON_TEST_PLUGIN_DIR;
const std::string PluginDir = DRAVON_PLUGIN_DIR;

using TestSupport::Ask;
using TestSupport::cLineClient;
using TestSupport::ReadAll;

// The PLUGINS reply, without its closing OK.
std::vector<std::string> PluginLines(cLineClient& Client) {
  // Any line that arrives before the OK is collected too, a plugin's delivery included, so a
  // caller that compares the whole list must have no deliveries under way. A failed read ends the
  // list early instead of reporting an error.
  Client.Write("PLUGINS\n");
  std::vector<std::string> Lines;
  std::string Line;
  while (Client.ReadLine(&Line) && Line != "OK") Lines.push_back(Line);
  return Lines;
}

// Polls PLUGINS until plugin ID's line ends with State.
bool WaitForState(cLineClient& Client, const std::string& ID, const std::string& State, int TimeoutMs) {
  // The deadline is checked between rounds only, so a call can overrun it by the time one PLUGINS
  // exchange takes.
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  while (std::chrono::steady_clock::now() < Deadline) {
    // The blank after the identifier keeps "odd" from matching a plugin named "odder". The size is
    // checked before the subtraction because both sizes are unsigned: a line shorter than State
    // would wrap around to a huge position and make compare throw. Matching the end allows states
    // of two words, such as "ended 5".
    for (const auto& Line : PluginLines(Client))
      if (Line.rfind("PLUGIN " + ID + " ", 0) == 0 && Line.size() >= State.size() &&
          Line.compare(Line.size() - State.size(), State.size(), State) == 0)
        return true;
    usleep(20000);
  }
  return false;
}

}  // namespace

// Signal 0 with status 1 shows that the server caught the exception and exited by itself, where an
// uncaught one would have ended it with SIGABRT. The whole of stderr is compared, so the refusal
// must be the one thing written there.
TEST(LifecycleTest, AnExceptionFromProcessArgumentsRefusesThePlugin) {
  auto Result = TestSupport::Run(Server, {"-t", "0", "-u", "0", "-w", "0", "-d", TestPluginDir, "-p", "count", "-f",
                                          "test-throws-in-arguments.so", "-a", "many"});
  EXPECT_EQ(Result.ExitStatus, 1);
  EXPECT_EQ(Result.Signal, 0);
  EXPECT_EQ(Result.Err, "Error: Plugin count (" + TestPluginDir + "test-throws-in-arguments.so): refused its arguments \"many\": stoi\n");
}

TEST(LifecycleTest, APluginThatFailsOrEndsLeavesTheOthersRunning) {
  // State is what PLUGINS shows and Logged what stderr says of the same event: the result 5
  // appears in both, while the cause of a failure is in the log alone.
  const struct {
    const char* File;
    const char* State;
    std::string Logged;  // after the time stamp
  } Cases[] = {
      {"test-throws-in-main.so", "failed", " error: Plugin odd failed: sensor read failed\n"},
      {"test-throws-a-number.so", "failed", " error: Plugin odd failed: unknown exception\n"},
      {"test-returns-at-once.so", "ended 5", " warning: Plugin odd ended with result 5\n"},
  };
  for (const auto& Case : Cases) {
    // The -d directory holds the test plugins, so example.so, which lies elsewhere, is given with
    // its full path.
    TestSupport::cServer Robot(Server, {"-t", "0", "-u", "0", "-d", TestPluginDir, "-p", "odd", "-f", Case.File, "-p",
                                        "echo", "-f", PluginDir + "example.so"});
    ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
    cLineClient Client(Robot.Port);
    ASSERT_TRUE(WaitForState(Client, "odd", Case.State, 5000)) << Case.File;
    // In the order of the command line, which is the loading order.
    EXPECT_EQ(PluginLines(Client), (std::vector<std::string>{std::string("PLUGIN odd test 3 5 ") + Case.State,
                                                             "PLUGIN echo example 1 5 running"}));
    // The other plugin still answers; the dead one is not fed silently.
    const std::multiset<std::string> Answered = {"OK", "MESSAGE echo still here"};
    // The sets are compared without regard to order, as the reply to the TO and the echo's
    // delivery may come either way round.
    EXPECT_EQ(TestSupport::Exchange(Client, "TO echo still here\n", Answered), Answered);
    EXPECT_EQ(Ask(Client, "TO odd hello"), "ERROR no running subscriber");
    // With echo unsubscribed, odd is the one plugin left that the SEND could reach, so the error
    // shows that a dead plugin does not count as a receiver.
    EXPECT_EQ(Ask(Client, "UNSUBSCRIBE echo"), "OK");
    EXPECT_EQ(Ask(Client, "SEND only odd hears this"), "ERROR no running subscriber");
    Robot.Child.Signal(SIGTERM);
    // Finish comes before the search so that the log is complete. The status must be 0 even though
    // a plugin failed during the run.
    auto Result = Robot.Child.Finish();
    EXPECT_EQ(Result.ExitStatus, 0) << Case.File;
    EXPECT_NE(Result.Err.find(Case.Logged), std::string::npos) << Result.Err;
  }
}

TEST(LifecycleTest, ARestartingPluginKeepsItsMessagesAndBacksOff) {
  TestSupport::cScratchDirectory Scratch;
  std::string Config = Scratch.Write("restart.toml", "[server]\ntcp_port = 0\nudp_port = 0\nplugins_dir = \"" +
                                                         TestPluginDir + "\"\n[[plugin]]\nid = \"flaky\"\n"
                                                         "file = \"test-fails-twice.so\"\nrestart = \"on-failure\"\n");
  // Taken before the server starts, so the time measured covers both back-offs in full and the
  // lower bound below cannot fail because the clock started late.
  auto Start = std::chrono::steady_clock::now();
  TestSupport::cServer Robot(Server, {"-c", Config});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  // One client watches the state, the other sends and listens.
  cLineClient Watcher(Robot.Port), Client(Robot.Port);
  // The messages must go out while the plugin is down, or an early run could take them and the
  // test would not show that the box keeps them.
  ASSERT_TRUE(WaitForState(Watcher, "flaky", "restarting", 3000));
  // Sent while it is down: they wait in its box, in order. Only the third
  // run answers (the second is "running" for an instant).
  Client.Write("TO flaky one\nTO flaky two\nTO flaky three\n");
  // Naming the last echo is enough to wait for all three, since the box is emptied in order; the
  // comparison below then checks that the first two came before it.
  auto Seen = ReadAll(Client, {"OK", "OK", "OK", "MESSAGE flaky three"}, 15000);
  double Elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  EXPECT_TRUE(WaitForState(Watcher, "flaky", "running", 1000));
  std::vector<std::string> Echoes;
  for (const auto& Line : Seen)
    if (Line.rfind("MESSAGE ", 0) == 0) Echoes.push_back(Line);
  EXPECT_EQ(Echoes, (std::vector<std::string>{"MESSAGE flaky one", "MESSAGE flaky two", "MESSAGE flaky three"}));
  // Two back-offs, 1 s and 2 s, lie between the start and the third run.
  EXPECT_GE(Elapsed, 2.8);
  EXPECT_LT(Elapsed, 14.0);
  Robot.Child.Signal(SIGTERM);
  auto Result = Robot.Child.Finish();
  EXPECT_EQ(Result.ExitStatus, 0) << Result.Err;
  // The wait doubles from the first failure to the second, 1000 ms and then 2000 ms.
  for (const char* Logged : {" error: Plugin flaky failed: run 1 failed\n", " warning: Plugin flaky: restarting in 1000 ms\n",
                             " error: Plugin flaky failed: run 2 failed\n", " warning: Plugin flaky: restarting in 2000 ms\n"})
    EXPECT_NE(Result.Err.find(Logged), std::string::npos) << Logged << Result.Err;
  // Matched up to the semicolon only; the counts that follow it are left open here.
  EXPECT_NE(Result.Err.find(" warning: Plugin flaky: restarted; "), std::string::npos) << Result.Err;
}

TEST(LifecycleTest, InterfaceOneAndTwoSideBySideWithTheTimedWait) {
  TestSupport::cServer Robot(Server, {"-t", "0", "-u", "0", "-d", TestPluginDir, "-p", "old", "-f",
                                      "test-interface-one.so", "-p", "timed", "-f", "test-timed.so"});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cLineClient Client(Robot.Port);
  // The two numbers are the plugin's version and its interface: both plugins have version 3, one
  // built for interface 1 and the other for 5.
  EXPECT_EQ(PluginLines(Client),
            (std::vector<std::string>{"PLUGIN old test 3 1 running", "PLUGIN timed test 3 5 running"}));
  // The version-1 plugin works without the fourth host function.
  Client.Write("TO old ping\n");
  // The timed wait runs out after about its 200 ms, and returns early with
  // a message.
  std::string Line;
  // The echo and the timeout come from different plugins in no fixed order, so each has its own
  // flag and the loop goes on until both are set.
  bool Echoed = false, TimedOut = false;
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!(Echoed && TimedOut) && std::chrono::steady_clock::now() < Deadline && Client.ReadLine(&Line)) {
    if (Line == "MESSAGE old ping") Echoed = true;
    std::smatch Match;
    if (std::regex_match(Line, Match, std::regex("MESSAGE timed timeout ([0-9]+)"))) {
      long Waited = std::stol(Match[1]);
      // One millisecond under the nominal 200 leaves room for rounding: a wait of 199.9 ms cut to
      // whole milliseconds reads 199. The upper bound is wide to allow for a busy machine.
      EXPECT_GE(Waited, 199);
      EXPECT_LT(Waited, 2000);
      TimedOut = true;
    }
  }
  EXPECT_TRUE(Echoed);
  EXPECT_TRUE(TimedOut);
  Client.Write("TO timed now\n");
  bool Woken = false;
  // Further timeout lines may still arrive before the answer; they do not match the pattern and
  // are passed over.
  while (!Woken && Client.ReadLine(&Line)) {
    std::smatch Match;
    if (std::regex_match(Line, Match, std::regex("MESSAGE timed message ([0-9]+) now"))) {
      // Less than the full 200 ms means that the message ended the wait, not the timeout.
      EXPECT_LT(std::stol(Match[1]), 200);
      Woken = true;
    }
  }
  EXPECT_TRUE(Woken);
  // Cancelled inside the timed wait: a clean and quick stop.
  auto Stop = std::chrono::steady_clock::now();
  Robot.Child.Signal(SIGTERM);
  EXPECT_EQ(Robot.Child.Finish().ExitStatus, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - Stop, std::chrono::seconds(3));
}

// Interface 3: a plugin addresses another one alone, whatever the routes.
TEST(LifecycleTest, APluginSendsToOnePluginByItsIdentifier) {
  TestSupport::cServer Robot(Server, {"-t", "0", "-u", "0", "-d", TestPluginDir, "-p", "post", "-f",
                                      "test-addresses.so", "-p", "echo", "-f", PluginDir + "example.so"});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cLineClient Client(Robot.Port);
  // The number after "sent" is the outcome the plugin reports: 1 when the identifier names a
  // plugin, 0 when it does not. The client gets OK in both cases, because its own TO did reach
  // post.
  const std::multiset<std::string> Sent{"OK", "MESSAGE echo hello", "MESSAGE post sent 1"};
  EXPECT_EQ(TestSupport::Exchange(Client, "TO post echo hello\n", Sent), Sent);
  const std::multiset<std::string> Unknown{"OK", "MESSAGE post sent 0"};
  EXPECT_EQ(TestSupport::Exchange(Client, "TO post nobody hello\n", Unknown), Unknown);
}

TEST(LifecycleTest, LogLinesCarryALevelAndATimeOrTheJournalPriority) {
  auto Check = [](bool Journal) {
    // Set before the server starts, because a child takes its environment at that moment, and
    // removed right after so that servers started later in this test program do not inherit it.
    if (Journal) setenv("JOURNAL_STREAM", "8:12345", 1);
    TestSupport::cServer Robot(Server, {"-t", "0", "-u", "0", "-d", TestPluginDir, "-p", "odd", "-f",
                                        "test-throws-in-main.so"});
    unsetenv("JOURNAL_STREAM");
    EXPECT_NE(Robot.Port, 0);
    {
      cLineClient Client(Robot.Port);
      EXPECT_TRUE(WaitForState(Client, "odd", "failed", 5000));
    }
    Robot.Child.Signal(SIGTERM);
    auto Result = Robot.Child.Finish();
    EXPECT_EQ(Result.ExitStatus, 0);
    const std::regex Stamped("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z (info|notice|warning|error): .+");
    // Each number is tied to its level's name, so a line such as "<4>error: ..." fails. Debug has
    // no place in either pattern, as the server runs here with a single -v.
    const std::regex Priority("<(6>info|5>notice|4>warning|3>error): .+");
    std::istringstream Lines(Result.Err);
    std::string Line;
    int Count = 0;
    // Every line on stderr has to match, so output that bypasses the log fails the test as well.
    while (std::getline(Lines, Line)) {
      ++Count;
      EXPECT_TRUE(std::regex_match(Line, Journal ? Priority : Stamped)) << Line;
    }
    // Without a minimum, an empty log would pass the loop above unchecked.
    EXPECT_GE(Count, 8) << Result.Err;
    // The leading line break, or the Z that ends the time stamp, pins the entry to its prefix:
    // nothing may stand between the two.
    const std::string Failed = Journal ? "\n<3>error: Plugin odd failed: sensor read failed\n"
                                       : "Z error: Plugin odd failed: sensor read failed\n";
    EXPECT_NE(Result.Err.find(Failed), std::string::npos) << Result.Err;
  };
  Check(false);
  Check(true);
}

TEST(LifecycleTest, AFullBoxDropsTheOldestAndSaysSo) {
  // The number dropped is what was sent less what the box holds: 10 - 3 = 7, and 10001 - 10000 = 1
  // with the default limit.
  const struct {
    const char* Setting;
    int Sent;
    std::string Logged;
  } Cases[] = {
      {"box_limit = 3\n", 10, " warning: Plugin quick: 7 messages dropped, its box was full (3 at most)\n"},
      {"", 10001, " warning: Plugin quick: 1 messages dropped, its box was full (10000 at most)\n"},  // the default
  };
  for (const auto& Case : Cases) {
    TestSupport::cScratchDirectory Scratch;
    std::string Config = Scratch.Write("small.toml", "[server]\ntcp_port = 0\nudp_port = 0\n" + std::string(Case.Setting) +
                                                     "plugins_dir = \"" + TestPluginDir + "\"\n[[plugin]]\n"
                                                     "id = \"quick\"\nfile = \"test-returns-at-once.so\"\n");
    TestSupport::cServer Robot(Server, {"-c", Config});
    ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
    cLineClient Client(Robot.Port);
    // The plugin must have ended first, so that nothing takes messages out of the box and the
    // count of dropped ones is exact.
    ASSERT_TRUE(WaitForState(Client, "quick", "ended 5", 3000));
    std::string Lines;
    for (int Index = 0; Index < Case.Sent; ++Index) Lines += "TO quick m\n";
    Client.Write(Lines);
    std::string Line;
    for (int Index = 0; Index < Case.Sent; ++Index) {
      // ASSERT rather than EXPECT, so that a first wrong reply ends the test instead of repeating
      // itself up to 10001 times. The reply is an error, yet each message still counts towards the
      // full box.
      ASSERT_TRUE(Client.ReadLine(&Line)) << Index;
      ASSERT_EQ(Line, "ERROR no running subscriber") << Index;
    }
    // The exact total is awaited, so the drops of the whole burst must be summed up in one line,
    // not logged one by one.
    EXPECT_TRUE(Robot.Child.WaitForErr(Case.Logged, 3000)) << Robot.Child.Result().Err;
    Robot.Child.Signal(SIGTERM);
    EXPECT_EQ(Robot.Child.Finish().ExitStatus, 0);
  }
}

// A plugin's own lines go through the server's log: a time (or the
// journal's priority), a level, the plugin's identifier, outside text
// escaped; info lines with -v, debug lines with -vv only.
TEST(LifecycleTest, APluginLogsThroughTheServersLog) {
  for (const bool Debug : {false, true}) {
    std::vector<std::string> Line = {"-t", "0", "-u", "0", "-d", TestPluginDir, "-p", "board", "-f", "test-logs.so"};
    if (Debug) Line.insert(Line.begin(), "-v");  // with the -v of cServer: -vv
    // The journal format has no time in it, which lets the lines be compared with fixed text
    // below.
    setenv("JOURNAL_STREAM", "8:12345", 1);
    TestSupport::cServer Robot(Server, Line);
    unsetenv("JOURNAL_STREAM");
    ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
    cLineClient Client(Robot.Port);
    // (A backslash in what the plugin logs is written once: the log
    // escapes its line, nothing before it.)
    Client.Write("TO board error motor stalled\nTO board warning odd\\nline\x1b[2J\x7f\nTO board info fine\nTO board debug detail\n"
                 "TO board warning C:\\\\robot\n");
    // Five replies and five deliveries, one pair for each line sent: the debug line is confirmed
    // even when the log leaves it out. Waiting for them all before SIGTERM ensures that the plugin
    // has handled every line.
    ReadAll(Client, {"OK", "OK", "OK", "OK", "OK", "MESSAGE board logged", "MESSAGE board logged", "MESSAGE board logged",
                     "MESSAGE board logged", "MESSAGE board logged"});
    Robot.Child.Signal(SIGTERM);
    const std::string Err = Robot.Child.Finish().Err;
    std::string Lines;
    std::istringstream In(Err);
    for (std::string Each; std::getline(In, Each);)
      if (Each.find("Plugin board: ") != std::string::npos) Lines += Each + "\n";
    // The escape byte and the delete byte come out as \x1b and \x7f, while the printable "[2J"
    // between them stays as it is. The line break asked for with \n is written as those two
    // characters, so the entry remains one line. The doubled backslash sent in the robot path
    // comes out single.
    EXPECT_EQ(Lines, std::string("<6>info: Plugin board: test version 3, interface 5, by Dravon tests\n"
                                 "<6>info: Plugin board: running\n"
                                 "<3>error: Plugin board: motor stalled\n"
                                 "<4>warning: Plugin board: odd\\nline\\x1b[2J\\x7f\n"
                                 "<6>info: Plugin board: fine\n") +
                         (Debug ? "<7>debug: Plugin board: detail\n" : "") + "<4>warning: Plugin board: C:\\robot\n")
        << Err;
  }
}
