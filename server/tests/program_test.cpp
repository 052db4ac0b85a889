// The program as a user runs it.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <memory>
#include <sstream>
#include <thread>

#include "server/tests/child-process.h"
#include "server/tests/line-client.h"
#include "server/tests/server-process.h"

namespace {
// The build supplies this path as a string literal. Apart from the long-path test, which starts a
// copy of this program, the tests here pass it to their child processes.
const std::string Server = DRAVON_SERVER_PATH;
}

// Checks the layout as well as the words: the colons of the option lines must share one column, so
// a new option needs its padding worked out and the count below raised.
TEST(ProgramTest, HelpScreen) {
  auto Result = TestSupport::Run(Server, {"-h"});
  EXPECT_EQ(Result.ExitStatus, 0);
  // Position 0 is demanded, so the screen opens with an empty line and nothing may be printed
  // before it.
  EXPECT_EQ(Result.Out.find("\n  dravon-server-0.05.01"), 0u);
  std::istringstream Lines(Result.Out);
  std::string Line;
  int OptionLines = 0;
  while (std::getline(Lines, Line)) {
    // Four spaces and a dash mark an option that has a short form. Options with only a long form
    // are indented by eight, so their fifth character is a space and they are skipped.
    if (Line.rfind("    -", 0) != 0) continue;
    ++OptionLines;
    // For "-c, --config" the sum is 4 spaces, 12 characters of option, 32 of padding and 6 of
    // "<path>", which makes 54. A longer argument name takes its width out of the padding.
    EXPECT_EQ(Line.find(" : "), 54u) << Line;
  }
  EXPECT_EQ(OptionLines, 14);  // --check and --paused have no short form
  // One search over five joined lines also fixes their order and that nothing stands between them.
  // The empty line at the end makes --paused the last of its group.
  EXPECT_NE(Result.Out.find("\n    -c, --config" + std::string(32, ' ') + "<path> : Read settings from file\n" +
                            std::string(8, ' ') + "--check" + std::string(39, ' ') +  " : Check settings and plugins only\n" +
                            "    -r, --record" + std::string(27, ' ') + "<directory> : Record messages into directory\n" +
                            "    -R, --replay" + std::string(32, ' ') + "<file> : Replay a recording\n" +
                            std::string(8, ' ') + "--paused" + std::string(38, ' ') + " : Start the replay paused\n\n"),
            std::string::npos);
  EXPECT_NE(Result.Out.find("    -a, --arguments" + std::string(22, ' ') + "<\"arguments\"> : Arguments for plugin\n"),
            std::string::npos);
}

TEST(ProgramTest, VersionText) {
  auto Result = TestSupport::Run(Server, {"--version"});
  EXPECT_EQ(Result.ExitStatus, 0);
  EXPECT_EQ(Result.Out, "dravon-server-0.05.01\n");
  // The same three numbers as the project's (and so the packages') version.
  unsigned int Program = 0, Interface = 0, Protocol = 0;
  // %u drops leading zeros, so a project version written as 0.5.1 yields 0, 5 and 1, which the
  // format below pads back to "0.05.01". The result of 3 guards against a version with fewer
  // parts.
  ASSERT_EQ(std::sscanf(DRAVON_PROJECT_VERSION, "%u.%u.%u", &Program, &Interface, &Protocol), 3);
  char Screen[32];
  std::snprintf(Screen, sizeof Screen, "dravon-server-%u.%02u.%02u\n", Program, Interface, Protocol);
  EXPECT_EQ(Result.Out, Screen);
}

