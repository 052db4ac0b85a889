// The configuration file, routes, addressed sends and access control, through
// the real program and real sockets.
#include <gtest/gtest.h>
#include <regex>

#include "server/tests/server-process.h"

namespace {

// The paths come from build definitions. A file name is appended straight to TestPluginDir further
// down, so that definition has to end in a slash.
const std::string Server = DRAVON_SERVER_PATH;
const std::string PluginDir = DRAVON_PLUGIN_DIR;
const std::string TestPluginDir = DRAVON_TEST_PLUGIN_DIR;

using TestSupport::Ask;
using TestSupport::Exchange;

// A scratch directory for configuration files.
class WiringTest : public ::testing::Test {
 protected:
  // Returns the path of the written file, which the tests hand to -c and compare with the start of
  // error texts. Mode matters to the token test alone, where the server judges the permissions of
  // the file.
  std::string Write(const std::string& Name, const std::string& Text, mode_t Mode = 0644) {
    return Scratch.Write(Name, Text, Mode);
  }
  TestSupport::cScratchDirectory Scratch;
  // A reference into Scratch, so it has to stay declared after it: members are initialised in the
  // order of their declaration.
  const std::string& Directory = Scratch.Path;
};

// Fixes the program to the one under test, so that a test gives only its arguments. Tests check
// Port against 0 before they connect; a server that did not come up is then reported with its own
// error output.
class cServer : public TestSupport::cServer {
 public:
  explicit cServer(std::vector<std::string> Arguments) : TestSupport::cServer(Server, std::move(Arguments)) {}
};

// One plugin file loaded under three identifiers, so a message can be followed by the identifier
// that echoes it. Port 0 lets the system choose, which keeps tests that run side by side from
// colliding. The single route a -> b leaves c as the plugin that must hear nothing.
const char* ThreeEchoes = R"(
[server]
tcp_port = 0
udp_port = 0
listen = ["127.0.0.1"]

[[plugin]]
id = "a"
file = "example.so"

[[plugin]]
id = "b"
file = "example.so"

[[plugin]]
id = "c"
file = "example.so"

[[route]]
from = "a"
to = "b"
)";

}  // namespace

TEST_F(WiringTest, RoutesFromTheFileAndAtRunTime) {
  cServer Robot({"-c", Write("robot.toml", ThreeEchoes)});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  TestSupport::cLineClient Client(Robot.Port);
  ASSERT_TRUE(Client.IsConnected());

  // TO reaches a alone; a's echo goes to b by the route (and to the client,
  // which hears every plugin), never to c. Plugins work their boxes in
  // order, so c's answer to "end" comes after anything c had heard before.
  const std::multiset<std::string> First = {"OK", "OK", "MESSAGE a hello", "MESSAGE b hello", "MESSAGE c end"};
  // The lines are compared as a multiset because replies and echoes may interleave in more than
  // one order, while both OKs still have to be there. A stray "MESSAGE c hello" would arrive
  // before "MESSAGE c end" and so show up as a difference.
  EXPECT_EQ(Exchange(Client, "TO a hello\nTO c end\n", First), First);

  // Ask gives back only the first line of the answer. The OK that ends the listing has to be read
  // as well, or the next Ask would take it for its own reply.
  EXPECT_EQ(Ask(Client, "ROUTES"), "ROUTE a b");
  std::string Line;
  ASSERT_TRUE(Client.ReadLine(&Line));
  EXPECT_EQ(Line, "OK");

  // Moved at run time: a to c instead of b.
  EXPECT_EQ(Ask(Client, "UNROUTE a b"), "OK");
  EXPECT_EQ(Ask(Client, "ROUTE a c"), "OK");
  // The same proof with the parts of b and c exchanged: "end" now goes to b, so anything that
  // still leaked over the removed route would be heard before it.
  const std::multiset<std::string> Moved = {"OK", "OK", "MESSAGE a again", "MESSAGE c again", "MESSAGE b end"};
  EXPECT_EQ(Exchange(Client, "TO a again\nTO b end\n", Moved), Moved);

  // Each refusal depends on a -> c being the only route at this point. "ROUTE c a" would lead back
  // to a, "UNROUTE b c" names two plugins that exist but are not joined, and "ROUTE a", lacking
  // its second operand, counts as an unknown command.
  const struct {
    const char* Command;
    const char* Reply;
  } Refusals[] = {
      {"ROUTE a c", "ERROR route exists"},
      {"ROUTE a nobody", "ERROR no plugin nobody"},
      {"ROUTE a a", "ERROR a plugin cannot be routed to itself"},
      {"ROUTE c a", "ERROR route c -> a would close a loop"},
      {"UNROUTE b c", "ERROR no route"},
      {"UNROUTE x c", "ERROR no plugin x"},
      {"TO nobody hi", "ERROR no plugin nobody"},
      {"ROUTE a", "ERROR unknown command"},
  };
  for (const auto& Case : Refusals) EXPECT_EQ(Ask(Client, Case.Command), Case.Reply) << Case.Command;
  // None of the refused commands may have changed the table. The closing OK stays unread here,
  // which does no harm since the client asks nothing more.
  EXPECT_EQ(Ask(Client, "ROUTES"), "ROUTE a c");

  // The server has to catch SIGTERM and end in order: exit status 0 would not be reported for a
  // process that the signal had killed.
  Robot.Child.Signal(SIGTERM);
  EXPECT_EQ(Robot.Child.Finish().ExitStatus, 0);
}

