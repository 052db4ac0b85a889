// The network service in-process: real sockets on loopback, the real example
// plugin behind the router.
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "server/net/auth-guard.h"
#include "server/net/network.h"
#include "server/tests/line-client.h"
#include "server/tests/ports.h"
#include "server/tests/service-fixture.h"

using namespace Dravon::Server;
using TestSupport::cLineClient;

namespace {


void SleepMs(int Ms) { std::this_thread::sleep_for(std::chrono::milliseconds(Ms)); }

class NetworkTest : public TestSupport::cServiceTest {
 protected:
  void Start(tNetworkSettings Settings = tNetworkSettings()) {
    Settings.TcpPort = Settings.UdpPort = 0;
    StartService(Settings);
  }
  // Reads lines until Count of them have arrived; sorted, since a reply and a
  // delivery may arrive in either order.
  std::multiset<std::string> Lines(cLineClient& Client, int Count) {
    std::multiset<std::string> Result;
    std::string Line;
    while (static_cast<int>(Result.size()) < Count && Client.ReadLine(&Line)) Result.insert(Line);
    return Result;
  }

};

using tLines = std::multiset<std::string>;

}  // namespace

TEST_F(NetworkTest, EchoRoundTripAndPluginList) {
  Start();
  cLineClient Client(Service->GetTcpPort());
  ASSERT_TRUE(Client.IsConnected());
  ASSERT_TRUE(ClientsBecome(1));
  Client.Write("SEND hello\n");
  EXPECT_EQ(Lines(Client, 2), (tLines{"OK", "MESSAGE echo hello"}));
  Client.Write("PLUGINS\r\n");
  EXPECT_EQ(Lines(Client, 2), (tLines{"PLUGIN echo example 1 5 running", "OK"}));
  Client.Write("NONSENSE\nSUBSCRIBE nobody\n");
  EXPECT_EQ(Lines(Client, 2), (tLines{"ERROR unknown command", "ERROR no plugin nobody"}));
  Client.Write("BYE\n");
  std::string Line;
  ASSERT_TRUE(Client.ReadLine(&Line));
  EXPECT_EQ(Line, "OK");
  EXPECT_FALSE(Client.ReadLine(&Line));
  EXPECT_TRUE(Client.Closed());
  EXPECT_TRUE(ClientsBecome(0));
}

TEST_F(NetworkTest, EscapingRoundTrip) {
  Start();
  cLineClient Client(Service->GetTcpPort());
  ASSERT_TRUE(ClientsBecome(1));
  Client.Write("SEND two\\nlines and a \\\\ backslash\\x\n");
  EXPECT_EQ(Lines(Client, 2), (tLines{"OK", "MESSAGE echo two\\nlines and a \\\\ backslash\\\\x"}));
}

TEST_F(NetworkTest, TwoClientsBothReceiveAndUnsubscribeStops) {
  Start();
  cLineClient First(Service->GetTcpPort()), Second(Service->GetTcpPort());
  ASSERT_TRUE(ClientsBecome(2));
  First.Write("SEND to all\n");
  EXPECT_EQ(Lines(First, 2), (tLines{"OK", "MESSAGE echo to all"}));
  EXPECT_EQ(Lines(Second, 1), (tLines{"MESSAGE echo to all"}));

  Second.Write("UNSUBSCRIBE echo\n");
  EXPECT_EQ(Lines(Second, 1), (tLines{"OK"}));
  First.Write("SEND only first\n");
  EXPECT_EQ(Lines(First, 2), (tLines{"OK", "MESSAGE echo only first"}));
  std::string Line;
  EXPECT_FALSE(Second.ReadLine(&Line, 200)) << Line;
  Second.Write("SEND unheard\nUNSUBSCRIBE echo\nSUBSCRIBE echo\n");
  EXPECT_EQ(Lines(Second, 3), (tLines{"ERROR no subscribers", "ERROR not subscribed", "OK"}));
}

TEST_F(NetworkTest, ALineSplitOverManyWrites) {
  Start();
  cLineClient Client(Service->GetTcpPort());
  ASSERT_TRUE(ClientsBecome(1));
  for (char Character : std::string("SEND in pieces\n")) {
    Client.Write(std::string(1, Character));
    SleepMs(1);
  }
  EXPECT_EQ(Lines(Client, 2), (tLines{"OK", "MESSAGE echo in pieces"}));
}