// The error stream is compared whole, so these mistakes must give their one line and nothing else.
// The last two cases are halves of a pair: a plugin name with no file, and a file with no name
// before it.
TEST(ProgramTest, CommandLineErrors) {
  const struct {
    std::vector<std::string> Line;
    const char* Err;
  } Cases[] = {
      {{"-t", "80x"}, "Error: Wrong TCP port number option!\n"},
      {{"-u", "x"}, "Error: Wrong UDP port number option!\n"},
      {{"-p", "cam"}, "Error: Required arguments for previous are not specifed\n"},
      {{"-f", "cam.so", "-a", "x"}, "Error: Required arguments for previous are not specifed\n"},
  };
  for (const auto& Case : Cases) {
    auto Result = TestSupport::Run(Server, Case.Line);
    EXPECT_EQ(Result.ExitStatus, 1) << Case.Err;
    EXPECT_EQ(Result.Err, Case.Err);
  }
}

// Covers an unknown option and an option whose value is missing at the end of the line. Only the
// mention of --help is required, so the rest of the wording is free to change.
TEST(ProgramTest, UnparsableLineGivesHintAndStatusOne) {
  for (std::vector<std::string> Line : {std::vector<std::string>{"-x"}, std::vector<std::string>{"-v", "-t"}}) {
    auto Result = TestSupport::Run(Server, Line);
    EXPECT_EQ(Result.ExitStatus, 1);
    EXPECT_NE(Result.Err.find("--help"), std::string::npos) << Result.Err;
    EXPECT_EQ(Result.Out, "");
  }
}

namespace {
// File names are appended to both directories without a separator, so each definition must end in
// a slash.
const std::string PluginDir = DRAVON_PLUGIN_DIR;
const std::string TestPluginDir = DRAVON_TEST_PLUGIN_DIR;
}  // namespace

TEST(ProgramTest, ListsThePluginsDirectory) {
  auto Result = TestSupport::Run(Server, {"-l"});
  EXPECT_EQ(Result.ExitStatus, 0);
  EXPECT_NE(Result.Out.find("  example  version 1  interface 5  author Dravon developers  file example.so\n"),
            std::string::npos)
      << Result.Out;
  auto Other = TestSupport::Run(Server, {"-l", "-d", TestPluginDir});
  EXPECT_EQ(Other.ExitStatus, 0);
  EXPECT_NE(Other.Out.find("file test-returns-at-once.so"), std::string::npos) << Other.Out;
  // A library that is no plugin is left out of the list quietly: the exit status above is still 0.
  EXPECT_EQ(Other.Out.find("test-no-entry-points.so"), std::string::npos);
}

TEST(ProgramTest, RunsTheExamplePluginAndStopsOnSignals) {
  for (int Signal : {SIGTERM, SIGINT}) {
    TestSupport::cChild Child(Server, {"-v", "-t", "0", "-u", "0", "-w", "0", "-p", "echo", "-f", "example.so"});
    // The signal must not be sent before this line appears. During start-up the server takes
    // another path, with a warning of its own, which SignalsStopTheServerInOrder covers.
    ASSERT_TRUE(Child.WaitForErr("Running")) << Child.Result().Err;
    auto Start = std::chrono::steady_clock::now();
    Child.Signal(Signal);
    auto Result = Child.Finish();
    auto Elapsed = std::chrono::steady_clock::now() - Start;
    EXPECT_EQ(Result.ExitStatus, 0) << Result.Err;
    EXPECT_LT(Elapsed, std::chrono::seconds(2));
    // The command line gave only the bare file name, so the full path shows that it was looked up
    // in the default plugins directory.
    EXPECT_NE(Result.Err.find("Loading plugin echo from " + PluginDir + "example.so"), std::string::npos) << Result.Err;
    EXPECT_NE(Result.Err.find("Stopped"), std::string::npos) << Result.Err;
    // Nothing else on the error stream: in particular no leak report.
    EXPECT_EQ(Result.Err.find("LeakSanitizer"), std::string::npos) << Result.Err;
  }
}