TEST_F(WiringTest, ClientsThatHearNothingUntilTheySubscribe) {
  std::string Config = Write("quiet.toml", R"(
[server]
tcp_port = 0
udp_port = 0
clients = "none"
[[plugin]]
id = "echo"
file = "example.so"
)");
  cServer Robot({"-c", Config});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  TestSupport::cLineClient Client(Robot.Port), Witness(Robot.Port);
  // SEND goes to the plugins a client is subscribed to. With clients = "none" a new connection
  // starts with no subscription, so there is nobody to send to.
  EXPECT_EQ(Ask(Client, "SEND hi"), "ERROR no subscribers");
  // TO needs no subscription; its echo is not heard without one (the
  // witness, subscribed, hears it).
  EXPECT_EQ(Ask(Witness, "SUBSCRIBE echo"), "OK");
  // The witness's subscription was confirmed before this line is sent, so its echo cannot be
  // missed.
  EXPECT_EQ(Ask(Client, "TO echo one"), "OK");
  std::string Heard;
  ASSERT_TRUE(Witness.ReadLine(&Heard));
  EXPECT_EQ(Heard, "MESSAGE echo one");
  // This also proves the silence: the witness has already received the echo of "one", and had it
  // gone to this client too, the first line read here would be that message and not OK.
  EXPECT_EQ(Ask(Client, "SUBSCRIBE echo"), "OK");
  // The same command as before, now with a subscription: the echo arrives besides the OK.
  const std::multiset<std::string> Two = {"OK", "MESSAGE echo two"};
  EXPECT_EQ(Exchange(Client, "TO echo two\n", Two), Two);
  Robot.Child.Signal(SIGTERM);
  EXPECT_EQ(Robot.Child.Finish().ExitStatus, 0);
}

TEST_F(WiringTest, CommandLineWinsOverTheFileAndBothLoad) {
  // -t 0 overrides the file's port 1 (which root could bind).
  std::string Config = Write("both.toml", R"(
[server]
tcp_port = 1
udp_port = 0
[[plugin]]
id = "filed"
file = "example.so"
)");
  // The options name a port and a second plugin. The port replaces the file's value, whereas the
  // plugin is added to those of the file.
  cServer Robot({"-c", Config, "-t", "0", "-p", "given", "-f", "example.so"});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  EXPECT_NE(Robot.Port, 1);
  TestSupport::cLineClient Client(Robot.Port);
  // Plugins from the command line are listed ahead of those from the file, so "given" comes before
  // "filed" and the order of these two reads matters.
  EXPECT_EQ(Ask(Client, "PLUGINS"), "PLUGIN given example 1 5 running");
  std::string Line;
  ASSERT_TRUE(Client.ReadLine(&Line));
  EXPECT_EQ(Line, "PLUGIN filed example 1 5 running");
  Robot.Child.Signal(SIGTERM);
  EXPECT_EQ(Robot.Child.Finish().ExitStatus, 0);
}