TEST_F(NetworkTest, DisconnectMidLineAndManyCyclesLeaveNothingBehind) {
  Start();
  {
    cLineClient Client(Service->GetTcpPort());
    ASSERT_TRUE(ClientsBecome(1));
    Client.Write("SEND half a li");
  }
  ASSERT_TRUE(ClientsBecome(0));
  for (int Cycle = 0; Cycle < 1000; ++Cycle) {
    cLineClient Client(Service->GetTcpPort());
    ASSERT_TRUE(Client.IsConnected());
    if (Cycle % 100 == 0) {
      Client.Write("SEND x\n");
      std::string Line;
      ASSERT_TRUE(Client.ReadLine(&Line));
    }
  }
  // Eventually no client is left and no client subscription: the plugin's
  // messages reach nobody. (Connections the kernel completed may still wait
  // to be accepted and closed for a moment.)
  bool Clean = false;
  for (int Waited = 0; !Clean && Waited < 10000; Waited += 20) {
    Clean = Service->GetClientCount() == 0 && !Host.Send(Dravon::Messages::tMessageData{"echo", "anyone?"});
    if (!Clean) SleepMs(20);
  }
  EXPECT_TRUE(Clean);
}

TEST_F(NetworkTest, LineLimit) {
  tNetworkSettings Settings;
  Settings.MaxLineLength = 1024;
  Start(Settings);
  cLineClient Client(Service->GetTcpPort());
  ASSERT_TRUE(ClientsBecome(1));
  Client.Write(std::string(900, 'x') + "\n");  // a long line within the limit
  std::string Line;
  ASSERT_TRUE(Client.ReadLine(&Line));
  EXPECT_EQ(Line, "ERROR unknown command");
  Client.Write("SEND " + std::string(2000, 'y'));
  ASSERT_TRUE(Client.ReadLine(&Line));
  EXPECT_EQ(Line, "ERROR line too long");
  EXPECT_FALSE(Client.ReadLine(&Line));
  EXPECT_TRUE(Client.Closed());
  EXPECT_TRUE(ClientsBecome(0));

  // A whole line over the limit, newline included, arriving at once.
  cLineClient Whole(Service->GetTcpPort());
  ASSERT_TRUE(ClientsBecome(1));
  Whole.Write("SEND " + std::string(2000, 'w') + "\nSEND after\n");
  ASSERT_TRUE(Whole.ReadLine(&Line));
  EXPECT_EQ(Line, "ERROR line too long");
  EXPECT_FALSE(Whole.ReadLine(&Line));
  EXPECT_TRUE(ClientsBecome(0));
}