// Each case must end start-up with status 1 and name its cause. The stamp case expects whichever
// pointer size this build does not have (4 bytes on a 64-bit build), and the last case fails on
// its second plugin, after echo has been given a valid one.
TEST(ProgramTest, LoadFailuresStopStartUp) {
  const struct {
    std::vector<std::string> Line;
    // A piece of the error stream to search for, not the whole of it: some cases give the full
    // line, others only its telling part.
    std::string Error;
  } Cases[] = {
      {{"-p", "cam", "-f", "missing.so"},
       "Error: Plugin cam (" + PluginDir + "missing.so): cannot be loaded: " + PluginDir +
           "missing.so: cannot open shared object file: No such file or directory\n"},
      {{"-d", TestPluginDir, "-p", "x", "-f", "test-no-entry-points.so"}, "Error: Plugin x ("},
      {{"-d", TestPluginDir, "-p", "x", "-f", "test-null-instance.so"},
       "cannot be loaded: CreatePlugin returned no instance\n"},
      {{"-d", TestPluginDir, "-p", "x", "-f", "test-wrong-stamp.so"},
       "Error: Plugin x (" + TestPluginDir + "test-wrong-stamp.so): cannot be loaded: built against another Dravon: " +
           (sizeof(void*) == 8 ? "pointer size 4 bytes (this server: 8 bytes)" : "pointer size 8 bytes (this server: 4 bytes)") +
           ", C++11 string ABI 0 (this server: 1); rebuild it against this Dravon\n"},
      {{"-d", TestPluginDir, "-p", "x", "-f", "test-other-interface.so"}, "interface version 6, this server needs 1 to 5\n"},
      {{"-p", "echo", "-f", "example.so", "-p", "z", "-f", TestPluginDir + "test-refuses-arguments.so", "-a", "no"},
       "refused its arguments \"no\" (result 3)\n"},
  };
  for (const auto& Case : Cases) {
    // Ports of the system's choosing: the ports are bound before the
    // plugins are loaded, and a robot's own server may hold the default ones.
    std::vector<std::string> Line = {"-t", "0", "-u", "0", "-w", "0"};
    Line.insert(Line.end(), Case.Line.begin(), Case.Line.end());
    auto Result = TestSupport::Run(Server, Line);
    EXPECT_EQ(Result.ExitStatus, 1) << Result.Err;
    EXPECT_NE(Result.Err.find(Case.Error), std::string::npos) << Result.Err;
  }
}

TEST(ProgramTest, APluginWithoutBuildStampRunsWithAWarning) {
  TestSupport::cServer Robot(Server, {"-t", "0", "-u", "0", "-d", TestPluginDir, "-p", "old", "-f", "test-no-stamp.so"});
  // Port 0 means the server never reported one, and its error stream then tells why.
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  Robot.Child.Signal(SIGTERM);
  auto Result = Robot.Child.Finish();
  EXPECT_EQ(Result.ExitStatus, 0);
  // One warning line, stamped with the time.
  const std::regex Warning("\n[-0-9T:.]{23}Z warning: Plugin old \\(" + TestPluginDir +
                           "test-no-stamp\\.so\\): no build stamp; built against another Dravon it would crash the "
                           "server\n");
  // The 23 characters before the Z are date and time to the millisecond, as in
  // 2001-02-03T04:05:06.789: 10 for the date, 1 for the T and 12 for the time. The newline in
  // front ties the stamp to the start of a line.
  auto Found = std::sregex_iterator(Result.Err.begin(), Result.Err.end(), Warning);
  EXPECT_EQ(std::distance(Found, std::sregex_iterator()), 1) << Result.Err;
}

TEST(ProgramTest, AnEarlyReturnDoesNotStopTheServer) {
  TestSupport::cChild Child(
      Server, {"-v", "-t", "0", "-u", "0", "-w", "0", "-d", TestPluginDir, "-p", "quick", "-f", "test-returns-at-once.so"});
  ASSERT_TRUE(Child.WaitForErr("Running"));
  // This wait is meant to run out. It gives the server a moment to react to the plugin's return,
  // so a longer wait makes the check stricter but the test slower.
  EXPECT_FALSE(Child.WaitForErr("Stopping", 200));
  Child.Signal(SIGTERM);
  EXPECT_EQ(Child.Finish().ExitStatus, 0);
}