TEST_F(WiringTest, BadFilesAreRefusedBeforeAnythingLoads) {
  const std::string Plugin = "[[plugin]]\nid = \"echo\"\nfile = \"example.so\"\n";
  // Errors carry line and column, both counted from 1. A bad value is reported where the value
  // starts: in tcp_port = "8684" the name and " = " take 11 columns, hence 2:12. An unknown key is
  // reported at the key, a missing one at the header of its table, and a bad list element at the
  // element itself, as in 2:17 for the second listen address. Control characters in an identifier
  // are printed as escapes, so a file cannot send raw terminal sequences through the error text.
  const struct {
    const char* Name;
    std::string Text;
    std::string Error;  // after "Error: <path>:"
  } Cases[] = {
      {"syntax", "[server\n", "1:8: Error while parsing table header: expected ']', saw '\\n'"},
      {"unknown-key", "[server]\nport = 1\n", "2:1: unknown key port in [server]"},
      {"unknown-table", "[servers]\n", "1:2: unknown key servers"},
      {"wrong-type", "[server]\ntcp_port = \"8684\"\n", "2:12: tcp_port must be a port number from 0 to 65535"},
      {"port-range", "[server]\nudp_port = 70000\n", "2:12: udp_port must be a port number from 0 to 65535"},
      {"clients", "[server]\nclients = \"some\"\n", "2:11: clients must be \"all\" or \"none\""},
      {"box-limit", "[server]\nbox_limit = 0\n", "2:13: box_limit must be a number of messages from 1 to 100000000"},
      {"restart", Plugin + "restart = \"sometimes\"\n", "4:11: restart must be \"no\", \"on-failure\" or \"always\""},
      {"not-an-array", "plugin = 3\n", "1:10: plugin must be written as [[plugin]] tables"},
      {"no-file", "[server]\n\n[[plugin]]\nid = \"cam\"\n", "3:1: plugin cam has no file"},
      {"no-id", "[[plugin]]\nfile = \"example.so\"\n", "1:1: plugin has no id"},
      {"plugin-key", "[[plugin]]\nid = \"x\"\nfile = \"example.so\"\narg = \"\"\n", "4:1: unknown key arg in [[plugin]]"},
      {"duplicate", Plugin + Plugin, "4:1: plugin identifier echo is used already"},
      {"space", "[[plugin]]\nid = \"my cam\"\nfile = \"example.so\"\n",
       "1:1: plugin identifier \"my cam\" holds a space or control character, which clients cannot address"},
      {"route", Plugin + "[[route]]\nfrom = \"echo\"\nto = \"board\"\n", "4:1: route echo -> board: no plugin board"},
      {"route-key", Plugin + "[[route]]\nfrom = \"echo\"\n", "4:1: route has no to"},
      {"route-unknown", Plugin + "[[route]]\nfrom = \"echo\"\nto = \"echo\"\nvia = \"x\"\n",
       "7:1: unknown key via in [[route]]"},
      {"web-port-word", "[server]\nweb_port = \"on\"\n", "2:12: web_port must be a port number from 0 to 65535 or \"off\""},
      {"web-origins", "[server]\nweb_origins = \"http://a\"\n", "2:15: web_origins must be a list of origins (\"http://host:port\")"},
      {"listen", "[server]\nlisten = [\"::\", \"999.1.1.1\"]\n", "2:17: listen address \"999.1.1.1\" is not an IP address"},
      {"record-path", "[record]\ncompression = \"none\"\n", "1:1: [record] has no path"},
      {"record-flush", "[record]\npath = \".\"\nflush_ms = 1\n", "3:12: flush_ms must be a number from 10 to 600000"},
      {"record-compression", "[record]\npath = \".\"\ncompression = \"gzip\"\n",
       "3:15: compression must be \"zstd\", \"lz4\" or \"none\""},
      {"record-nowhere", "[record]\npath = \"nowhere\"\n", "1:1: record path " + Directory + "/nowhere: No such file or directory"},
      {"record-queue", "[record]\npath = \".\"\nqueue = 0\n", "3:9: queue must be a number from 1 to 100000000"},
      {"replay-file", "[replay]\nrate = 2\n", "1:1: [replay] has no file (nor was -R given)"},
      {"replay-rate", "[replay]\nfile = \"x.mcap\"\nrate = 0\n", "3:8: rate must be a number from 0.01 to 1000000"},
      {"replay-rate-text", "[replay]\nrate = \"fast\"\n", "2:8: rate must be a number from 0.01 to 1000000"},
      {"replay-loop", "[replay]\nloop = 1\n", "2:8: loop must be true or false"},
      {"replay-key", "[replay]\nspeed = 2.0\n", "2:1: unknown key speed in [replay]"},
      {"nul-id", "[[plugin]]\nid = \"a\\u0000b\\u001b[2J\"\nfile = \"example.so\"\n",
       "1:1: plugin identifier \"a\\x00b\\x1b[2J\" holds a space or control character, which clients cannot address"},
  };
  for (const auto& Case : Cases) {
    // The case name becomes the file name, so each case has a path of its own and a failure can be
    // traced to it.
    std::string Path = Write(std::string(Case.Name) + ".toml", Case.Text);
    // With -v the server also reports what it loads and where it listens, so comparing the whole
    // error output below would reveal either step.
    auto Result = TestSupport::Run(Server, {"-v", "-c", Path});
    EXPECT_EQ(Result.ExitStatus, 1) << Case.Name;
    // The error alone: no plugin was loaded, no port bound.
    EXPECT_EQ(Result.Err, "Error: " + Path + ":" + Case.Error + "\n") << Case.Name;
  }
  // What is not a configuration file is refused before it is parsed, and a
  // file that never ends is not read without end.
  const std::string Big = Write("big.toml", std::string(1024 * 1024 + 1, '#'));
  // These errors have no line and column, since nothing was parsed. Big holds 1048577 bytes, one
  // more than the limit, and consists of a single TOML comment, so its size is the only thing
  // wrong with it.
  const struct {
    std::string Path, Error;
  } NotFiles[] = {
      {Directory + "/none.toml", "cannot be read: No such file or directory"},
      {Directory, "is a directory, not a configuration file"},
      {"/dev/null", "is not a regular file"},
      {"/dev/zero", "is not a regular file"},
      {Big, "is larger than 1048576 bytes"},
  };
  for (const auto& Case : NotFiles) {
    auto Result = TestSupport::Run(Server, {"-c", Case.Path});
    EXPECT_EQ(Result.ExitStatus, 1) << Case.Path;
    EXPECT_EQ(Result.Err, "Error: " + Case.Path + ": " + Case.Error + "\n");
  }
}

