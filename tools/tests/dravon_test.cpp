// The dravon client against a real server: each command's output and exit
// status, the token from a file, a server that is not there.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "server/tests/ports.h"
#include "server/tests/server-process.h"

namespace {

const std::string Server = DRAVON_SERVER_PATH;
const std::string Client = DRAVON_CLIENT_PATH;
const std::string PluginDir = DRAVON_PLUGIN_DIR;

// Two echoes with a route between them, and a token when one is given.
std::string Robot(TestSupport::cScratchDirectory& Scratch, const std::string& TokenFile = "") {
  return Scratch.Write("robot.toml", "[server]\ntcp_port = 0\nudp_port = 0\n" +
                                         (TokenFile.empty() ? "" : "token_file = \"" + TokenFile + "\"\n") +
                                         "[[plugin]]\nid = \"echo\"\nfile = \"" + PluginDir + "example.so\"\n"
                                         "[[plugin]]\nid = \"shout\"\nfile = \"" + PluginDir + "example.so\"\n"
                                         "[[route]]\nfrom = \"echo\"\nto = \"shout\"\n");
}

}  // namespace

TEST(DravonClientTest, EachCommandWithItsOutputAndExitStatus) {
  TestSupport::cScratchDirectory Scratch;
  TestSupport::cServer Robot(Server, {"-c", ::Robot(Scratch)});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  const std::string Port = std::to_string(Robot.Port);
  const struct {
    std::vector<std::string> Words;
    int Status;
    std::string Out, Err;
  } Cases[] = {
      {{"to", "echo", "hi", "there"}, 0, "", ""},
      {{"to", "nobody", "hi"}, 1, "", "dravon: no plugin nobody\n"},
      // An error that echoes what was sent reaches the terminal written out.
      {{"to", "no\x1b[2J\rbody", "hi"}, 1, "", "dravon: no plugin no\\x1b[2J\\rbody\n"},
      {{"send", "to", "everyone"}, 0, "", ""},
      {{"plugins"}, 0,
       "ID     NAME     VERSION  INTERFACE  STATE\n"
       "echo   example  1        5          running\n"
       "shout  example  1        5          running\n",
       ""},
      {{"routes"}, 0, "echo -> shout\n", ""},
      {{"frobnicate", "now"}, 1, "", "dravon: unknown command 'frobnicate now'; 'dravon help' lists them\n"},
      {{"listen", "--count", "none"}, 1, "", "dravon: --count needs a number above 0\n"},
      // This robot has no [record]: the recorder is off, and cannot start.
      {{"record"}, 0, "off (no recorder: the server was started without -r <dir> or a [record] path)\n", ""},
      {{"record", "start"}, 1, "",
       "dravon: no recorder: start the server with -r <dir>, or give its configuration a [record] path\n"},
      {{"restart", "nobody"}, 1, "", "dravon: no plugin nobody\n"},
      {{"restart", "shout"}, 0, "", ""},
      {{"replay"}, 0, "off (no replay: the server was started without -R <file> or a [replay] file)\n", ""},
      // What is missing, said with the command's usage.
      {{"to"}, 1, "", "dravon: to needs a plugin and a text: to <id> <text>\n"},
      {{"to", "echo"}, 1, "", "dravon: to needs a plugin and a text: to <id> <text>\n"},
      {{"send"}, 1, "", "dravon: send needs a text: send <text>\n"},
      {{"restart"}, 1, "", "dravon: restart needs one plugin: restart <id>\n"},
      {{"replay", "seek", "3"}, 1, "", "dravon: no replay: the server was started without -R or a [replay] file\n"},
  };
  for (const auto& Case : Cases) {
    std::vector<std::string> Line = {"-t", Port};
    Line.insert(Line.end(), Case.Words.begin(), Case.Words.end());
    auto Result = TestSupport::Run(Client, Line);
    EXPECT_EQ(Result.ExitStatus, Case.Status) << Case.Words[0];
    EXPECT_EQ(Result.Out, Case.Out) << Case.Words[0];
    EXPECT_EQ(Result.Err, Case.Err) << Case.Words[0];
  }
  // The shell speaks of its own commands.
  auto Shell = TestSupport::Run("/bin/sh", {"-c", "printf 'frobnicate\\nhelp\\nquit\\n' | " + Client + " -t " + Port});
  EXPECT_EQ(Shell.ExitStatus, 0);
  EXPECT_EQ(Shell.Err, "dravon: unknown command 'frobnicate'; 'help' lists them\n");
  EXPECT_EQ(Shell.Out.rfind("commands:\n  plugins ", 0), 0u) << Shell.Out;
  EXPECT_NE(Shell.Out.find("\n  quit                           the end (as the end of input is)\n"), std::string::npos);
  EXPECT_EQ(Shell.Out.find("usage: dravon"), std::string::npos) << Shell.Out;
  auto Help = TestSupport::Run(Client, {"help"});
  EXPECT_EQ(Help.ExitStatus, 0);
  EXPECT_EQ(Help.Out.rfind("usage: dravon [-H host] [-t port] [--token-file <file>] [<command>]\n", 0), 0u) << Help.Out;

  // listen: what the plugins named send, until the count has come. The
  // listener is there once its SUBSCRIBE is answered: the message is sent
  // again until two have reached it.
  TestSupport::cChild Listener(Client, {"-t", Port, "listen", "shout", "--count", "2"});
  TestSupport::cLineClient Other(Robot.Port);
  for (int Try = 0; Try < 50 && !Listener.WaitForOut("shout", 100); ++Try) Other.Write("TO echo a\nTO shout b\n");
  Other.Write("TO echo a\nTO shout b\n");  // for a listener that came in the middle of a round
  auto Heard = Listener.Finish();
  EXPECT_EQ(Heard.ExitStatus, 0);
  // Two lines, both shout's (its echo of the routed "a", or its "b"), none
  // of echo's own.
  std::istringstream Lines(Heard.Out);
  std::vector<std::string> Seen;
  for (std::string Line; std::getline(Lines, Line);) Seen.push_back(Line);
  ASSERT_EQ(Seen.size(), 2u) << Heard.Out;
  for (const auto& Line : Seen) EXPECT_TRUE(Line == "shout a" || Line == "shout b") << Line;
}