TEST(ProgramTest, APluginThatDoesNotStopIsNamedAndGivesStatusOne) {
  TestSupport::cChild Child(Server,
                            {"-v", "-t", "0", "-u", "0", "-w", "0", "-d", TestPluginDir, "-p", "busy", "-f", "test-spinner.so"});
  ASSERT_TRUE(Child.WaitForErr("Running"));
  Child.Signal(SIGTERM);
  // The limit must stay well above the 5 seconds the server itself grants a plugin, or the test
  // would give up before the server does.
  auto Result = Child.Finish(15000);
  EXPECT_EQ(Result.ExitStatus, 1);
  EXPECT_NE(Result.Err.find("Error: plugin busy did not stop within 5 seconds"), std::string::npos) << Result.Err;
}

TEST(ProgramTest, ASecondSignalExitsAtOnce) {
  TestSupport::cChild Child(Server,
                            {"-v", "-t", "0", "-u", "0", "-w", "0", "-d", TestPluginDir, "-p", "busy", "-f", "test-spinner.so"});
  ASSERT_TRUE(Child.WaitForErr("Running"));
  Child.Signal(SIGTERM);
  // The second signal has to arrive while the server is already waiting for the plugin, so the
  // test holds back until that wait is logged.
  ASSERT_TRUE(Child.WaitForErr("Stopping plugin busy"));
  auto Start = std::chrono::steady_clock::now();
  Child.Signal(SIGINT);
  auto Result = Child.Finish();
  // Two seconds lies below the 5 second grace period of the test above, so passing means that the
  // second signal cut the wait short and not that the period ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(2));
  EXPECT_EQ(Result.ExitStatus, 1);
}

TEST(ProgramTest, PortErrors) {
  // Both numbers would turn into usable ports if cut to 16 bits: 70000 into 4464, and 65536 into
  // 0, which asks for any free port. The range must therefore be checked before the number is
  // narrowed.
  auto Wrong = TestSupport::Run(Server, {"-t", "70000"});
  EXPECT_EQ(Wrong.ExitStatus, 1);
  EXPECT_EQ(Wrong.Err, "Error: Wrong TCP port number option!\n");
  // A valid TCP port comes first, so that the error can only be about the UDP one.
  auto WrongUdp = TestSupport::Run(Server, {"-t", "0", "-u", "65536"});
  EXPECT_EQ(WrongUdp.ExitStatus, 1);
  EXPECT_EQ(WrongUdp.Err, "Error: Wrong UDP port number option!\n");

  // A port another socket holds.
  int Holder = socket(AF_INET6, SOCK_STREAM, 0);
  // The zeroed port lets the system choose a free one, which getsockname reads back below. No
  // fixed number has to be free on the machine.
  sockaddr_in6 Address{};
  Address.sin6_family = AF_INET6;
  Address.sin6_addr = in6addr_any;
  ASSERT_EQ(bind(Holder, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)), 0);
  ASSERT_EQ(listen(Holder, 1), 0);
  socklen_t Length = sizeof(Address);
  getsockname(Holder, reinterpret_cast<sockaddr*>(&Address), &Length);
  std::string Port = std::to_string(ntohs(Address.sin6_port));
  auto Busy = TestSupport::Run(Server, {"-t", Port, "-u", "0", "-p", "echo", "-f", "example.so"});
  // The holder is closed only after Run has returned, since the port must stay taken for as long
  // as the server tries to bind it.
  close(Holder);
  EXPECT_EQ(Busy.ExitStatus, 1);
  // The search ends at the colon because the text after it is the reason, which is left open here.
  EXPECT_NE(Busy.Err.find("Error: Cannot listen on TCP port " + Port + ": "), std::string::npos) << Busy.Err;
}