TEST_F(WiringTest, IdentifiersGivenTwiceOrUnaddressable) {
  // A tab counts as a control character and is shown as \t in the message. Without a file there is
  // no position to give, so the text follows "Error: " directly.
  const struct {
    std::vector<std::string> Line;
    std::string Error;
  } Cases[] = {
      {{"-p", "echo", "-f", "example.so", "-p", "echo", "-f", "example.so"},
       "Error: plugin identifier echo is given twice on the command line\n"},
      {{"-p", "a\tb", "-f", "example.so"},
       "Error: plugin identifier \"a\\tb\" holds a space or control character, which clients cannot address\n"},
  };
  for (const auto& Case : Cases) {
    auto Result = TestSupport::Run(Server, Case.Line);
    EXPECT_EQ(Result.ExitStatus, 1);
    EXPECT_EQ(Result.Err, Case.Error);
  }
  // The identifier is now given once in each place. The blame falls on the file's table at 1:1,
  // because the command line's plugins are taken first.
  std::string Config = Write("twice.toml", "[[plugin]]\nid = \"echo\"\nfile = \"example.so\"\n");
  auto Both = TestSupport::Run(Server, {"-c", Config, "-p", "echo", "-f", "example.so"});
  EXPECT_EQ(Both.ExitStatus, 1);
  EXPECT_EQ(Both.Err, "Error: " + Config + ":1:1: plugin identifier echo is used already\n");
}

