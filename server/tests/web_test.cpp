// The web side of the network service in-process: HTTP requests written by
// hand on real sockets (so that a malformed one can be sent), WebSockets with
// websocketpp's own client, the real example plugin behind the router.
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "server/net/metrics.h"
#include "server/net/network-internal.h"
#include "server/net/network.h"
#include "server/net/web.h"
#include "server/tests/http-request.h"
#include "server/tests/line-client.h"
#include "server/tests/service-fixture.h"
#include "server/tests/ws-client.h"

using namespace Dravon::Server;
using TestSupport::cLineClient;
using TestSupport::cWsClient;
using TestSupport::Http;
using TestSupport::tResponse;
using nlohmann::json;

namespace {

// Extra must be whole header lines, each with its own CRLF, because the blank line that ends the
// head is appended straight after it.
tResponse Get(unsigned short Port, const std::string& Path, const std::string& Extra = "") {
  return Http(Port, "GET " + Path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Extra + "\r\n");
}

// Every test calls Start itself, so that it can choose its settings first. The service, the log
// and the wait for a number of clients come from the base fixture.
class WebTest : public TestSupport::cServiceTest {
 protected:
  WebTest() : cServiceTest(true) {}
  void Start(tNetworkSettings Settings = tNetworkSettings()) {
    // Port 0 lets the system choose a free port, so a test does not collide with another server on
    // the machine. Settings is a copy: whatever ports the caller put in are overwritten here
    // without touching the caller's own object.
    Settings.TcpPort = Settings.UdpPort = 0;
    Settings.WebPort = 0;
    Settings.Listen = {"127.0.0.1"};
    StartService(Settings);
    // The real port is known only once the service listens, so clients must be made after Start.
    Port = Service->GetWebPort();
  }
  // Frames until Count have come; the replies and deliveries in order of
  // arrival.
  static std::vector<std::string> Frames(cWsClient& Client, size_t Count) {
    // Returns fewer than Count when a read fails, so the caller's comparison fails and shows what
    // did arrive. Frames beyond Count stay unread and would turn up in the next call, so a caller
    // must ask for exactly as many as its commands produce.
    std::vector<std::string> Seen;
    std::string Frame;
    while (Seen.size() < Count && Client.Read(&Frame)) Seen.push_back(Frame);
    return Seen;
  }

  // Zero until Start has run.
  unsigned short Port = 0;
};

}  // namespace