namespace {
// A datagram socket standing in for the service manager's notify socket.
class cNotifySocket {
 public:
  cNotifySocket() {
    // The process id keeps test programs that run side by side from sharing a path.
    Path = "/tmp/dravon-notify-" + std::to_string(getpid());
    // Binding a Unix socket to a path that exists fails, so a file left by an earlier run with the
    // same process id has to go first.
    unlink(Path.c_str());
    Fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un Address{};
    Address.sun_family = AF_UNIX;
    // copy adds no terminator. The zeroed structure and the byte held back by the "- 1" supply it,
    // even for a path that had to be cut.
    Path.copy(Address.sun_path, sizeof(Address.sun_path) - 1);
    // A constructor has no result to return, so the outcome is kept for the test to assert on
    // before it relies on the socket.
    Bound = bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0;
  }
  ~cNotifySocket() {
    close(Fd);
    // Closing the descriptor does not remove the socket's file, so it is unlinked separately.
    unlink(Path.c_str());
  }
  // The next datagram, or "" after TimeoutMs.
  std::string Receive(int TimeoutMs) {
    pollfd Poll{Fd, POLLIN, 0};
    // Covers both a timeout (0) and a failed poll (-1), so a caller cannot tell them apart.
    if (poll(&Poll, 1, TimeoutMs) <= 0) return "";
    char Buffer[256];
    // One recv takes exactly one datagram, so two messages sent in quick succession are never
    // joined. One longer than the buffer would lose its end.
    ssize_t Length = recv(Fd, Buffer, sizeof(Buffer), 0);
    return Length > 0 ? std::string(Buffer, static_cast<size_t>(Length)) : "";
  }
  std::string Path;
  bool Bound = false;

 private:
  int Fd = -1;
};
}  // namespace

TEST(ProgramTest, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  // Declared before the child, so it is destroyed after it and the socket exists for the child's
  // whole life.
  cNotifySocket Manager;
  ASSERT_TRUE(Manager.Bound);
  // The child inherits the environment when it is started, so the variable is set just before and
  // removed just after. Servers started later by this test program then do not report to this
  // socket.
  setenv("NOTIFY_SOCKET", Manager.Path.c_str(), 1);
  TestSupport::cChild Child(Server, {"-v", "-t", "0", "-u", "0", "-w", "0", "-p", "echo", "-f", "example.so"});
  unsetenv("NOTIFY_SOCKET");
  // READY=1 is the first word, and by then the port takes connections and
  // the plugin answers.
  ASSERT_EQ(Manager.Receive(5000), "READY=1");
  ASSERT_TRUE(Child.WaitForErr("Listening on TCP port ")) << Child.Result().Err;
  const std::string& Err = Child.Result().Err;
  // 22 is the length of the searched text, its closing space included. stoi then reads digits up
  // to the first other character, so "Listening on TCP port 40123" gives 40123.
  size_t At = Err.find("Listening on TCP port ") + 22;
  unsigned short Port = static_cast<unsigned short>(std::stoi(Err.substr(At)));
  TestSupport::cLineClient Client(Port);
  ASSERT_TRUE(Client.IsConnected());
  ASSERT_TRUE(Client.Write("SEND ping\n"));
  std::string First, Second;
  ASSERT_TRUE(Client.ReadLine(&First));
  ASSERT_TRUE(Client.ReadLine(&Second));
  // The reply to SEND and the plugin's message may arrive in either order, so both are accepted.
  EXPECT_TRUE((First == "OK" && Second == "MESSAGE echo ping") || (First == "MESSAGE echo ping" && Second == "OK"))
      << First << " / " << Second;
  // Silence is expected here: no second message may follow READY=1 until the server is told to
  // stop.
  EXPECT_EQ(Manager.Receive(100), "");

  Child.Signal(SIGTERM);
  EXPECT_EQ(Manager.Receive(5000), "STOPPING=1");
  EXPECT_EQ(Child.Finish().ExitStatus, 0);
}