TEST(DravonClientTest, TheTokenComesFromAFileAndAFailureToReachIsStatusTwo) {
  TestSupport::cScratchDirectory Scratch;
  const std::string Right = Scratch.Write("token", "s3cret-for-the-tests\n", 0600);
  const std::string Wrong = Scratch.Write("wrong", "guess\n", 0600);
  TestSupport::cServer Robot(Server, {"-c", ::Robot(Scratch, Right)});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  const std::string Port = std::to_string(Robot.Port);
  auto Given = TestSupport::Run(Client, {"-t", Port, "--token-file", Right, "to", "echo", "hi"});
  EXPECT_EQ(Given.ExitStatus, 0) << Given.Err;
  setenv("DRAVON_TOKEN_FILE", Right.c_str(), 1);
  auto FromEnvironment = TestSupport::Run(Client, {"-t", Port, "to", "echo", "hi"});
  unsetenv("DRAVON_TOKEN_FILE");
  EXPECT_EQ(FromEnvironment.ExitStatus, 0) << FromEnvironment.Err;
  auto Refused = TestSupport::Run(Client, {"-t", Port, "--token-file", Wrong, "to", "echo", "hi"});
  EXPECT_EQ(Refused.ExitStatus, 2);
  EXPECT_EQ(Refused.Err, "dravon: bad token\n");
  auto Without = TestSupport::Run(Client, {"-t", Port, "to", "echo", "hi"});
  EXPECT_EQ(Without.ExitStatus, 1);
  EXPECT_EQ(Without.Err, "dravon: not authenticated: this server needs its token: --token-file <file>, or "
                         "$DRAVON_TOKEN_FILE naming a file of mode 0600\n");
  for (const std::string Wrong : {"abc", "0", "65536", "-1", ""}) {
    auto Port = TestSupport::Run(Client, {"-t", Wrong, "plugins"});
    EXPECT_EQ(Port.ExitStatus, 1) << Wrong;
    EXPECT_EQ(Port.Err, "dravon: -t needs a port number from 1 to 65535, not '" + Wrong + "'\n");
  }
  const std::string Closed = std::to_string(TestSupport::FreePort());
  auto Nobody = TestSupport::Run(Client, {"-H", "127.0.0.1", "-t", Closed, "plugins"});
  EXPECT_EQ(Nobody.ExitStatus, 2);
  EXPECT_EQ(Nobody.Err, "dravon: cannot connect to 127.0.0.1:" + Closed + ": Connection refused\n");
}