TEST_F(NetworkTest, AClientThatStopsReadingIsDroppedWhileAnotherKeepsItsEchoes) {
  tNetworkSettings Settings;
  Settings.MaxPendingBytes = 64 * 1024;
  Start(Settings);
  cLineClient Reader(Service->GetTcpPort());
  cLineClient Sleeper(Service->GetTcpPort(), false, 4096);
  ASSERT_TRUE(ClientsBecome(2));
  // More than the kernel's socket buffers hold for the sleeper.
  const int Messages = 20000;
  const std::string Text(500, 'z');
  std::atomic<int> Echoes{0};
  std::thread Reading([&] {
    std::string Line;
    while (Echoes < Messages && Reader.ReadLine(&Line, 10000))
      if (Line.rfind("MESSAGE echo ", 0) == 0) ++Echoes;
  });
  for (int Index = 0; Index < Messages; ++Index) Reader.Write("SEND " + Text + "\n");
  Reading.join();
  EXPECT_EQ(Echoes, Messages);  // the reading client lost nothing
  EXPECT_TRUE(ClientsBecome(1));
  // The cut is abortive: what the kernel still held for the sleeper is
  // thrown away, and its connection ends with a reset, not after the stale
  // data has trickled out.
  char Chunk[65536];
  ssize_t Got;
  while ((Got = recv(Sleeper.GetFd(), Chunk, sizeof(Chunk), 0)) > 0) {
  }
  EXPECT_EQ(Got, -1);
  EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(NetworkTest, TooManyClients) {
  tNetworkSettings Settings;
  Settings.MaxClients = 2;
  Start(Settings);
  cLineClient First(Service->GetTcpPort()), Second(Service->GetTcpPort());
  ASSERT_TRUE(ClientsBecome(2));
  cLineClient Third(Service->GetTcpPort());
  std::string Line;
  ASSERT_TRUE(Third.ReadLine(&Line));
  EXPECT_EQ(Line, "ERROR too many clients");
  EXPECT_FALSE(Third.ReadLine(&Line));
  EXPECT_EQ(Service->GetClientCount(), 2u);
}

// Wrong tokens slow down their address: the next AUTH from it is checked
// later each time (the lines behind it wait too), an operator with the right
// token still gets in and clears the address, and the log says it once.
TEST_F(NetworkTest, WrongTokensSlowDownTheirAddress) {
  tNetworkSettings Settings;
  Settings.Token = "s3cret";
  Start(Settings);
  auto Timed = [this](const std::string& Lines, std::vector<std::string>* Replies) {
    cLineClient Client(Service->GetTcpPort());
    const auto Start = std::chrono::steady_clock::now();
    Client.Write(Lines);
    std::string Line;
    while (Client.ReadLine(&Line, 8000)) Replies->push_back(Line);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start).count();
  };
  std::vector<std::string> Replies;
  Timed("AUTH guess1\n", &Replies);                                   // checked at once
  EXPECT_GE(Timed("AUTH guess2\nPLUGINS\n", &Replies), 240);          // 250 ms
  EXPECT_GE(Timed("AUTH guess3\n", &Replies), 490);                   // 500 ms
  EXPECT_GE(Timed("AUTH s3cret\nPLUGINS\nBYE\n", &Replies), 990);    // 1 s, and in
  EXPECT_EQ(Replies, (std::vector<std::string>{"ERROR bad token", "ERROR bad token", "ERROR bad token", "OK",
                                               "PLUGIN echo example 1 5 running", "OK", "OK"}));
  const std::string Text = Log.str();
  size_t Said = 0;
  for (size_t At = Text.find(" gave a wrong token"); At != std::string::npos; At = Text.find(" gave a wrong token", At + 1))
    ++Said;
  EXPECT_EQ(Said, 1u) << Text;  // the others within 5 s are summed up later
}

// The delay doubles with each wrong token up to its cap; a right token or a
// quiet minute clears the address; addresses are counted apart.
TEST(AuthGuardTest, TheDelayDoublesAndIsClearedBySuccessOrQuiet) {
  using Dravon::Server::cAuthGuard;
  cAuthGuard Guard;
  const auto T = cAuthGuard::tClock::time_point() + std::chrono::hours(1);
  EXPECT_EQ(Guard.DelayMs("a", T), 0);
  std::vector<int> Delays;
  for (int Index = 0; Index < 7; ++Index) {
    Guard.Failed("a", T);
    Delays.push_back(Guard.DelayMs("a", T));
  }
  EXPECT_EQ(Delays, (std::vector<int>{250, 500, 1000, 2000, 4000, 4000, 4000}));
  EXPECT_EQ(Guard.DelayMs("b", T), 0);
  EXPECT_EQ(Guard.DelayMs("a", T + std::chrono::milliseconds(59999)), 4000);
  EXPECT_EQ(Guard.DelayMs("a", T + std::chrono::milliseconds(60000)), 0);
  Guard.Failed("a", T + std::chrono::minutes(2));
  EXPECT_EQ(Guard.DelayMs("a", T + std::chrono::minutes(2)), 250);  // counted afresh
  Guard.Succeeded("a");
  EXPECT_EQ(Guard.DelayMs("a", T + std::chrono::minutes(2)), 0);
  // Beyond the addresses it keeps, the one quiet longest is forgotten.
  for (size_t Index = 0; Index <= cAuthGuard::MostAddresses; ++Index)
    Guard.Failed("x" + std::to_string(Index), T + std::chrono::milliseconds(Index));
  EXPECT_EQ(Guard.DelayMs("x0", T + std::chrono::seconds(2)), 0);
  EXPECT_EQ(Guard.DelayMs("x1", T + std::chrono::seconds(2)), 250);
}