TEST_F(WiringTest, ABusyPortStopsStartUpBeforeAnyPluginLoads) {
  // This server keeps its TCP and web ports for the whole loop. It has to stay alive until the
  // last case has run, which is why it is stopped only at the end.
  TestSupport::cChild Holder(Server, {"-v", "-t", "0", "-u", "0", "-w", "0"});
  ASSERT_TRUE(Holder.WaitForErr("Running"));
  // Taken after "Running", when the listening lines have been written. The copy needs a name of
  // its own because Match keeps iterators into the searched string.
  std::string HolderErr = Holder.Result().Err;
  for (const std::string Kind : {"TCP", "web"}) {
    std::smatch Match;
    ASSERT_TRUE(std::regex_search(HolderErr, Match, std::regex("Listening on " + Kind + " port ([0-9]+)")));
    const std::string Port = Match[1];
    // Only the port under test collides: for TCP, -t gets the held port and -w gets 0; for web it
    // is the other way round.
    auto Busy = TestSupport::Run(Server, {"-v", Kind == "TCP" ? "-t" : "-w", Port, Kind == "TCP" ? "-w" : "-t", "0",
                                          "-u", "0", "-p", "echo", "-f", "example.so"});
    EXPECT_EQ(Busy.ExitStatus, 1);
    // No "Loading plugin" line: the plugin was never touched.
    std::string Expected = " warning: no token_file: anyone who can reach the ports can drive the robot\n";
    // Before the web port, TCP and UDP are bound on ports of the system's choosing.
    Busy.Err = std::regex_replace(Busy.Err, std::regex("[^\n]*Listening on (TCP|UDP) port [0-9]+\n"), "");
    Expected += "Error: Cannot listen on " + Kind + " port " + Port + ": Address already in use\n";
    // The first 24 characters of the output are not compared, only counted. The length has to be
    // asserted before the next line, because substr throws when its start lies beyond the end of
    // the string.
    ASSERT_EQ(Busy.Err.size(), 24 + Expected.size()) << Busy.Err;
    EXPECT_EQ(Busy.Err.substr(24), Expected);
  }
  Holder.Signal(SIGTERM);
  Holder.Finish();
}

TEST_F(WiringTest, TokenAuthentication) {
  // 28 characters, above the minimum of 16, and with spaces in it, so AUTH has to take the rest of
  // the line as the token. The newline that ends the file is not part of it.
  const std::string Token = "correct horse battery staple";
  std::string Loose = Write("loose-token", Token + "\n", 0644);
  std::string Tight = Write("token", Token + "\n", 0600);
  auto Config = [&](const std::string& TokenFile) {
    return Write("robot.toml", "[server]\ntcp_port = 0\nudp_port = 0\ntoken_file = \"" + TokenFile +
                                   "\"\n[[plugin]]\nid = \"echo\"\nfile = \"example.so\"\n");
  };
  std::string LooseConfig = Config("loose-token");  // relative to the file's directory
  // The message names the full path of the token file although the configuration held only its
  // name, which shows what the relative path was resolved against.
  auto Refused = TestSupport::Run(Server, {"-c", LooseConfig});
  EXPECT_EQ(Refused.ExitStatus, 1);
  EXPECT_EQ(Refused.Err, "Error: " + LooseConfig + ":4:14: token file " + Loose +
                             " has mode 0644: make it 0600 or stricter (chmod 600 " + Loose + ")\n");
  // A token that could be guessed stops start-up too.
  std::string Short = Write("short-token", "s3cret\n", 0600);
  // This file has mode 0600 and so passes the permission check; only its length is left to refuse.
  // The count of 6 leaves out the newline.
  std::string ShortConfig = Config(Short);
  auto Guessable = TestSupport::Run(Server, {"-c", ShortConfig});
  EXPECT_EQ(Guessable.ExitStatus, 1);
  EXPECT_EQ(Guessable.Err, "Error: " + ShortConfig + ":4:14: the token in " + Short +
                               " has 6 characters: it needs at least 16 (a new one: head -c 18 /dev/urandom | base64 > " +
                               Short + ")\n");

  cServer Robot({"-c", Config(Tight)});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  {
    // Nothing works and nothing is heard before AUTH.
    TestSupport::cLineClient Client(Robot.Port);
    // Even BYE is refused, and the connection survives all six refusals: the same client
    // authenticates on it next.
    for (const char* Command : {"SEND hi", "TO echo hi", "PLUGINS", "ROUTES", "SUBSCRIBE echo", "BYE"})
      EXPECT_EQ(Ask(Client, Command), "ERROR not authenticated") << Command;
    EXPECT_EQ(Ask(Client, "AUTH " + Token), "OK");
    EXPECT_EQ(Ask(Client, "PLUGINS"), "PLUGIN echo example 1 5 running");
    std::string Line;
    ASSERT_TRUE(Client.ReadLine(&Line));
    const std::multiset<std::string> Echoed = {"OK", "MESSAGE echo hello"};
    // The configuration does not set clients, so once authenticated this client reaches and hears
    // the plugin without subscribing.
    EXPECT_EQ(Exchange(Client, "SEND hello\n", Echoed), Echoed);
  }
  {
    // A wrong token ends the connection.
    TestSupport::cLineClient Client(Robot.Port);
    // The start of the real token, so a comparison that stopped at the shorter length would
    // wrongly accept it.
    EXPECT_EQ(Ask(Client, "AUTH correct horse"), "ERROR bad token");
    std::string Line;
    // No further line may come, and Closed() then asks for the end of the connection itself, which
    // mere silence would not show.
    EXPECT_FALSE(Client.ReadLine(&Line));
    EXPECT_TRUE(Client.Closed());
  }
  {
    // UDP peers authenticate the same way.
    TestSupport::cLineClient Udp(Robot.Reported("UDP"), true);
    // (The padding: a peer not yet authenticated gets no more bytes than it sent.)
    EXPECT_EQ(Ask(Udp, "SEND hi" + std::string(20, '\n')), "ERROR not authenticated");
    // The refusal above is 23 characters long; "SEND hi" alone has 7 and would not have covered
    // it, with 20 newlines it has 27. From here on the server has to remember the peer between
    // datagrams, as SUBSCRIBE comes without the token.
    EXPECT_EQ(Ask(Udp, "AUTH " + Token), "OK");
    EXPECT_EQ(Ask(Udp, "SUBSCRIBE echo"), "OK");
  }
  Robot.Child.Signal(SIGTERM);
  auto Result = Robot.Child.Finish();
  EXPECT_EQ(Result.ExitStatus, 0);
  // The log tells that a wrong token was given but must not repeat it. "correct horse" also begins
  // the real token, so this one search covers both. The warning about a missing token_file must be
  // gone as well.
  EXPECT_NE(Result.Err.find(" gave a wrong token\n"), std::string::npos) << Result.Err;
  EXPECT_EQ(Result.Err.find("correct horse"), std::string::npos) << Result.Err;
  EXPECT_EQ(Result.Err.find("no token_file"), std::string::npos) << Result.Err;
}