// Each request is written out in full, because the path with the two dots must reach the server as
// it stands and the POST carries a body. The port is asserted first: without a listening server
// every case would fail for the same reason.
TEST_F(WebTest, EndpointsAnswerWithTheirStatusAndType) {
  Start();
  ASSERT_NE(Port, 0);
  const struct {
    std::string Request;
    int Status;
    std::string Type;
  } Cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, "text/html; charset=utf-8"},
      {"GET /api/plugins HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, "application/json"},
      {"GET /api/routes HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, "application/json"},
      {"GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, "application/json"},
      {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, "text/plain; version=0.0.4; charset=utf-8"},
      {"GET /etc/passwd HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404, "text/plain"},
      {"GET /../README.md HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404, "text/plain"},
      {"POST /api/stats HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}", 405, "text/plain"},
      {"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 426, "text/plain"},
  };
  for (const auto& Case : Cases) {
    tResponse Response = Http(Port, Case.Request);
    EXPECT_EQ(Response.Status, Case.Status) << Case.Request;
    // The CRLF on both sides ties the match to a whole header line. Without the trailing one, an
    // expected "text/plain" would also accept the longer type that /metrics sends.
    EXPECT_NE(Response.Headers.find("\r\nContent-Type: " + Case.Type + "\r\n"), std::string::npos)
        << Case.Request << Response.Headers;
  }
  EXPECT_NE(Get(Port, "/").Body.find("<title>Dravon console</title>"), std::string::npos);
  // Compared as parsed JSON: spacing and key order do not matter, but a missing or an additional
  // key fails. All counters are zero because nothing has been sent yet, and the HTTP requests
  // above are no messages.
  EXPECT_EQ(json::parse(Get(Port, "/api/plugins").Body),
            json::parse(R"([{"id":"echo","name":"example","version":1,"interface":5,"state":"running",
                           "delivered":0,"sent":0,"waiting":0,"most_waiting":0,"dropped":0,"crashes":0,"isolated":false}])"));
  // With no routes the answer is an empty array, not null, so a page can loop over it without a
  // special case.
  EXPECT_EQ(json::parse(Get(Port, "/api/routes").Body), json::array());
}

// The page is a client like any other: the line protocol over a WebSocket,
// one frame per line, and the counters follow what flows.
TEST_F(WebTest, AWebSocketSpeaksTheLineProtocolAndTheCountersMove) {
  Start();
  cWsClient Browser(Port);
  ASSERT_TRUE(Browser.IsOpen());
  Browser.Send("PLUGINS");
  // A listing is one frame per plugin and a closing OK, so one plugin makes two frames. This order
  // is fixed, unlike that of replies and echoes below.
  EXPECT_EQ(Frames(Browser, 2), (std::vector<std::string>{"PLUGIN echo example 1 5 running", "OK"}));
  // Each SEND brings two frames, its OK and the plugin's echo, hence six for three commands.
  for (int Index = 0; Index < 3; ++Index) Browser.Send("SEND hello " + std::to_string(Index));
  std::vector<std::string> Seen = Frames(Browser, 6);
  // An echo comes by way of the plugin and may overtake a later reply or fall behind it, so only
  // the contents are compared. A plain set would fold the three OKs into one and miss a lost
  // reply.
  std::multiset<std::string> Got(Seen.begin(), Seen.end());
  EXPECT_EQ(Got, (std::multiset<std::string>{"OK", "OK", "OK", "MESSAGE echo hello 0", "MESSAGE echo hello 1",
                                             "MESSAGE echo hello 2"}));
  Browser.Send("SEND two\nlines");  // a frame of two lines is two commands
  // Three frames: the first line gives an OK and an echo, the second is no command and gives only
  // the error.
  std::vector<std::string> Two = Frames(Browser, 3);
  EXPECT_EQ(std::multiset<std::string>(Two.begin(), Two.end()),
            (std::multiset<std::string>{"OK", "MESSAGE echo two", "ERROR unknown command"}));

  // The uptime counts whole milliseconds: at least a few have passed.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  json Stats = json::parse(Get(Port, "/api/stats").Body);
  ASSERT_EQ(Stats["plugins"].size(), 1u);
  // Three hellos and the "two" make four. The unknown command and PLUGINS put nothing into the
  // plugin's box, and the plugin answers each message once, so sent is four as well.
  EXPECT_EQ(Stats["plugins"][0]["delivered"], 4);
  EXPECT_EQ(Stats["plugins"][0]["sent"], 4);
  // Only the WebSocket counts as a client. The HTTP request that fetches these numbers does not,
  // or "now" would be 2.
  EXPECT_EQ(Stats["clients"], json::parse(R"({"now":1,"total":1,"refused":0})"));
  ASSERT_EQ(Stats["client_list"].size(), 1u);
  const json& Client = Stats["client_list"][0];
  // The first 13 characters are the scheme, the address and the colon. What follows is the
  // client's own port, which differs from run to run.
  EXPECT_EQ(Client["id"].get<std::string>().compare(0, 13, "ws:127.0.0.1:"), 0);
  EXPECT_EQ(Client["sent"], 4);
  EXPECT_EQ(Client["delivered"], 4);
  EXPECT_EQ(Client["waiting"], 0);
  // Only the text inside the frames counts, not the frame headers, and the line end within a frame
  // counts too: 7 + 3 * 12 + 14 = 57 bytes.
  EXPECT_EQ(Client["bytes_in"], std::string("PLUGINS").size() + 3 * std::string("SEND hello 0").size() +
                                    std::string("SEND two\nlines").size());
  EXPECT_GT(Stats["uptime_seconds"].get<double>(), 0.0);
  const std::string Metrics = Get(Port, "/metrics").Body;
  // The leading newline makes the match start at a line, and the one after the 4 keeps a value
  // such as 40 from passing.
  EXPECT_NE(Metrics.find("\ndravon_messages_delivered_total{subscriber=\"echo\",kind=\"plugin\"} 4\n"),
            std::string::npos)
      << Metrics;
  EXPECT_NE(Metrics.find("\ndravon_messages_sent_total{subscriber=\"" + Client["id"].get<std::string>() +
                         "\",kind=\"client\"} 4\n"),
            std::string::npos);
  EXPECT_NE(Metrics.find("\ndravon_clients 1\n"), std::string::npos);
}

// Deliveries that come together go out together, each still a frame of its
// own and in order: small and large, either side of the size up to which
// frames are packed, a repaired text among them.
TEST_F(WebTest, ABurstOfDeliveriesIsAFramePerLineInOrder) {
  tNetworkSettings Settings;
  // Raised so that the text of 100000 bytes, with its command word, still fits in a line.
  Settings.MaxLineLength = 200000;
  Start(Settings);
  cWsClient Browser(Port);
  ASSERT_TRUE(Browser.IsOpen());
  cLineClient Line(Service->GetTcpPort());
  // Both must be admitted before the burst is written: a browser that joined later would miss the
  // first deliveries, and the comparison by index would be off from the start.
  ASSERT_TRUE(ClientsBecome(2));
  const std::string Prefix = "MESSAGE echo ";
  std::string Burst;
  std::vector<std::string> Expected;
  // The prefix is 13 characters, so the three middle sizes give frames of 4095, 4096 and 4097
  // bytes: just below, at and just above the boundary. The small sizes after the large one show
  // that a short frame does not overtake a long one.
  const size_t Sizes[] = {1, 40, 4096 - 14, 4096 - 13, 4096 - 12, 100000, 2, 3};
  for (int Round = 0; Round < 40; ++Round) {
    for (size_t Size : Sizes) {
      // Letter and digit together mark the round: they repeat only after 130 rounds, and there are
      // 40, so a frame delivered in the wrong round is noticed. The one-byte text keeps just the
      // digit.
      std::string Text(Size, static_cast<char>('a' + Round % 26));
      Text[0] = static_cast<char>('0' + Round % 10);
      Burst += "SEND " + Text + "\n";
      Expected.push_back(Prefix + Text);
    }
    // The byte 0xff cannot occur in UTF-8 and comes out as U+FFFD, three bytes long. The two
    // backslashes and the n must pass unchanged, which shows that the repair does not also escape
    // the text.
    Burst += "SEND bad \xff byte and a \\\\n\n";
    Expected.push_back(Prefix + "bad \xef\xbf\xbd byte and a \\\\n");
  }
  // Sent by another client than the one that reads, so the browser sees deliveries only. With no
  // OKs in between, the order can be checked exactly: 40 rounds of 9 lines give 360 frames.
  Line.Write(Burst);
  std::vector<std::string> Seen;
  std::string Frame;
  while (Seen.size() < Expected.size() && Browser.Read(&Frame)) Seen.push_back(Frame);
  // Asserted before the loop below, which indexes Seen by the length of Expected.
  ASSERT_EQ(Seen.size(), Expected.size());
  for (size_t Index = 0; Index < Expected.size(); ++Index) ASSERT_EQ(Seen[Index], Expected[Index]) << "frame " << Index;
}

// The cases depend on their order: all come from one address, and a wrong token changes how the
// next requests from it are answered. Do not reorder them or insert a wrong token without working
// out the waits again.
TEST_F(WebTest, ATokenGuardsTheApiAndTheSocket) {
  tNetworkSettings Settings;
  Settings.Token = "s3cret";
  Start(Settings);
  // Tokens are checked as AUTH's are: a wrong one slows its address down
  // (the next is refused unchecked for 250 ms, then 500, then 1 s), is
  // counted and logged.
  const struct {
    // Header is passed to Get as Extra, so it is either empty or a full line with its CRLF.
    std::string Path, Header;
    int Status;
    // Empty means that the body is not compared.
    std::string Body;
    // Each wait just outlasts the penalty before it: 300 ms after the 250, 600 after the 500.
    // After the third wrong token there is no wait, so the next two requests meet the full second
    // and get 429, the correct token included. Then 1100 ms let the second run out, and the same
    // token is accepted.
    int AfterMs;  // waited before the next
  } Cases[] = {
      {"/", "", 200, "", 0},  // the page has no data of its own; it asks for the token
      {"/api/plugins", "", 401, "a bearer token is required\n", 0},
      {"/metrics", "", 401, "a bearer token is required\n", 0},
      {"/api/plugins", "Authorization: s3cret\r\n", 401, "a bearer token is required\n", 0},
      {"/api/plugins", "Authorization: Basic s3cret\r\n", 401, "a bearer token is required\n", 0},
      {"/api/plugins", "Authorization: Bearer s3cret\r\n", 200, "", 0},
      {"/metrics", "Authorization: Bearer s3cret\r\n", 200, "", 0},
      {"/api/plugins", "Authorization: Bearer wrong\r\n", 401, "the bearer token is wrong\n", 300},
      {"/api/plugins", "Authorization: Bearer s3cret2\r\n", 401, "the bearer token is wrong\n", 600},
      {"/api/plugins", "Authorization: Bearer wrong\r\n", 401, "the bearer token is wrong\n", 0},
      // Within the second that the third wrong one costs: not checked.
      {"/api/plugins", "Authorization: Bearer s3cret2\r\n", 429,
       "wrong tokens came from this address lately: try again in 1 s\n", 0},
      {"/metrics", "Authorization: Bearer s3cret\r\n", 429,
       "wrong tokens came from this address lately: try again in 1 s\n", 1100},
      {"/api/plugins", "Authorization: Bearer s3cret\r\n", 200, "", 0},
  };
  // A request without a token, or with a scheme other than Bearer, gets 401 but costs nothing: the
  // first correct token is accepted right after four such requests.
  for (const auto& Case : Cases) {
    const auto Response = Get(Port, Case.Path, Case.Header);
    EXPECT_EQ(Response.Status, Case.Status) << Case.Path << " " << Case.Header;
    if (!Case.Body.empty()) {
      EXPECT_EQ(Response.Body, Case.Body) << Case.Path << " " << Case.Header;
    }
    if (Case.Status == 429) {
      EXPECT_NE(Response.Headers.find("Retry-After: 1\r\n"), std::string::npos);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(Case.AfterMs));
  }
  // Three, not four: the wrong token refused with 429 was never checked and so is not counted, nor
  // are the requests that offered no bearer token.
  EXPECT_NE(Get(Port, "/metrics", "Authorization: Bearer s3cret\r\n").Body.find("\ndravon_auth_wrong_tokens_total 3\n"),
            std::string::npos);
  EXPECT_NE(Log.str().find("warning: Web client 127.0.0.1:"), std::string::npos) << Log.str();

  // The upgrade itself needs no token. The connection opens unauthenticated, and its commands are
  // refused until AUTH succeeds, after which the same connection goes on.
  cWsClient Anonymous(Port);
  Anonymous.Send("PLUGINS");
  EXPECT_EQ(Frames(Anonymous, 1), std::vector<std::string>{"ERROR not authenticated"});
  Anonymous.Send("AUTH s3cret");
  Anonymous.Send("PLUGINS");
  // The first OK answers AUTH, the other two frames are the listing.
  EXPECT_EQ(Frames(Anonymous, 3), (std::vector<std::string>{"OK", "PLUGIN echo example 1 5 running", "OK"}));
  // A header of another scheme counts as no token at all: the socket still opens, but
  // unauthenticated.
  cWsClient Basic(Port, {{"Authorization", "Basic s3cret"}});
  Basic.Send("PLUGINS");
  EXPECT_EQ(Frames(Basic, 1), std::vector<std::string>{"ERROR not authenticated"});
  // A bearer token in the upgrade request authenticates at once, so the first command is answered
  // without an AUTH.
  cWsClient Bearer(Port, {{"Authorization", "Bearer s3cret"}});
  Bearer.Send("PLUGINS");
  EXPECT_EQ(Frames(Bearer, 2), (std::vector<std::string>{"PLUGIN echo example 1 5 running", "OK"}));
  // Checked last, so that it covers everything logged by the HTTP requests and the sockets above.
  // One of the wrong tokens begins with the right one, so this search would find that one in the
  // log too.
  EXPECT_EQ(Log.str().find("s3cret"), std::string::npos);
}

// A WebSocket upgrade from a page elsewhere is refused (403) unless its
// origin is listed: a page cannot drive the robot through its operator's
// browser. No Origin (not a browser) and the server's own pages pass.
TEST_F(WebTest, AnUpgradeFromAPageElsewhereIsRefused) {
  tNetworkSettings Settings;
  // An origin is scheme, host and port together: the same host with port 3001 is refused below.
  Settings.WebOrigins = {"http://dashboard.example:3000"};
  Start(Settings);
  // Has the port, because the server's own origin is recognised against the Host header, where the
  // port belongs to the name.
  const std::string Own = "127.0.0.1:" + std::to_string(Port);
  // Written by hand to see the status itself, 101 or 403. The empty string leaves the Origin
  // header out altogether, which is not the same as sending it empty.
  auto Upgrade = [this, &Own](const std::string& Origin) {
    return Http(Port, "GET /ws HTTP/1.1\r\nHost: " + Own + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                          (Origin.empty() ? "" : "Origin: " + Origin + "\r\n") + "\r\n")
        .Status;
  };
  const struct {
    std::string Origin;
    int Status;
  } Cases[] = {
      {"", 101},
      {"http://" + Own, 101},
      {"http://dashboard.example:3000", 101},
      {"http://evil.example", 403},
      {"http://dashboard.example:3001", 403},
      {"null", 403},
  };
  // "null" is what browsers send for a page without an origin of its own, such as a sandboxed
  // frame, so it must not pass as if the header were missing.
  for (const auto& Case : Cases) EXPECT_EQ(Upgrade(Case.Origin), Case.Status) << Case.Origin;
  // Said once within a second, however often it comes.
  size_t Said = 0;
  // Three upgrades were refused, but the log names only the first one's origin: the other two came
  // within the same second and were held back.
  const std::string Text = Log.str();
  for (size_t At = Text.find("asked for a WebSocket"); At != std::string::npos; At = Text.find("asked for a WebSocket", At + 1))
    ++Said;
  EXPECT_EQ(Said, 1u) << Text;
  EXPECT_NE(Text.find("warning: Web client refused: a page of the origin http://evil.example, neither this server's nor "
                      "in web_origins, asked for a WebSocket\n"),
            std::string::npos)
      << Text;
}

// A request must name this robot (else 421: a name an attacker points here
// reaches nothing); the names it may use, case and a trailing dot aside.
TEST(WebHostTest, ARequestMustNameThisRobot) {
  // gethostname need not end a name that it had to cut. The array starts out all zero and the call
  // is given one byte less, so the last byte stays zero.
  char Own[256] = "";
  ASSERT_EQ(gethostname(Own, sizeof(Own) - 1), 0);
  const std::vector<std::string> Listed = {"robot1.lab.example"};
  const struct {
    // The value of a Host header: a name or an address, with or without a port.
    std::string Host;
    bool Own;
  } Cases[] = {
      {"127.0.0.1", true},        {"127.0.0.1:8686", true},   {"[::1]:8686", true},
      {"[fe80::1]", true},        {"localhost", true},        {"LocalHost.:8686", true},
      {Own, true},                {std::string(Own) + ".local:80", true}, {"ROBOT1.lab.example", true},
      {"evil.example", false},    {"evil.example:8686", false}, {"robot1.lab.example.evil", false},
      {"127.0.0.1:80x", false},   {"[::1", false},            {"[::1]x", false},
      {"", false},                {":8686", false},           {"999.1.1.1", false},
  };
  for (const auto& Case : Cases) EXPECT_EQ(IsOwnHost(Case.Host, Listed), Case.Own) << Case.Host;
}

// What a hostile page or peer tries on the web port: another host name
// (421, page, API and upgrade alike), a draft handshake before RFC 6455
// (426), a binary frame (closed with 1003); text that is not UTF-8 still
// reaches the console, with U+FFFD in its place.
TEST_F(WebTest, HostileRequestsAndFrames) {
  tNetworkSettings Settings;
  Settings.WebHosts = {"robot1.lab.example"};
  Start(Settings);
  // Ends after its last header line; each request adds the blank line itself. Refused and accepted
  // upgrades use the same lines, so only the host name can make the difference.
  const std::string Upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n";
  const struct {
    std::string Request;
    int Status;
  } Cases[] = {
      {"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", 421},
      {"GET /api/plugins HTTP/1.1\r\nHost: evil.example:" + std::to_string(Port) + "\r\n\r\n", 421},
      {"GET /ws HTTP/1.1\r\nHost: evil.example\r\n" + Upgrade + "\r\n", 421},
      {"GET /api/plugins HTTP/1.1\r\nHost: robot1.lab.example\r\n\r\n", 200},
      {"GET /ws HTTP/1.1\r\nHost: localhost\r\n" + Upgrade + "\r\n", 101},
      {"GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nSec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n\r\n^n:ds[4U",
       426},
  };
  // The draft handshake names localhost and so passes the host check: its 426 is about the
  // handshake, not the name. The eight bytes after its blank line belong to that old form.
  for (const auto& Case : Cases) EXPECT_EQ(Http(Port, Case.Request).Status, Case.Status) << Case.Request;
  const tResponse Refused = Http(Port, Cases[0].Request);
  EXPECT_EQ(Refused.Headers.substr(0, Refused.Headers.find("\r\n")), "HTTP/1.1 421 Misdirected Request");
  EXPECT_EQ(Refused.Body, "this server does not answer for that host name; add it to web_hosts\n");
  EXPECT_NE(Log.str().find("warning: Web client refused: a request for the host evil.example, which is neither an "
                           "address, localhost, this machine's name nor in web_hosts\n"),
            std::string::npos)
      << Log.str();

  cWsClient Console(Port);
  ASSERT_TRUE(Console.IsOpen());
  cLineClient Line(Service->GetTcpPort());
  // Sent over TCP, where a line may hold any bytes. A WebSocket text frame must be valid UTF-8, so
  // the text has to be repaired before it can go out to the console.
  Line.Write("SEND two \xff\xfe\n");
  std::string Frame;
  ASSERT_TRUE(Console.Read(&Frame));
  // Each of the two bad bytes is replaced on its own, so U+FFFD appears twice.
  EXPECT_EQ(Frame, "MESSAGE echo two \xEF\xBF\xBD\xEF\xBF\xBD");
  cWsClient Binary(Port);
  ASSERT_TRUE(Binary.IsOpen());
  // The length is given because the first byte is zero: without it the string would end there and
  // the frame would be empty.
  Binary.SendBinary(std::string("\x00\x01", 2));
  EXPECT_TRUE(Binary.WaitForEnd());
  EXPECT_EQ(Binary.Closing(), "1003 only text frames are taken");
}

// Connections that never finish their HTTP exchange hold at most
// MaxWebHandshakes descriptors: a new one cuts the oldest, and requests
// are answered all along.
TEST_F(WebTest, IdleConnectionsCannotHoldEveryDescriptor) {
  tNetworkSettings Settings;
  // Six connections against room for four: the fifth cuts the first and the sixth cuts the second.
  Settings.MaxWebHandshakes = 4;
  Start(Settings);
  // Holds all six clients until the test ends, so a closed connection was closed by the server and
  // not by its own client.
  std::vector<std::unique_ptr<cLineClient>> Idle;
  for (int Index = 0; Index < 6; ++Index) {
    Idle.emplace_back(new cLineClient(Port));
    // Without the blank line the head is never complete, so the connection stays in its HTTP
    // exchange.
    Idle.back()->Write("GET / HTTP/1.1\r\n");  // and never the rest
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // accepted in this order
  }
  std::string Line;
  for (int Index = 0; Index < 6; ++Index) {
    // ReadLine fails both when the connection ends and when nothing comes in time, so Closed has
    // to tell the two apart. The first two get up to 3 s for the cut to arrive; for the others 100
    // ms are enough to see that they are still open.
    EXPECT_FALSE(Idle[Index]->ReadLine(&Line, Index < 2 ? 3000 : 100)) << Index;
    EXPECT_EQ(Idle[Index]->Closed(), Index < 2) << Index;
  }
  // Must follow the loop above: this request is a newer connection as well and may cut another
  // idle one to get its room.
  EXPECT_EQ(Get(Port, "/api/routes").Status, 200);
  EXPECT_NE(Log.str().find("warning: Web connection cut: 4 connections are in their HTTP exchange, and a newer one "
                           "needs room\n"),
            std::string::npos)
      << Log.str();
}

// TCP and WebSocket clients share the client limit; a frame over the line
// limit, oversized headers and bodies, and an upgrade elsewhere than /ws are
// refused clearly; many short connections leave nothing behind.
TEST_F(WebTest, LimitsAndBadInput) {
  tNetworkSettings Settings;
  Settings.MaxClients = 2;
  Settings.MaxLineLength = 100;
  Start(Settings);
  // Stays connected to the end, so a count of one further down means that every other client is
  // gone.
  cLineClient Line(Service->GetTcpPort());
  cWsClient First(Port);
  ASSERT_TRUE(ClientsBecome(2));
  cWsClient Third(Port);
  std::string Frame;
  // The upgrade of a client too many still succeeds: the refusal comes as a frame, which a browser
  // can show, and then the connection ends. Over TCP the same text comes as a line.
  EXPECT_TRUE(Third.Read(&Frame));
  EXPECT_EQ(Frame, "ERROR too many clients");
  EXPECT_TRUE(Third.WaitForEnd());
  cLineClient Fourth(Service->GetTcpPort());
  std::string Reply;
  EXPECT_TRUE(Fourth.ReadLine(&Reply));
  EXPECT_EQ(Reply, "ERROR too many clients");

  // One byte over the limit of 100. The client gets the error and is then disconnected, which also
  // frees its place.
  First.Send(std::string(101, 'x'));
  EXPECT_TRUE(First.Read(&Frame));
  EXPECT_EQ(Frame, "ERROR line too long");
  EXPECT_TRUE(First.WaitForEnd());
  // Fits needs the place that First gave up. Without this wait it could be refused as a client too
  // many.
  ASSERT_TRUE(ClientsBecome(1));
  cWsClient Fits(Port);
  // Exactly at the limit, and with a line end that the limit does not count.
  for (const std::string& Ending : {std::string(), std::string("\r"), std::string("\r\n")}) {
    // "SEND " and 95 characters make exactly 100. With CR LF the frame has 102 bytes and must
    // still pass, because the line end is taken off before the length is judged.
    Fits.Send("SEND " + std::string(95, 'y') + Ending);
    std::vector<std::string> Seen = Frames(Fits, 2);
    EXPECT_EQ(std::set<std::string>(Seen.begin(), Seen.end()),
              (std::set<std::string>{"OK", "MESSAGE echo " + std::string(95, 'y')}))
        << Ending.size();
  }
  Fits.Close();
  ASSERT_TRUE(ClientsBecome(1));

  EXPECT_EQ(Get(Port, "/api/plugins", "X-Padding: " + std::string(20000, 'p') + "\r\n").Status, 431);
  // The same POST with a small body gets 405 in the endpoint test. Here the size is what decides,
  // so the answer is 413.
  EXPECT_EQ(Http(Port, "POST /api/stats HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n" +
                           std::string(100000, 'b'))
                .Status,
            413);
  // The path is the only thing different from a client that gets in.
  cWsClient Elsewhere(Port, {}, "/api/plugins");
  EXPECT_FALSE(Elsewhere.IsOpen());

  for (int Cycle = 0; Cycle < 500; ++Cycle) {
    EXPECT_EQ(Get(Port, "/api/routes").Status, 200);
    cLineClient Dropped(Port);  // connects and goes without a word
  }
  for (int Cycle = 0; Cycle < 100; ++Cycle) {
    // Line and one Brief fill the limit of two, so each must give its place back when it goes out
    // of scope.
    cWsClient Brief(Port);
    EXPECT_TRUE(Brief.IsOpen());
  }
  ASSERT_TRUE(ClientsBecome(1));
  Line.Write("PLUGINS\n");
  // Ends at the first line that is no delivery, which is the start of the answer to PLUGINS.
  while (Line.ReadLine(&Reply) && Reply.compare(0, 8, "MESSAGE ") == 0) {
  }  // the echoes of the WebSockets' messages, which it hears too
  EXPECT_EQ(Reply, "PLUGIN echo example 1 5 running");
  json Stats = json::parse(Get(Port, "/api/stats").Body);
  // The two are Third and Fourth. Had one of the hundred short clients left its place taken, later
  // ones would have been refused and this number would be higher.
  EXPECT_EQ(Stats["clients"]["refused"], 2);
}

// A handler that throws does not end a network thread: the failure is
// logged once a second at most (with the number held back) and counted, and
// the loop serves what comes after it.
TEST(NetworkLoopTest, AnExceptionFromAHandlerIsLoggedAndTheLoopGoesOn) {
  std::ostringstream Out;
  cLog Log(Out, false, cLog::Style_Journal);
  std::atomic<unsigned long> Failures{0};
  asio::io_context Context;
  bool Served = false;
  // The newline in the text is there for the check of the log below. The three exceptions have
  // different types, so catching just one kind would not be enough.
  asio::post(Context, [] { throw std::runtime_error("bad\nline"); });
  asio::post(Context, [] { throw std::bad_alloc(); });
  asio::post(Context, [] { throw std::length_error("too long"); });
  // Posted last, and handlers run in the order of posting, so it is reached only if the loop
  // survived all three failures. Stopping the context lets Run return.
  asio::post(Context, [&] {
    Served = true;
    Context.stop();
  });
  // Runs the handlers on this thread, so Served can be a plain bool.
  cNetworkCore::Run(Context, Log, &Failures);
  EXPECT_TRUE(Served);
  EXPECT_EQ(Failures.load(), 3u);
  // All three are counted, but only the first is written, since the others follow within the same
  // second. Its newline comes out as a backslash and an n, so one failure stays one line of the
  // log.
  EXPECT_EQ(Out.str(), "<3>error: Network thread: a handler failed: bad\\nline; going on\n");
}

// The whole page from one snapshot: exact numbers, the uptime to the
// millisecond, labels escaped as the exposition format says.
TEST(MetricsTest, TheWholePageFromASnapshot) {
  tMetricsSnapshot Snapshot;
  // Renders as 1234567.089: the zero after the point must survive, and a double printed with the
  // usual six digits would lose the end of the number.
  Snapshot.UptimeMs = 1234567089;
  Snapshot.Clients = 2;
  // The counters from here on have values of their own, so two that are swapped in the output show
  // up.
  Snapshot.ClientsAdmitted = 7;
  Snapshot.ClientsRefused = 1;
  Snapshot.ClientsCutUnauthenticated = 3;
  // The largest 32-bit unsigned value, which a signed int on the way to the text would spoil.
  Snapshot.HandlerFailures = 4294967295ul;
  Snapshot.WrongTokens = 11;
  Snapshot.HeldInputDropped = 12;
  Snapshot.UdpLinesWithheld = 13;
  Snapshot.AcceptFailures = 14;
  Snapshot.ConnectionsShed = 15;
  Snapshot.WebHandshakesCut = 16;
  Snapshot.WebFramesNotSent = 17;
  Snapshot.LiveDropped = 18;
  tPluginInfo Echo{"echo", "example", "a", 1, 3, "/p/example.so", PluginState_Running, 0};
  Echo.Delivered = 5;
  Echo.Sent = 4;
  Echo.Waiting = 1;
  Echo.MostWaiting = 3;
  Echo.Dropped = 2;
  // The id holds a quote, a backslash and a newline, the three characters that a label value must
  // escape. Its failed state gives 0 for running.
  tPluginInfo Odd{"odd\"\\\nid", "test", "a", 3, 3, "/p/odd.so", PluginState_Failed, 0};
  Odd.Delivered = 9;
  // A restarting plugin still counts as running, 1. Being the only isolated one, it alone gets the
  // lines for memory and CPU time; the others are left out there instead of being shown as zero.
  tPluginInfo Again{"again", "test", "a", 3, 3, "/p/again.so", PluginState_Restarting, 0};
  Again.Crashes = 2;
  Again.Isolated = true;
  Again.ResidentBytes = 4096000;
  // Printed with three decimals, as 1.250.
  Again.CpuSeconds = 1.25;
  Snapshot.Plugins = {Echo, Odd, Again};
  // In order: delivered, sent, bytes received, bytes sent, waiting and the most that waited. The
  // client follows the plugins in the message metrics and has no line in those about plugins.
  Snapshot.ClientList = {tClientStats{"tcp:127.0.0.1:5000", 10, 11, 12, 13, 0, 6}};
  // The text is compared as a whole, so the order of the metrics, their help texts and the final
  // newline are all fixed here: a metric that is added or reworded needs its lines changed in this
  // string too.
  EXPECT_EQ(RenderMetrics(Snapshot),
            "# HELP dravon_uptime_seconds Seconds since the server started.\n"
            "# TYPE dravon_uptime_seconds gauge\n"
            "dravon_uptime_seconds 1234567.089\n"
            "# HELP dravon_clients Network clients connected now.\n"
            "# TYPE dravon_clients gauge\n"
            "dravon_clients 2\n"
            "# HELP dravon_clients_admitted_total Network clients admitted since the start.\n"
            "# TYPE dravon_clients_admitted_total counter\n"
            "dravon_clients_admitted_total 7\n"
            "# HELP dravon_clients_refused_total Network clients refused (too many, no thread).\n"
            "# TYPE dravon_clients_refused_total counter\n"
            "dravon_clients_refused_total 1\n"
            "# HELP dravon_clients_cut_unauthenticated_total Network clients cut for not authenticating in time, or "
            "to make room for a newer one.\n"
            "# TYPE dravon_clients_cut_unauthenticated_total counter\n"
            "dravon_clients_cut_unauthenticated_total 3\n"
            "# HELP dravon_network_handler_failures_total Exceptions that escaped a network handler.\n"
            "# TYPE dravon_network_handler_failures_total counter\n"
            "dravon_network_handler_failures_total 4294967295\n"
            "# HELP dravon_auth_wrong_tokens_total Wrong tokens offered (AUTH, a bearer token, ?token=), each slowing down "
            "its address.\n"
            "# TYPE dravon_auth_wrong_tokens_total counter\n"
            "dravon_auth_wrong_tokens_total 11\n"
            "# HELP dravon_auth_held_input_dropped_total Datagrams and frames dropped while their client's AUTH "
            "waited, or beyond 64 while its RESTART ran.\n"
            "# TYPE dravon_auth_held_input_dropped_total counter\n"
            "dravon_auth_held_input_dropped_total 12\n"
            "# HELP dravon_udp_lines_withheld_total Reply lines and deliveries withheld from UDP peers not yet "
            "proven.\n"
            "# TYPE dravon_udp_lines_withheld_total counter\n"
            "dravon_udp_lines_withheld_total 13\n"
            "# HELP dravon_accept_failures_total Connections that could not be accepted (out of descriptors, say).\n"
            "# TYPE dravon_accept_failures_total counter\n"
            "dravon_accept_failures_total 14\n"
            "# HELP dravon_connections_shed_total Waiting connections closed unanswered while descriptors ran out.\n"
            "# TYPE dravon_connections_shed_total counter\n"
            "dravon_connections_shed_total 15\n"
            "# HELP dravon_web_handshakes_cut_total Web connections cut in their HTTP exchange to make room.\n"
            "# TYPE dravon_web_handshakes_cut_total counter\n"
            "dravon_web_handshakes_cut_total 16\n"
            "# HELP dravon_web_frames_not_sent_total WebSocket frames that could not be handed over.\n"
            "# TYPE dravon_web_frames_not_sent_total counter\n"
            "dravon_web_frames_not_sent_total 17\n"
            "# HELP dravon_live_dropped_total Messages dropped for live-view clients that read slower than the robot "
            "sends.\n"
            "# TYPE dravon_live_dropped_total counter\n"
            "dravon_live_dropped_total 18\n"
            "# HELP dravon_messages_delivered_total Messages put into the subscriber's box.\n"
            "# TYPE dravon_messages_delivered_total counter\n"
            "dravon_messages_delivered_total{subscriber=\"echo\",kind=\"plugin\"} 5\n"
            "dravon_messages_delivered_total{subscriber=\"odd\\\"\\\\\\nid\",kind=\"plugin\"} 9\n"
            "dravon_messages_delivered_total{subscriber=\"again\",kind=\"plugin\"} 0\n"
            "dravon_messages_delivered_total{subscriber=\"tcp:127.0.0.1:5000\",kind=\"client\"} 10\n"
            "# HELP dravon_messages_sent_total Messages the subscriber sent.\n"
            "# TYPE dravon_messages_sent_total counter\n"
            "dravon_messages_sent_total{subscriber=\"echo\",kind=\"plugin\"} 4\n"
            "dravon_messages_sent_total{subscriber=\"odd\\\"\\\\\\nid\",kind=\"plugin\"} 0\n"
            "dravon_messages_sent_total{subscriber=\"again\",kind=\"plugin\"} 0\n"
            "dravon_messages_sent_total{subscriber=\"tcp:127.0.0.1:5000\",kind=\"client\"} 11\n"
            "# HELP dravon_messages_waiting Messages waiting in the subscriber's box now.\n"
            "# TYPE dravon_messages_waiting gauge\n"
            "dravon_messages_waiting{subscriber=\"echo\",kind=\"plugin\"} 1\n"
            "dravon_messages_waiting{subscriber=\"odd\\\"\\\\\\nid\",kind=\"plugin\"} 0\n"
            "dravon_messages_waiting{subscriber=\"again\",kind=\"plugin\"} 0\n"
            "dravon_messages_waiting{subscriber=\"tcp:127.0.0.1:5000\",kind=\"client\"} 0\n"
            "# HELP dravon_messages_waiting_max The most messages that ever waited in the box.\n"
            "# TYPE dravon_messages_waiting_max gauge\n"
            "dravon_messages_waiting_max{subscriber=\"echo\",kind=\"plugin\"} 3\n"
            "dravon_messages_waiting_max{subscriber=\"odd\\\"\\\\\\nid\",kind=\"plugin\"} 0\n"
            "dravon_messages_waiting_max{subscriber=\"again\",kind=\"plugin\"} 0\n"
            "dravon_messages_waiting_max{subscriber=\"tcp:127.0.0.1:5000\",kind=\"client\"} 6\n"
            "# HELP dravon_messages_dropped_total Messages dropped for the box limit.\n"
            "# TYPE dravon_messages_dropped_total counter\n"
            "dravon_messages_dropped_total{subscriber=\"echo\",kind=\"plugin\"} 2\n"
            "dravon_messages_dropped_total{subscriber=\"odd\\\"\\\\\\nid\",kind=\"plugin\"} 0\n"
            "dravon_messages_dropped_total{subscriber=\"again\",kind=\"plugin\"} 0\n"
            "dravon_messages_dropped_total{subscriber=\"tcp:127.0.0.1:5000\",kind=\"client\"} 0\n"
            "# HELP dravon_plugin_running 1 when the plugin runs (or restarts, or a replay speaks for it), else 0.\n"
            "# TYPE dravon_plugin_running gauge\n"
            "dravon_plugin_running{plugin=\"echo\"} 1\n"
            "dravon_plugin_running{plugin=\"odd\\\"\\\\\\nid\"} 0\n"
            "dravon_plugin_running{plugin=\"again\"} 1\n"
            "# HELP dravon_plugin_crashes_total Times the plugin failed: its Main threw, or its process died.\n"
            "# TYPE dravon_plugin_crashes_total counter\n"
            "dravon_plugin_crashes_total{plugin=\"echo\"} 0\n"
            "dravon_plugin_crashes_total{plugin=\"odd\\\"\\\\\\nid\"} 0\n"
            "dravon_plugin_crashes_total{plugin=\"again\"} 2\n"
            "# HELP dravon_plugin_resident_bytes Resident memory of an isolated plugin's process.\n"
            "# TYPE dravon_plugin_resident_bytes gauge\n"
            "dravon_plugin_resident_bytes{plugin=\"again\"} 4096000\n"
            "# HELP dravon_plugin_cpu_seconds_total CPU time of an isolated plugin's process (user and system).\n"
            "# TYPE dravon_plugin_cpu_seconds_total counter\n"
            "dravon_plugin_cpu_seconds_total{plugin=\"again\"} 1.250\n"
            "# HELP dravon_client_received_bytes_total Bytes received from the client.\n"
            "# TYPE dravon_client_received_bytes_total counter\n"
            "dravon_client_received_bytes_total{client=\"tcp:127.0.0.1:5000\"} 12\n"
            "# HELP dravon_client_sent_bytes_total Bytes sent to the client.\n"
            "# TYPE dravon_client_sent_bytes_total counter\n"
            "dravon_client_sent_bytes_total{client=\"tcp:127.0.0.1:5000\"} 13\n");
}