// With a token, connections that never authenticate cannot lock an operator
// out: they hold at most half of the slots (a newer one cuts the oldest, also
// when the table is full), and each is cut once its time to authenticate
// has passed.
TEST_F(NetworkTest, IdleUnauthenticatedClientsCannotLockTheOperatorOut) {
  tNetworkSettings Settings;
  Settings.MaxClients = 4;
  Settings.Token = "s3cret";
  Settings.AuthTimeoutMs = 1500;
  Start(Settings);
  // Each is admitted before the next comes: it has been answered.
  auto Connect = [this] {
    std::unique_ptr<cLineClient> Client(new cLineClient(Service->GetTcpPort()));
    EXPECT_EQ(TestSupport::Ask(*Client, "PLUGINS"), "ERROR not authenticated");
    return Client;
  };
  std::vector<std::unique_ptr<cLineClient>> Idle;
  for (int Index = 0; Index < 6; ++Index) Idle.push_back(Connect());
  std::string Line;
  for (int Index = 0; Index < 4; ++Index) EXPECT_FALSE(Idle[Index]->ReadLine(&Line)) << Index << ": " << Line;
  EXPECT_TRUE(ClientsBecome(2));
  // Operators get in, each making room.
  std::vector<std::unique_ptr<cLineClient>> Operators;
  for (int Index = 0; Index < 3; ++Index) {
    Operators.emplace_back(new cLineClient(Service->GetTcpPort()));
    EXPECT_EQ(TestSupport::Ask(*Operators.back(), "AUTH s3cret"), "OK") << Index;
  }
  // The first made room for itself; the others found one idle client only,
  // which is cut when its time is up, with a reason.
  EXPECT_FALSE(Idle[4]->ReadLine(&Line)) << Line;
  ASSERT_TRUE(Idle[5]->ReadLine(&Line, 5000));
  EXPECT_EQ(Line, "ERROR not authenticated");
  EXPECT_FALSE(Idle[5]->ReadLine(&Line)) << Line;
  EXPECT_TRUE(ClientsBecome(3));
  // The table full of three operators and one idle client: a new client
  // takes the idle one's slot, and is cut when its time is up.
  auto Fourth = Connect();
  EXPECT_TRUE(ClientsBecome(4));
  auto Fifth = Connect();
  EXPECT_FALSE(Fourth->ReadLine(&Line)) << Line;
  ASSERT_TRUE(Fifth->ReadLine(&Line, 5000));
  EXPECT_EQ(Line, "ERROR not authenticated");
  EXPECT_FALSE(Fifth->ReadLine(&Line));
  EXPECT_EQ(TestSupport::Ask(*Operators[0], "PLUGINS"), "PLUGIN echo example 1 5 running");
  EXPECT_TRUE(ClientsBecome(3));
  auto Count = [this](const std::string& What) {
    const std::string Text = Log.str();
    size_t Found = 0;
    for (size_t At = Text.find(What); At != std::string::npos; At = Text.find(What, At + 1)) ++Found;
    return Found;
  };
  EXPECT_EQ(Count(" cut: not authenticated, and a newer client needs its slot\n"), 6u) << Log.str();
  EXPECT_EQ(Count(" cut: not authenticated within 1500 ms\n"), 2u) << Log.str();
}