// --check: the settings, every plugin file as a plugin and the routes, as at
// start-up and with start-up's texts, but no port is bound and no plugin runs
// (one that would refuse its arguments passes; the example's ports 8684 and
// 8686 may be held by a robot's own server).
TEST_F(WiringTest, CheckTestsAConfigurationWithoutRunningIt) {
  const std::string Example = std::string(DRAVON_SOURCE_DIR) + "examples/robot.toml";
  // Three lines again, from which the positions expected below can be counted.
  const std::string Echo = "[[plugin]]\nid = \"echo\"\nfile = \"example.so\"\n";
  const std::string ToSelf = Write("to-self.toml", Echo + "[[route]]\nfrom = \"echo\"\nto = \"echo\"\n");
  const std::string Twice =
      Write("twice.toml", Echo + "[[plugin]]\nid = \"b\"\nfile = \"example.so\"\n" +
                              "[[route]]\nfrom = \"echo\"\nto = \"b\"\n[[route]]\nfrom = \"echo\"\nto = \"b\"\n");
  const std::string Loop = Write("loop.toml", Echo + "[[plugin]]\nid = \"b\"\nfile = \"example.so\"\n" +
                                                   "[[plugin]]\nid = \"c\"\nfile = \"example.so\"\n" +
                                                   "[[route]]\nfrom = \"echo\"\nto = \"b\"\n" +
                                                   "[[route]]\nfrom = \"b\"\nto = \"c\"\n" +
                                                   "[[route]]\nfrom = \"c\"\nto = \"echo\"\n");
  // The same cycle through a plugin that does not relay is taken.
  const std::string Bridged = Write("bridged.toml", std::regex_replace(Echo, std::regex("\n$"), "\nrelays = false\n") +
                                                        "[[plugin]]\nid = \"b\"\nfile = \"example.so\"\n" +
                                                        "[[route]]\nfrom = \"echo\"\nto = \"b\"\n" +
                                                        "[[route]]\nfrom = \"b\"\nto = \"echo\"\n");
  // ... and through one whose file says it does not relay, unless the
  // configuration says it does.
  const std::string Quiet = "[[plugin]]\nid = \"quiet\"\nfile = \"" + TestPluginDir + "test-not-relaying.so\"\n";
  // A cycle of two routes, acceptable only as long as one of its plugins does not relay.
  const std::string BothWays = "[[route]]\nfrom = \"echo\"\nto = \"quiet\"\n[[route]]\nfrom = \"quiet\"\nto = \"echo\"\n";
  const std::string SaysSo = Write("says-so.toml", Echo + Quiet + BothWays);
  const std::string Overridden =
      Write("overridden.toml", Echo + std::regex_replace(Quiet, std::regex("\n$"), "\nrelays = true\n") + BothWays);
  const std::string Typo = Write("typo.toml", "[server]\ntcp_prot = 1\n");
  const std::string Refusing = Write("refusing.toml", "[[plugin]]\nid = \"picky\"\nfile = \"" + TestPluginDir +
                                                          "test-refuses-arguments.so\"\nargs = \"no\"\n");
  // Success is one line on the standard output with nothing on the error output, a failure the
  // reverse. The summary names the file, or "the command line" when there is no -c, and uses the
  // singular for a count of one only. Having no plugin at all is accepted. The last two cases show
  // that plugin files are really opened: a wrong interface version and a missing instance are both
  // found.
  const struct {
    std::vector<std::string> Line;
    int Status;
    std::string Out, Err;
  } Cases[] = {
      {{"--check", "-c", Example}, 0, Example + ": OK (2 plugins, 1 route checked)\n", ""},
      {{"--check", "-p", "echo", "-f", "example.so"}, 0, "the command line: OK (1 plugin, 0 routes checked)\n", ""},
      {{"--check"}, 0, "the command line: OK (0 plugins, 0 routes checked)\n", ""},
      {{"--check", "-c", Refusing}, 0, Refusing + ": OK (1 plugin, 0 routes checked)\n", ""},
      {{"--check", "-c", ToSelf}, 1, "", "Error: " + ToSelf + ":4:1: route echo -> echo: a plugin cannot be routed to itself\n"},
      {{"--check", "-c", Twice}, 1, "", "Error: " + Twice + ":10:1: route echo -> b: route exists\n"},
      {{"--check", "-c", Loop}, 1, "", "Error: " + Loop + ":16:1: route c -> echo would close a loop\n"},
      {{"--check", "-c", Bridged}, 0, Bridged + ": OK (2 plugins, 2 routes checked)\n", ""},
      {{"--check", "-c", SaysSo}, 0, SaysSo + ": OK (2 plugins, 2 routes checked)\n", ""},
      {{"--check", "-c", Overridden}, 1, "", "Error: " + Overridden + ":11:1: route quiet -> echo would close a loop\n"},
      {{"--check", "-c", Typo}, 1, "", "Error: " + Typo + ":2:1: unknown key tcp_prot in [server]\n"},
      {{"--check", "-d", TestPluginDir, "-p", "x", "-f", "test-other-interface.so"}, 1, "",
       "Error: Plugin x (" + TestPluginDir + "test-other-interface.so): interface version 6, this server needs 1 to 5\n"},
      {{"--check", "-d", TestPluginDir, "-p", "x", "-f", "test-null-instance.so"}, 1, "",
       "Error: Plugin x (" + TestPluginDir + "test-null-instance.so): cannot be loaded: CreatePlugin returned no instance\n"},
  };
  for (const auto& Case : Cases) {
    auto Result = TestSupport::Run(Server, Case.Line);
    // The last argument is the configuration or plugin file in nearly every case, which is enough
    // to tell a failing case by.
    EXPECT_EQ(Result.ExitStatus, Case.Status) << Case.Line.back();
    EXPECT_EQ(Result.Out, Case.Out) << Case.Line.back();
    EXPECT_EQ(Result.Err, Case.Err) << Case.Line.back();
  }
  // Start-up takes it from the file too, in a process of its own as well
  // (the plugin's word crosses the link).
  for (const std::string Isolate : {"false", "true"}) {
    // The isolate key is added to the quiet table alone. If the plugin's word were not known by
    // the time the routes are made, the second route would be refused as a loop.
    cServer Robot({"-c", Write("start-" + Isolate + ".toml", "[server]\ntcp_port = 0\nudp_port = 0\n" + Echo +
                                                              std::regex_replace(Quiet, std::regex("\n$"),
                                                                                 "\nisolate = " + Isolate + "\n") +
                                                              BothWays)});
    ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
    TestSupport::cLineClient Client(Robot.Port);
    // The OK ends the listing, and the ROUTE lines read before it are part of the returned set
    // too. Both directions have to be there.
    EXPECT_EQ(Exchange(Client, "ROUTES\n", {"OK"}),
              (std::multiset<std::string>{"ROUTE echo quiet", "ROUTE quiet echo", "OK"}))
        << Isolate;
  }
}