TEST(ProgramTest, ALongInstallPathStillFindsThePlugins) {
  TestSupport::cScratchDirectory Scratch;
  std::string Directory = Scratch.Path;
  // Three parts of 201 bytes, slashes included, add 603. Each name stays below the usual limit of
  // 255 bytes for a single name, so only the length of the whole path is put to the test.
  for (char Letter : {'a', 'b', 'c'}) Directory += "/" + std::string(200, Letter);  // over 600 bytes
  // The program is copied, not linked, so that its own location is the long path. The steps are
  // joined with &&, so status 0 means that all of them worked.
  ASSERT_EQ(std::system(("mkdir -p '" + Directory + "/plugins/lib' && cp '" + Server + "' '" + Directory +
                         "/' && cp '" + PluginDir + "example.so' '" + Directory + "/plugins/lib/'")
                            .c_str()),
            0);
  auto Result = TestSupport::Run(Directory + "/dravon-server", {"-l"});
  EXPECT_EQ(Result.ExitStatus, 0) << Result.Err;
  // Comparing the whole output shows that the long directory is neither cut nor replaced by the
  // built-in one.
  EXPECT_EQ(Result.Out, "Plugins in " + Directory + "/plugins/lib/:\n"
                        "  example  version 1  interface 5  author Dravon developers  file example.so\n");
}

TEST(ProgramTest, SignalsStopTheServerInOrder) {
  // SIGHUP (a closed terminal) is a stop signal like SIGTERM.
  {
    TestSupport::cServer Robot(Server, {"-t", "0", "-u", "0", "-p", "echo", "-f", "example.so"});
    ASSERT_NE(Robot.Port, 0);
    Robot.Child.Signal(SIGHUP);
    auto Result = Robot.Child.Finish();
    EXPECT_EQ(Result.ExitStatus, 0);
    EXPECT_NE(Result.Err.find(" info: Stopped\n"), std::string::npos) << Result.Err;
  }
  // A stop signal while a plugin loads stops start-up: no port is served.
  {
    // The same slow library is loaded under two names. The signal arrives during the first load,
    // so the second name must never show up in the log.
    TestSupport::cChild Child(Server, {"-v", "-t", "0", "-u", "0", "-w", "0", "-d", TestPluginDir, "-p", "slow", "-f",
                                       "test-slow-arguments.so", "-p", "zlater", "-f", "test-slow-arguments.so"});
    ASSERT_TRUE(Child.WaitForErr("Loading plugin slow"));
    Child.Signal(SIGINT);
    auto Result = Child.Finish();
    // A stop asked for during start-up counts as a normal end, unlike the load failures above,
    // which give status 1.
    EXPECT_EQ(Result.ExitStatus, 0) << Result.Err;
    EXPECT_NE(Result.Err.find(" warning: Stop signal during start-up: stopping\n"), std::string::npos) << Result.Err;
    EXPECT_EQ(Result.Err.find("Loading plugin zlater"), std::string::npos) << Result.Err;
    EXPECT_EQ(Result.Err.find("Running"), std::string::npos) << Result.Err;
  }
}

TEST(ProgramTest, AClosedLogPipeDoesNotKillTheServer) {
  TestSupport::cServer Robot(Server, {"-t", "0", "-u", "0", "-p", "echo", "-f", "example.so"});
  ASSERT_NE(Robot.Port, 0);
  Robot.Child.CloseErr();  // as "2>&1 | head" that has ended
  {
    TestSupport::cLineClient Client(Robot.Port);  // logged: a write into the closed pipe
    EXPECT_EQ(TestSupport::Ask(Client, "PLUGINS"), "PLUGIN echo example 1 5 running");
  }
  // A second connection, made after the server has had cause to log the first, shows that it still
  // accepts clients and not merely that one survived.
  TestSupport::cLineClient Again(Robot.Port);
  EXPECT_EQ(TestSupport::Ask(Again, "PLUGINS"), "PLUGIN echo example 1 5 running");
  Robot.Child.Signal(SIGTERM);
  auto Result = Robot.Child.Finish();
  // A write to a pipe without a reader raises SIGPIPE, which ends a process by default. Signal
  // would then be that number and not 0.
  EXPECT_EQ(Result.Signal, 0);
  EXPECT_EQ(Result.ExitStatus, 0);
}