// Out of descriptors, an accept fails: the service says so, closes the
// connection waiting in the kernel through its spare descriptor (so that the
// queue does not fill with connections nobody answers) and tries again; once
// there is room, connections are served again.
TEST_F(NetworkTest, AnAcceptWithoutADescriptorIsSaidAndTriedAgain) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need descriptors of their own for their checks";
#endif
  Start();
  // A client on each network thread first, so that each has made what it
  // makes once (its reactor's descriptors), and both are gone again.
  for (int Index = 0; Index < 2; ++Index) {
    cLineClient Early(Service->GetTcpPort());
    EXPECT_EQ(TestSupport::Ask(Early, "PLUGINS"), "PLUGIN echo example 1 5 running");
  }
  ASSERT_TRUE(ClientsBecome(0));
  int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(Fd, 0);
  const int LowestFree = dup(0);
  ASSERT_GE(LowestFree, 0);
  close(LowestFree);
  rlimit Before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &Before), 0);
  rlimit Capped = Before;
  Capped.rlim_cur = static_cast<rlim_t>(LowestFree);  // no new descriptor in this process
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &Capped), 0);
  sockaddr_in Address = TestSupport::LoopbackAddress(Service->GetTcpPort());
  const bool Connected = connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0;
  const std::string Said =
      " warning: Cannot accept a connection: Too many open files; trying again (a waiting connection was closed to "
      "make way)\n";
  bool Logged = false;
  for (int Waited = 0; Waited < 3000 && !Logged; Waited += 10) {
    SleepMs(10);
    Logged = Log.str().find(Said) != std::string::npos;
  }
  setrlimit(RLIMIT_NOFILE, &Before);
  ASSERT_TRUE(Connected);
  EXPECT_TRUE(Logged) << Log.str();
  // Shed: closed without a word.
  char Buffer[256];
  pollfd Poll{Fd, POLLIN, 0};
  ASSERT_GT(poll(&Poll, 1, 3000), 0);
  EXPECT_LE(read(Fd, Buffer, sizeof(Buffer)), 0);
  close(Fd);
  cLineClient After(Service->GetTcpPort());
  EXPECT_EQ(TestSupport::Ask(After, "PLUGINS"), "PLUGIN echo example 1 5 running");
}

// HELP lists every command's usage, or one command's, also before AUTH; a
// TO with runs of spaces between its words reaches its plugin.
TEST_F(NetworkTest, HelpListsTheCommandsAndWordsMaySitApart) {
  tNetworkSettings Settings;
  Settings.Token = "s3cret";
  Start(Settings);
  cLineClient Client(Service->GetTcpPort());
  Client.Write("HELP\n");
  std::vector<std::string> Help;
  std::string Line;
  while (Client.ReadLine(&Line) && Line != "OK") Help.push_back(Line);
  EXPECT_EQ(Help, (std::vector<std::string>{
                      "HELP SEND <text>", "HELP TO <plugin-id> <text>", "HELP SUBSCRIBE <plugin-id>",
                      "HELP UNSUBSCRIBE <plugin-id>", "HELP ROUTE <from-plugin-id> <to-plugin-id>",
                      "HELP UNROUTE <from-plugin-id> <to-plugin-id>", "HELP ROUTES", "HELP PLUGINS", "HELP RESTART <plugin-id>", "HELP RECORD [START|STOP]",
                      "HELP REPLAY [PLAY|PAUSE|SEEK <seconds>|RATE <rate>]",
                      "HELP AUTH <token>", "HELP HELP [<command>]", "HELP BYE"}));
  Client.Write("HELP TO\nHELP to\nHELP NO\\nPE\n");
  EXPECT_EQ(Lines(Client, 4), (tLines{"HELP TO <plugin-id> <text>", "OK", "ERROR no command to",
                                      "ERROR no command NO\\\\nPE"}));
  EXPECT_EQ(TestSupport::Ask(Client, "AUTH s3cret"), "OK");
  Client.Write("TO  echo  two  spaces\n");
  EXPECT_EQ(Lines(Client, 2), (tLines{"OK", "MESSAGE echo  two  spaces"}));
}

// Threads of this process, as the kernel counts them; only those of the
// given name when there is one.
size_t ThreadCount(const std::string& Name = "") {
  size_t Count = 0;
  if (DIR* Tasks = opendir("/proc/self/task")) {
    while (dirent* Entry = readdir(Tasks)) {
      if (Entry->d_name[0] == '.') continue;
      std::ifstream Comm(std::string("/proc/self/task/") + Entry->d_name + "/comm");
      std::string Got;
      std::getline(Comm, Got);
      if (Name.empty() || Got == Name) ++Count;
    }
    closedir(Tasks);
  }
  return Count;
}

// Clients have no threads of their own: sixteen of them, each hearing its
// echoes, leave the thread count where it was with none, and the service
// has the network threads it was given.
TEST_F(NetworkTest, ClientsAddNoThreads) {
  tNetworkSettings Settings;
  Settings.Threads = 3;
  Start(Settings);
  EXPECT_EQ(ThreadCount("dravon-network"), 3u);
  const size_t Before = ThreadCount();
  std::vector<std::unique_ptr<cLineClient>> Clients;
  for (int Index = 0; Index < 16; ++Index) Clients.emplace_back(new cLineClient(Service->GetTcpPort()));
  ASSERT_TRUE(ClientsBecome(16));
  for (auto& Client : Clients) Client->Write("SEND ping\n");
  // Every client hears every echo: each SEND reaches the plugin once.
  for (auto& Client : Clients) {
    tLines Got = Lines(*Client, 17);
    EXPECT_EQ(Got.count("OK"), 1u);
    EXPECT_EQ(Got.count("MESSAGE echo ping"), 16u);
  }
  EXPECT_EQ(ThreadCount(), Before);
}