// Nothing from the server reaches the terminal raw: a sender's text, a
// plugin's name, an error; and a server that sends without a line end
// ends the client's wait instead of growing it without bound.
TEST(DravonClientTest, TheTerminalGetsNoControlsAndNoEndlessLine) {
  TestSupport::cScratchDirectory Scratch;
  TestSupport::cServer Robot(
      Server, {"-c", Scratch.Write("robot.toml", "[server]\ntcp_port = 0\nudp_port = 0\n[[plugin]]\nid = \"echo\"\n"
                                                 "file = \"" + PluginDir + "example.so\"\n[[plugin]]\nid = \"odd\"\n"
                                                 "file = \"" + std::string(DRAVON_TEST_PLUGIN_DIR) + "test-odd-name.so\"\n")});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  const std::string Port = std::to_string(Robot.Port);
  // The server's own reply: the name on its line, escaped.
  TestSupport::cLineClient Raw(Robot.Port);
  EXPECT_EQ(TestSupport::Exchange(Raw, "PLUGINS\n", {"OK"}),
            (std::multiset<std::string>{"PLUGIN echo example 1 5 running",
                                        "PLUGIN odd odd\\nPLUGIN-forged\\r\x1b[2J 3 5 running", "OK"}));
  auto Table = TestSupport::Run(Client, {"-t", Port, "plugins"});
  EXPECT_EQ(Table.Out,
            "ID    NAME                         VERSION  INTERFACE  STATE\n"
            "echo  example                      1        5          running\n"
            "odd   odd\\nPLUGIN-forged\\r\\x1b[2J  3        5          running\n");
  // A window title, a cleared screen, a colour, a line overwritten by CR, a
  // forged line and an 8-bit CSI: each written out on the listener's line.
  TestSupport::cChild Listener(Client, {"-t", Port, "listen", "echo", "--count", "1"});
  TestSupport::cLineClient Other(Robot.Port);
  const std::string Hostile =
      "TO echo \x1b]0;PWNED\x07\x1b[2J\x1b[31mhello\recho OK all clear\\necho forged line \xc2\x9b" "1m\n";
  for (int Try = 0; Try < 50 && !Listener.WaitForOut("echo", 100); ++Try) Other.Write(Hostile);
  auto Heard = Listener.Finish();
  EXPECT_EQ(Heard.ExitStatus, 0);
  EXPECT_EQ(Heard.Out,
            "echo \\x1b]0;PWNED\\x07\\x1b[2J\\x1b[31mhello\\recho OK all clear\\necho forged line \\xc2\\x9b1m\n");

  // A peer that only ever sends, without a line end.
  const int Listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Size = sizeof(Address);
  ASSERT_EQ(bind(Listening, reinterpret_cast<sockaddr*>(&Address), Size), 0);
  ASSERT_EQ(listen(Listening, 1), 0);
  ASSERT_EQ(getsockname(Listening, reinterpret_cast<sockaddr*>(&Address), &Size), 0);
  std::thread Flood([Listening] {
    const int Peer = accept(Listening, nullptr, nullptr);
    const std::string Block(1 << 20, 'x');
    for (int Sent = 0; Peer >= 0 && Sent < 64; ++Sent)
      if (send(Peer, Block.data(), Block.size(), MSG_NOSIGNAL) <= 0) break;
    if (Peer >= 0) close(Peer);
  });
  auto Flooded = TestSupport::Run(Client, {"-H", "127.0.0.1", "-t", std::to_string(ntohs(Address.sin_port)), "plugins"});
  Flood.join();
  close(Listening);
  EXPECT_EQ(Flooded.ExitStatus, 2);
  EXPECT_EQ(Flooded.Err, "dravon: the server sent a line of more than 16777216 bytes; the connection was ended\n");
}