// A flood of idle connections to the web port (none sends a byte), under a
// descriptor limit of the server's own: below the limit, idle connections
// hold at most 128 descriptors and the operator is served all along; at the
// limit, accepts fail, waiting connections are shed, and the server
// outlives it and serves again once the flood is over.
TEST(ProgramTest, AFloodOfIdleWebConnectionsIsOutlived) {
  // The flood is 300 connections. With 400 descriptors the server's cap of 128 is reached first;
  // with 64 the descriptors run out before that cap, so the two runs take different paths.
  for (const int Limit : {400, 64}) {
    SCOPED_TRACE(Limit);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers need descriptors of their own for their checks.
    if (Limit == 64) continue;
#endif
    const std::string NoFile = "--nofile=" + std::to_string(Limit) + ":" + std::to_string(Limit);
    // prlimit sets the limit and then runs the server in its place. Soft and hard limit are equal,
    // so the server cannot simply raise its own.
    TestSupport::cServer Robot({"/usr/bin/prlimit", NoFile, "--"}, Server,
                               {"-t", "0", "-u", "0", "-p", "echo", "-f", "example.so"});
    ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
    const unsigned short Web = Robot.Reported("web");
    ASSERT_NE(Web, 0);
    // The clients are kept here because each one holds its connection open for as long as it
    // lives.
    std::vector<std::unique_ptr<TestSupport::cLineClient>> Flood;
    for (int Index = 0; Index < 300; ++Index) Flood.emplace_back(new TestSupport::cLineClient(Web));
    // Until the server has taken what it can of the flood.
    EXPECT_TRUE(Robot.Child.WaitForErr(Limit == 400 ? "warning: Web connection cut: 128 connections are in their HTTP "
                                                      "exchange"
                                                    : "warning: Cannot accept a connection: Too many open files",
                                       10000));
    // A client on every network thread, while the flood holds.
    for (int Index = 0; Index < 8; ++Index) {
      TestSupport::cLineClient Operator(Robot.Port);
      Operator.Write("PLUGINS\n");
      std::string Line;
      const bool Answered = Operator.ReadLine(&Line, 2000);
      // At 64 an answer is welcome but not required, because accepting may fail while the flood
      // lasts. The attempt still puts load on the server, which has to survive it.
      if (Limit == 400) {
        EXPECT_EQ(Answered ? Line : "(nothing)", "PLUGIN echo example 1 5 running") << Index;
      }
    }
    // Destroys the clients and so ends the flood. The checks below depend on this having happened.
    Flood.clear();
    // Served again: the line protocol and the web (once the shed
    // connections are gone).
    std::string Line;
    bool Served = false;
    // Recovery takes a moment, so up to 50 tries are made on fresh connections. If each fails at
    // once the pauses alone give about 5 seconds; if each waits out its read, it is nearer 55.
    for (int Try = 0; Try < 50 && !Served; ++Try) {
      TestSupport::cLineClient Operator(Robot.Port);
      Operator.Write("PLUGINS\n");
      Served = Operator.ReadLine(&Line, 1000) && Line == "PLUGIN echo example 1 5 running";
      if (!Served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(Served) << Robot.Child.Result().Err;
    TestSupport::cLineClient Page(Web);
    Page.Write("GET /api/routes HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(Page.ReadLine(&Line, 3000));
    // The line comes back without its newline but with the carriage return that HTTP puts before
    // it.
    EXPECT_EQ(Line, "HTTP/1.1 200 OK\r");
    Robot.Child.Signal(SIGTERM);
    const auto Result = Robot.Child.Finish();
    EXPECT_EQ(Result.ExitStatus, 0) << Result.Err;
  }
}