TEST_F(NetworkTest, UdpRoundTripByeAndTimeOut) {
  tNetworkSettings Settings;
  Settings.UdpIdleTimeoutMs = 200;
  Start(Settings);
  cLineClient Peer(Service->GetUdpPort(), true);
  ASSERT_TRUE(TestSupport::Greet(Peer));
  Peer.Write("SEND over udp\n");
  EXPECT_EQ(Lines(Peer, 2), (tLines{"OK", "MESSAGE echo over udp"}));
  EXPECT_EQ(Service->GetClientCount(), 1u);
  Peer.Write("BYE");
  EXPECT_EQ(Lines(Peer, 1), (tLines{"OK"}));
  EXPECT_TRUE(ClientsBecome(0));

  ASSERT_TRUE(TestSupport::Greet(Peer));  // a new client again
  Peer.Write("PLUGINS");
  EXPECT_EQ(Lines(Peer, 2), (tLines{"PLUGIN echo example 1 5 running", "OK"}));
  EXPECT_EQ(Service->GetClientCount(), 1u);
  SleepMs(100);
  Peer.Write("SEND keeps it alive");
  EXPECT_EQ(Lines(Peer, 2), (tLines{"OK", "MESSAGE echo keeps it alive"}));
  SleepMs(120);
  EXPECT_EQ(Service->GetClientCount(), 1u);
  EXPECT_TRUE(ClientsBecome(0, 2000));  // silent: dropped
}

TEST_F(NetworkTest, StopDisconnectsEveryone) {
  Start();
  cLineClient Client(Service->GetTcpPort());
  cLineClient Peer(Service->GetUdpPort(), true);
  Peer.Write("PLUGINS");
  ASSERT_TRUE(ClientsBecome(2));
  Service->Stop();
  std::string Line;
  EXPECT_FALSE(Client.ReadLine(&Line, 2000));
  EXPECT_TRUE(Client.Closed());
  EXPECT_FALSE(Host.Send(Dravon::Messages::tMessageData{"echo", "anyone?"}));
}

TEST_F(NetworkTest, NothingAfterByeRunsAndNoEmptyDeliveryLeaks) {
  Start();
  cLineClient Witness(Service->GetTcpPort());
  ASSERT_TRUE(ClientsBecome(1));
  // BYE with commands behind it in the same write: only its OK comes back,
  // and the echo never hears "after-bye" (the witness would).
  cLineClient Client(Service->GetTcpPort());
  ASSERT_TRUE(ClientsBecome(2));
  Client.Write("BYE\nSEND after-bye\nPLUGINS\n");
  std::string Line;
  ASSERT_TRUE(Client.ReadLine(&Line));
  EXPECT_EQ(Line, "OK");
  EXPECT_FALSE(Client.ReadLine(&Line));
  EXPECT_TRUE(Client.Closed());
  Witness.Write("SEND sentinel\n");
  EXPECT_EQ(Lines(Witness, 2), (tLines{"OK", "MESSAGE echo sentinel"}));

  // BYE while deliveries flow: nothing but replies and whole deliveries, and
  // never an empty "MESSAGE  " line.
  for (int Session = 0; Session < 60; ++Session) {
    cLineClient Busy(Service->GetTcpPort());
    std::string Burst;
    for (int Index = 0; Index < 50; ++Index) Burst += "SEND x\n";
    Busy.Write(Burst + "BYE\n");
    while (Busy.ReadLine(&Line, 2000)) ASSERT_TRUE(Line == "OK" || Line == "MESSAGE echo x") << Line;
  }
}

TEST_F(NetworkTest, AHalfClosedClientGetsItsAnswers) {
  Start();
  cLineClient Client(Service->GetTcpPort());
  ASSERT_TRUE(ClientsBecome(1));
  // The last line comes without its newline, then the end of input.
  Client.Write("SEND hello\nSEND last");
  shutdown(Client.GetFd(), SHUT_WR);
  EXPECT_EQ(Lines(Client, 4), (tLines{"OK", "OK", "MESSAGE echo hello", "MESSAGE echo last"}));
  std::string Line;
  EXPECT_FALSE(Client.ReadLine(&Line, 5000));
  EXPECT_TRUE(Client.Closed());
  EXPECT_TRUE(ClientsBecome(0));
}

TEST_F(NetworkTest, TheLineLimitCountsTheLineWithoutItsEnding) {
  tNetworkSettings Settings;
  Settings.MaxLineLength = 16;
  Start(Settings);
  const std::string Sixteen = "SEND 12345678901";  // 16 bytes
  for (const std::string Ending : {"\n", "\r\n"}) {
    cLineClient Client(Service->GetTcpPort());
    Client.Write(Sixteen + Ending);
    EXPECT_EQ(Lines(Client, 2), (tLines{"OK", "MESSAGE echo 12345678901"})) << Ending;
    // The same line with its ending arriving apart: the unfinished line of
    // 16 (or 17, "\r" included) bytes is not refused.
    Client.Write(Sixteen + Ending.substr(0, Ending.size() - 1));
    SleepMs(50);
    Client.Write("\n");
    EXPECT_EQ(Lines(Client, 2), (tLines{"OK", "MESSAGE echo 12345678901"})) << Ending;
    Client.Write(Sixteen + "2" + Ending);  // 17 bytes
    std::string Line;
    ASSERT_TRUE(Client.ReadLine(&Line));
    EXPECT_EQ(Line, "ERROR line too long");
  }
  // The same limit for a UDP datagram, whose last line needs no ending.
  cLineClient Peer(Service->GetUdpPort(), true);
  ASSERT_TRUE(TestSupport::Greet(Peer));
  Peer.Write(Sixteen);
  EXPECT_EQ(Lines(Peer, 2), (tLines{"OK", "MESSAGE echo 12345678901"}));
  Peer.Write(Sixteen + "2");
  std::string Line;
  ASSERT_TRUE(Peer.ReadLine(&Line));
  EXPECT_EQ(Line, "ERROR line too long");
  // A carriage return inside a text survives the round trip.
  cLineClient Client(Service->GetTcpPort());
  Client.Write("SEND a\\rb\\\\\n");
  EXPECT_EQ(Lines(Client, 2), (tLines{"OK", "MESSAGE echo a\\rb\\\\"}));
}

TEST_F(NetworkTest, AUdpDatagramOfSeveralLinesCannotForgeReplies) {
  Start();
  cLineClient Peer(Service->GetUdpPort(), true);
  Peer.Write("SUBSCRIBE x\\nMESSAGE\nMESSAGE echo forged\nBYE\nSEND after-bye");
  EXPECT_EQ(Lines(Peer, 3), (tLines{"ERROR no plugin x\\\\nMESSAGE", "ERROR unknown command", "OK"}));
  std::string Line;
  EXPECT_FALSE(Peer.ReadLine(&Line, 300));
}

// A forged source address must not make the server an amplifier: to a peer
// not yet proven, the replies to a datagram come back in one datagram no
// larger than it (the lines that do not fit are withheld and counted), and
// it hears no plugin until its next datagram shows that it heard the reply.
TEST_F(NetworkTest, AUdpPeerNotYetProvenGetsNoMoreThanItSent) {
  Start();
  cLineClient Witness(Service->GetTcpPort());
  ASSERT_TRUE(ClientsBecome(1));
  cLineClient Peer(Service->GetUdpPort(), true);
  std::string Many;
  for (int Index = 0; Index < 9000; ++Index) Many += "PLUGINS\n";  // 72,000 bytes of commands
  Peer.Write(Many.substr(0, 63000));
  std::string Reply;
  size_t Datagrams = 0, Bytes = 0;
  char Buffer[65536];
  for (pollfd Poll{Peer.GetFd(), POLLIN, 0}; poll(&Poll, 1, 500) > 0;) {
    ssize_t Got = recv(Peer.GetFd(), Buffer, sizeof(Buffer), 0);
    if (Got <= 0) break;
    ++Datagrams;
    Bytes += static_cast<size_t>(Got);
    Reply.assign(Buffer, static_cast<size_t>(Got));
  }
  // 7875 commands, each answered with 35 bytes: 1800 answers fit in 63,000.
  EXPECT_EQ(Datagrams, 1u);
  EXPECT_EQ(Bytes, 1800u * 35);
  EXPECT_EQ(Reply.substr(0, 35), "PLUGIN echo example 1 5 running\nOK\n");
  EXPECT_EQ(Service->GetUdpLinesWithheld(), (7875u - 1800u) * 2);
  // The log says it once for the peer, and why.
  const std::string Said = ": a reply withheld: a peer not yet proven gets back no more than the size of its datagram "
                           "(63000 bytes), as its address may be forged; pad the first datagram, send a second, or AUTH\n";
  const std::string Text = Log.str();
  const size_t First = Text.find(Said);
  EXPECT_NE(First, std::string::npos) << Text;
  EXPECT_EQ(Text.find(Said, First + 1), std::string::npos) << Text;
  // Not subscribed yet: what the echo says does not reach it.
  Witness.Write("SEND hello\n");
  EXPECT_EQ(Lines(Witness, 2), (tLines{"OK", "MESSAGE echo hello"}));
  EXPECT_FALSE(Peer.ReadLine(&Reply, 300)) << Reply;
  // Its next datagram proves it: from then on it is a client like any other.
  Peer.Write("SEND proven");
  EXPECT_EQ(Lines(Peer, 2), (tLines{"OK", "MESSAGE echo proven"}));
  Witness.Write("SEND again\n");
  EXPECT_EQ(Lines(Peer, 1), (tLines{"MESSAGE echo again"}));
}

TEST_F(NetworkTest, UdpPeersHaveATableOfTheirOwnAndLargeDeliveriesAreReplaced) {
  tNetworkSettings Settings;
  Settings.MaxClients = 1;
  Settings.MaxUdpPeers = 3;
  Start(Settings);
  std::vector<std::unique_ptr<cLineClient>> Peers;
  for (int Index = 0; Index < 4; ++Index) {
    Peers.emplace_back(new cLineClient(Service->GetUdpPort(), true));
    ASSERT_TRUE(TestSupport::Greet(*Peers.back()));
    Peers.back()->Write("PLUGINS");
    EXPECT_EQ(Lines(*Peers.back(), 2), (tLines{"PLUGIN echo example 1 5 running", "OK"}));
  }
  // An echo too large for one datagram comes back as a line saying so.
  cLineClient& Peer = *Peers.back();
  Peer.Write("SEND " + std::string(65502, 'u'));
  EXPECT_EQ(Lines(Peer, 2), (tLines{"OK", "ERROR too large for UDP"}));

  // The fourth peer made the first, heard least recently, go; TCP still has
  // its place.
  EXPECT_TRUE(ClientsBecome(3));
  cLineClient Tcp(Service->GetTcpPort());
  EXPECT_TRUE(ClientsBecome(4));
  Tcp.Write("SEND tcp\n");
  EXPECT_EQ(Lines(Tcp, 2), (tLines{"OK", "MESSAGE echo tcp"}));
}

TEST_F(NetworkTest, OutputThatTheSocketTakesInPartsArrivesExactlyOnce) {
  tNetworkSettings Settings;
  Settings.MaxLineLength = 1 << 20;
  Settings.MaxPendingBytes = 64 << 20;
  Start(Settings);
  // More than the kernel's buffers hold, to a reader that starts late: the
  // socket takes the deliveries in parts, the rest waits in the server.
  cLineClient Slow(Service->GetTcpPort(), false, 4096);
  ASSERT_TRUE(ClientsBecome(1));
  std::string Text;
  for (int Index = 0; Index < 100000; ++Index) Text += std::to_string(Index % 10) + "abcdefghi";  // 1 MB
  tLines Expected;
  for (int Index = 0; Index < 8; ++Index) {
    Slow.Write("SEND " + std::to_string(Index) + Text + "\n");
    Expected.insert("OK");
    Expected.insert("MESSAGE echo " + std::to_string(Index) + Text);
  }
  SleepMs(300);
  EXPECT_TRUE(Lines(Slow, 16) == Expected);  // (not printed: 16 MB)
}
