// The live view in the real server, seen by the Foxglove WebSocket
// protocol's own client (node live-view-client.mjs, installed by the test
// set-up) and, where a viewer must stall or send what no library would, by a
// WebSocket written by hand on a socket with a small receive buffer.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "application/application.h"
#include "server/net/live-view.h"
#include "server/observe/message-json.h"
#include "server/tests/http-request.h"
#include "server/tests/raw-viewer.h"
#include "server/tests/server-process.h"

namespace {

using nlohmann::json;
using TestSupport::cChild;
using TestSupport::cLineClient;
using TestSupport::cScratchDirectory;
using TestSupport::cServer;
using TestSupport::cRawViewer;
using TestSupport::Http;

// Checks the server's WebSocket live view from outside, with one test calling LocationFixJson
// directly. cViewer runs a node script that performs a list of steps and prints one JSON event per
// line; cRawViewer exchanges single frames where a test needs malformed input or a stalled reader.
// A test waits until the subscribing step is done before it causes traffic, because a viewer that
// is not yet subscribed would miss it. Events then waits for the script to end and returns what it
// heard for comparison, and the server is stopped by SIGTERM.
const std::string Peers = DRAVON_NODE_PEERS_DIR;
const std::string Server = DRAVON_SERVER_PATH;
const std::string PluginDir = DRAVON_PLUGIN_DIR;
const std::string SourceDir = DRAVON_SOURCE_DIR;

// The protocol's own client, running Steps (see the script) against Url.
class cViewer {
 public:
  // The script starts as soon as the object is built, with the steps passed as JSON text in one
  // argument. Going through env finds node on the PATH.
  cViewer(const std::string& Url, const json& Steps, int TimeoutMs = 20000)
      : Child("/usr/bin/env", {"node", Peers + "/live-view-client.mjs", Url, Steps.dump(), std::to_string(TimeoutMs)}) {}
  // Waits for step Index to be done.
  bool Done(int Index, int TimeoutMs = 15000) {
    // The text must equal the script's output to the character, key order included. The closing
    // brace keeps step 1 from matching step 10 or 11.
    return Child.WaitForOut("{\"event\":\"step\",\"index\":" + std::to_string(Index) + "}", TimeoutMs);
  }
  // Every event it printed, once it has ended.
  std::vector<json> Events() {
    // Waits for the script to end, so the last step must be reachable by then. An output line that
    // is not JSON makes json::parse throw, which fails the test; a step that failed is expected to
    // show in the exit status.
    const TestSupport::tChildResult Result = Child.Finish(30000);
    std::vector<json> All;
    std::istringstream Lines(Result.Out);
    for (std::string Line; std::getline(Lines, Line);) All.push_back(json::parse(Line));
    EXPECT_EQ(Result.ExitStatus, 0) << Result.Out << Result.Err;
    return All;
  }
  // Public so that a failed assertion can print the script's output.
  cChild Child;
};

// An empty Topic means no filter and is tested first, so "topic" is not looked up in events such
// as serverInfo that may lack it. Reading a missing key from a const json object is undefined.
std::vector<json> OfKind(const std::vector<json>& Events, const std::string& Kind, const std::string& Topic = "") {
  std::vector<json> Found;
  for (const json& Event : Events)
    if (Event["event"] == Kind && (Topic.empty() || Event["topic"] == Topic)) Found.push_back(Event);
  return Found;
}

std::string HostName() {
  // The zeroed buffer and the length of one less leave a terminating zero even if the system cuts
  // a long name short.
  char Name[256] = "";
  gethostname(Name, sizeof(Name) - 1);
  return Name;
}

// Reads Size bytes from At, lowest byte first, by starting at the highest: the bytes 02 01 give 1,
// then (1 << 8) | 2 = 258. At + Size must lie within Bytes and Size may be 8 at most. The cast
// keeps bytes above 127 from being sign-extended.
uint64_t Le(const std::string& Bytes, size_t At, int Size) {
  uint64_t Value = 0;
  for (int Byte = Size - 1; Byte >= 0; --Byte) Value = (Value << 8) | static_cast<unsigned char>(Bytes[At + Byte]);
  return Value;
}

// A session's queue, in process: the data frames as the protocol lays
// them out, in order; a take bounded by bytes leaves the rest in order; past
// the buffer the oldest go and are counted; an unsubscribe takes what waits
// for it along.
TEST(LiveViewTest, ASessionsFramesWaitInOrderWithinItsBuffer) {
  std::ostringstream Discard;
  Dravon::Server::cLog Log(Discard, false);
  Dravon::Server::cPluginHost Host(Log);
  std::string Error;
  ASSERT_TRUE(Host.AddReplaySender("board", "example", 1, 4, "test", &Error)) << Error;
  ASSERT_TRUE(Host.AddReplaySender("arm", "example", 1, 4, "test", &Error)) << Error;
  Dravon::Server::cLiveFeed Feed(Host, "test", {});
  Dravon::Server::tSession Client("ws:test");
  // Each frame: 13 bytes and {"text":"mN"} (13 bytes), 26 in all; four fit.
  Dravon::Server::cLiveSession Session(Feed, Client, 104, [] {});
  Session.Received(R"({"op":"subscribe","subscriptions":[{"id":5,"channelId":1},{"id":6,"channelId":2}]})", false);
  const std::string Board = "board", Arm = "arm", None;
  auto Say = [&](const std::string& From, const std::string& Text, uint64_t Ns) {
    Feed.Observe({Dravon::Server::tObserved::Kind_Replay, From, None, Text, Ns});
  };
  // Subscription, time and text of every data frame taken now.
  auto Take = [&](size_t MostBytes, bool* Drained = nullptr) {
    Dravon::Server::cLiveSession::tTaken Taken;
    int WarnInMs = 0;
    const bool Empty = Session.Take(MostBytes, &Taken, &WarnInMs);
    if (Drained != nullptr) *Drained = Empty;
    std::vector<std::string> Frames;
    for (const auto& Frame : Taken.Frames)
      Frames.push_back(Frame.Binary ? "binary" : json::parse(Frame.Bytes)["message"].get<std::string>().substr(0, 37));
    Taken.ForEachData([&](const char* Bytes, size_t Size) {
      const std::string Frame(Bytes, Size);
      EXPECT_EQ(Frame[0], '\x01');
      Frames.push_back(std::to_string(Le(Frame, 1, 4)) + " " + std::to_string(Le(Frame, 5, 8)) + " " +
                       Frame.substr(13));
      return true;
    });
    return Frames;
  };
  Say("board", "m1", 11);
  Say("arm", "m2", 12);
  Say("board", "m3", 13);
  bool Drained = false;
  EXPECT_EQ(Take(30, &Drained), (std::vector<std::string>{"5 11 {\"text\":\"m1\"}", "6 12 {\"text\":\"m2\"}"}));
  EXPECT_FALSE(Drained);
  EXPECT_EQ(Take(1000, &Drained), (std::vector<std::string>{"5 13 {\"text\":\"m3\"}"}));
  EXPECT_TRUE(Drained);
  // Five frames: the first goes, and a warning says so.
  for (int Index = 4; Index <= 8; ++Index) Say("board", "m" + std::to_string(Index), static_cast<uint64_t>(Index));
  EXPECT_EQ(Session.GetDropped(), 1u);
  EXPECT_EQ(Take(1000),
            (std::vector<std::string>{"Send buffer limit reached: 1 message ", "5 5 {\"text\":\"m5\"}",
                                      "5 6 {\"text\":\"m6\"}", "5 7 {\"text\":\"m7\"}", "5 8 {\"text\":\"m8\"}"}));
  // What waits for a subscription that goes, goes with it.
  Say("board", "m9", 9);
  Say("arm", "m0", 10);
  Session.Received(R"({"op":"unsubscribe","subscriptionIds":[5]})", false);
  Say("board", "mA", 14);
  EXPECT_EQ(Take(1000), (std::vector<std::string>{"6 10 {\"text\":\"m0\"}"}));
  EXPECT_EQ(Feed.GetDropped(), 1u);
}

// With a token: an upgrade on / needs the protocol and the token (in the
// query, percent-encoded or not, or as a bearer); a page elsewhere is
// refused; the token never reaches the log.
TEST(LiveViewTest, AnUpgradeNeedsTheProtocolTheTokenAndAnOriginOfOurs) {
  cScratchDirectory Scratch;
  const std::string Token = "live+view/token=0123456789";
  Scratch.Write("token", Token + "\n", 0600);
  cServer Robot(Server, {"-c", Scratch.Write("robot.toml", "[server]\ntcp_port = 0\nudp_port = 0\ntoken_file = "
                                                           "\"token\"\nweb_origins = [\"http://app.example\"]\n")});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  const unsigned short Web = Robot.Reported("web");
  const struct {
    std::string Path, Headers;
    int Status;
    std::string Protocol;  // what the answer chose
  } Cases[] = {
      {"/", "Sec-WebSocket-Protocol: foxglove.websocket.v1\r\n", 401, ""},
      {"/?token=" + Token, "Sec-WebSocket-Protocol: foxglove.websocket.v1\r\n", 101, "foxglove.websocket.v1"},
      {"/?x=1&token=live%2Bview%2Ftoken%3D0123456789", "Sec-WebSocket-Protocol: foxglove.websocket.v1\r\n", 101,
       "foxglove.websocket.v1"},
      {"/", "Authorization: Bearer " + Token + "\r\nSec-WebSocket-Protocol: foxglove.websocket.v1\r\n", 101,
       "foxglove.websocket.v1"},
      {"/?token=" + Token, "Sec-WebSocket-Protocol: foxglove.sdk.v1\r\n", 101, "foxglove.sdk.v1"},
      {"/?token=" + Token, "Sec-WebSocket-Protocol: foxglove.sdk.v1, foxglove.websocket.v1\r\n", 101,
       "foxglove.websocket.v1"},
      {"/?token=" + Token, "", 400, ""},
      {"/?token=" + Token, "Sec-WebSocket-Protocol: something.else\r\n", 400, ""},
      {"/?token=" + Token, "Origin: http://app.example\r\nSec-WebSocket-Protocol: foxglove.websocket.v1\r\n", 101,
       "foxglove.websocket.v1"},
      {"/?token=" + Token, "Origin: http://evil.example\r\nSec-WebSocket-Protocol: foxglove.websocket.v1\r\n", 403, ""},
      {"/ws", "Origin: http://evil.example\r\n", 403, ""},
  };
  for (const auto& Case : Cases) {
    const TestSupport::tResponse Response =
        Http(Web, "GET " + Case.Path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" + Case.Headers + "\r\n");
    EXPECT_EQ(Response.Status, Case.Status) << Case.Path << " " << Case.Headers;
    std::smatch Chosen;
    const std::string Protocol = std::regex_search(Response.Headers, Chosen, std::regex("Sec-WebSocket-Protocol: ([^\r]*)"))
                                     ? Chosen[1].str()
                                     : "";
    EXPECT_EQ(Protocol, Case.Protocol) << Case.Path << " " << Case.Headers;
    if (Case.Status == 401) {
      EXPECT_NE(Response.Headers.find("WWW-Authenticate: Bearer"), std::string::npos);
    }
  }
  // A wrong token goes through the one guard: refused, and the next one
  // from this address refused unchecked until the delay has passed.
  const std::string Upgrade = "HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Protocol: foxglove.websocket.v1\r\n\r\n";
  // (Two wrong ones: the second costs half a second, time enough for the
  // next to be refused unchecked on a busy machine.)
  for (int Wrongs = 0; Wrongs < 2; ++Wrongs) {
    const TestSupport::tResponse Wrong = Http(Web, "GET /?token=wrong " + Upgrade);
    EXPECT_EQ(Wrong.Status, 401);
    EXPECT_EQ(Wrong.Body, "the token is wrong\n");
    if (Wrongs == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const TestSupport::tResponse Soon = Http(Web, "GET /?token=" + Token + " " + Upgrade);
  EXPECT_EQ(Soon.Status, 429);
  EXPECT_NE(Soon.Headers.find("Retry-After: 1\r\n"), std::string::npos) << Soon.Headers;
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(Http(Web, "GET /?token=" + Token + " " + Upgrade).Status, 101);
  Robot.Child.Signal(SIGTERM);
  const TestSupport::tChildResult Result = Robot.Child.Finish();
  EXPECT_EQ(Result.ExitStatus, 0);
  EXPECT_NE(Result.Err.find("gave a wrong token"), std::string::npos) << Result.Err;
  EXPECT_EQ(Result.Err.find("token="), std::string::npos) << Result.Err;
  EXPECT_EQ(Result.Err.find("live+view"), std::string::npos) << Result.Err;
  EXPECT_NE(Result.Err.find("Web client refused: a page of the origin http://evil.example"), std::string::npos);
}

// What a viewer is told first, what it hears on a plugin's channel and on
// the log, and what it publishes: each exactly.
TEST(LiveViewTest, AViewerSeesEveryPluginAsFieldsAndSpeaksToThem) {
  cScratchDirectory Scratch;
  // A GPS plugin (where the build has one) that reaches no gpsd: its channels are there all the same.
#ifdef DRAVON_HAVE_GPS_PLUGIN
  const std::string Gps = "[[plugin]]\nid = \"where\"\nfile = \"" + PluginDir + "gps.so\"\nargs = \"port=1\"\n";
  // Each entry is id, topic, schema name, encoding and schema encoding. The ids run through the
  // plugins' text channels in configuration order, then the log, then the location channel, so the
  // log is channel 3 here and channel 2 without the GPS plugin.
  const std::vector<std::string> Expected = {"1 /echo dravon.Text json jsonschema", "2 /where dravon.Text json jsonschema",
                                             "3 /dravon/log foxglove.Log json jsonschema",
                                             "4 /where/fix foxglove.LocationFix json jsonschema"};
#else
  const std::string Gps;
  const std::vector<std::string> Expected = {"1 /echo dravon.Text json jsonschema",
                                             "2 /dravon/log foxglove.Log json jsonschema"};
#endif
  cServer Robot(Server, {"-c", Scratch.Write("robot.toml", "[server]\ntcp_port = 0\nudp_port = 0\n[[plugin]]\nid = "
                                                           "\"echo\"\nfile = \"" + PluginDir + "example.so\"\n" + Gps)});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  const std::string Url = "ws://127.0.0.1:" + std::to_string(Robot.Reported("web")) + "/";
  // The steps run in order and are counted from 0, which is what Done refers to. Data is published
  // once as an object with a text and once as a bare string, since both forms are accepted. The
  // last two pairs send a request that must be refused, an unknown channel and a topic of no
  // plugin, and wait for the status that says so.
  cViewer Viewer(Url, json::array({
                          {{"subscribe", {"/echo", "/dravon/log"}}},
                          {{"await", "/dravon/log"}},
                          {{"await", "/echo"}},
                          {{"advertise", "/echo"}},
                          {{"publish", "/echo"}, {"data", {{"text", "from the view n=2"}}}},
                          {{"await", "/echo"}},
                          {{"publish", "/echo"}, {"data", "as a string"}},
                          {{"await", "/echo"}},
                          {{"raw", R"({"op":"subscribe","subscriptions":[{"id":7,"channelId":4242}]})"}},
                          {{"status", "no channel 4242"}},
                          {{"raw", R"({"op":"advertise","channels":[{"id":9,"topic":"/elsewhere","encoding":"json"}]})"}},
                          {{"status", "/elsewhere"}},
                      }));
  // The log subscription must stand before Client connects, or the line about its arrival would be
  // gone before the viewer listens.
  ASSERT_TRUE(Viewer.Done(0)) << Viewer.Child.Result().Out << Viewer.Child.Result().Err;
  cLineClient Client(Robot.Port);  // its arrival is logged
  ASSERT_TRUE(Viewer.Done(1)) << Viewer.Child.Result().Out;
  // Sent only after step 1 has seen the log line, so the script is already on its way to awaiting
  // /echo. The viewer's own two messages follow this one, which fixes the order compared below.
  Client.Write("SEND speed=1.5 mode=auto count=3\n");
  const std::vector<json> Events = Viewer.Events();

  const std::vector<json> Info = OfKind(Events, "serverInfo");
  ASSERT_EQ(Info.size(), 1u);
  EXPECT_EQ(Info[0]["name"], "dravon-server " + Dravon::GetVersionText());
  // Without a replay the server offers publishing only and no clock of its own.
  EXPECT_EQ(Info[0]["capabilities"], json::array({"clientPublish"}));
  EXPECT_EQ(Info[0]["supportedEncodings"], json::array({"json"}));
  EXPECT_EQ(Info[0]["metadata"], json({{"host", HostName()}}));
  const std::vector<json> Advertised = OfKind(Events, "advertise");
  ASSERT_EQ(Advertised.size(), 1u);
  std::vector<std::string> Channels;
  // Each channel is flattened into one string, so a mismatch shows all five values at once and the
  // order of the channels is compared too.
  for (const json& Channel : Advertised[0]["channels"]) {
    Channels.push_back(std::to_string(Channel["id"].get<int>()) + " " + Channel["topic"].get<std::string>() + " " +
                       Channel["schemaName"].get<std::string>() + " " + Channel["encoding"].get<std::string>() + " " +
                       Channel["schemaEncoding"].get<std::string>());
    if (Channel["schemaName"] == "dravon.Text") {
      EXPECT_EQ(Channel["schema"], Dravon::Server::MessageJsonSchema);
    }
    // A schema travels as text inside the JSON, so it has to be parsed once more to show that it
    // is valid.
    EXPECT_NO_THROW(json::parse(Channel["schema"].get<std::string>())) << Channel;
  }
  EXPECT_EQ(Channels, Expected);

  std::vector<json> Echoed;
  for (const json& Message : OfKind(Events, "message", "/echo")) Echoed.push_back(Message["data"]);
  // Words of the form key=value become fields beside the full text, with numbers as numbers: speed
  // is 1.5, count is 3 and mode stays a string. In "from the view n=2" only n qualifies, and a
  // text without such words gives "text" alone.
  EXPECT_EQ(Echoed, (std::vector<json>{
                        {{"text", "speed=1.5 mode=auto count=3"}, {"speed", 1.5}, {"mode", "auto"}, {"count", 3}},
                        {{"text", "from the view n=2"}, {"n", 2}},
                        {{"text", "as a string"}},
                    }));
  // The log line of the client's arrival, as the Log panel reads it.
  const std::vector<json> Logged = OfKind(Events, "message", "/dravon/log");
  ASSERT_FALSE(Logged.empty());
  // The first log message is the client's arrival because nothing else is expected to be logged
  // between the subscription and the connection.
  const json& Line = Logged[0]["data"];
  EXPECT_TRUE(std::regex_match(Line["message"].get<std::string>(), std::regex("Client tcp:127\\.0\\.0\\.1:[0-9]+ connected")))
      << Line;
  // Level 2 is INFO in the foxglove.Log schema.
  EXPECT_EQ(Line["level"], 2);
  EXPECT_EQ(Line["name"], "server");
  EXPECT_EQ(Line["file"], "");
  EXPECT_EQ(Line["line"], 0);
  const uint64_t Stamped = Line["timestamp"]["sec"].get<uint64_t>() * 1000000000u + Line["timestamp"]["nsec"].get<uint64_t>();
  const uint64_t Sent = std::stoull(Logged[0]["time"].get<std::string>());
  // Adding 1000000 before comparing allows a difference of up to about 1 ms either way without
  // signed numbers. If Sent is 400 ns earlier, the subtraction wraps and the addition brings it
  // back to 999600, which passes; a larger lead stays a huge number and fails.
  EXPECT_LT(Sent - Stamped + 1000000, 2000000u) << "the line's own time and its message time are one moment";

  std::vector<std::string> Statuses;
  for (const json& Status : OfKind(Events, "status"))
    Statuses.push_back(std::to_string(Status["level"].get<int>()) + " " + Status["message"].get<std::string>());
  // The leading 2 is the protocol's level for an error. Both refusals reach the viewer as a status
  // and leave it connected.
  EXPECT_EQ(Statuses, (std::vector<std::string>{
                          "2 no channel 4242 to subscribe",
                          "2 channel 9: /elsewhere is no plugin's topic; a viewer publishes on /<plugin id> alone"}));
  Robot.Child.Signal(SIGTERM);
  EXPECT_EQ(Robot.Child.Finish().ExitStatus, 0);
}

// While a replay runs, the viewer's clock is the recording's: serverInfo
// declares "time", Time frames and message times carry the replay's clock
// (a recording of 2.001 s at 12:47:08.221Z), not the wall clock.
TEST(LiveViewTest, AReplaysClockIsTheViewersClock) {
  cScratchDirectory Scratch;
  // The replay starts paused, so nothing is played before the viewer has subscribed. The rate of 4
  // shortens the wait for the recording's messages.
  cServer Robot(Server, {"-c", Scratch.Write("robot.toml", "[server]\ntcp_port = 0\nudp_port = 0\n[replay]\nfile = \"" +
                                                           SourceDir + "examples/recordings/bumper.mcap\"\npaused = "
                                                           "true\nrate = 4\n")});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cViewer Viewer("ws://127.0.0.1:" + std::to_string(Robot.Reported("web")) + "/",
                 json::array({{{"subscribe", {"/board"}}}, {{"await", "/board"}}, {{"await", "/board"}}}));
  ASSERT_TRUE(Viewer.Done(0)) << Viewer.Child.Result().Out << Viewer.Child.Result().Err;
  cLineClient Client(Robot.Port);
  // Playing starts only now, after step 0, so the messages the script awaits cannot pass unheard.
  EXPECT_EQ(TestSupport::Ask(Client, "REPLAY PLAY"), "OK");
  const std::vector<json> Events = Viewer.Events();
  const std::vector<json> Info = OfKind(Events, "serverInfo");
  ASSERT_EQ(Info.size(), 1u);
  // "time" tells the viewer to follow the server's clock instead of its own.
  EXPECT_EQ(Info[0]["capabilities"], json::array({"clientPublish", "time"}));
  const uint64_t Start = 1798202828221000000u, End = 1798202830223000000u;  // the recording's first and last
  const std::vector<json> Heard = OfKind(Events, "message", "/board"), Times = OfKind(Events, "time");
  ASSERT_EQ(Heard.size(), 2u);
  // With fewer than two Time frames the check for a forward clock would compare nothing.
  ASSERT_GE(Times.size(), 2u);
  // Zero lets the first time pass; after that an equal time is accepted and an earlier one is not.
  uint64_t Before = 0;
  for (const json& Time : Times) {
    const uint64_t At = std::stoull(Time["time"].get<std::string>());
    EXPECT_GE(At, Start);
    EXPECT_LE(At, End);
    EXPECT_GE(At, Before) << "the replay's clock goes forward";
    Before = At;
  }
  // Message times must lie within the recording as well. A wall-clock time would fall outside
  // these two bounds.
  for (const json& Message : Heard) {
    const uint64_t At = std::stoull(Message["time"].get<std::string>());
    EXPECT_GE(At, Start);
    EXPECT_LE(At, End);
  }
  Robot.Child.Signal(SIGTERM);
  EXPECT_EQ(Robot.Child.Finish().ExitStatus, 0);
}


// Frames no viewer of the protocol sends close the viewer that sent them,
// with the reason; the server and the other viewers go on.
TEST(LiveViewTest, BrokenFramesCloseTheirViewerAlone) {
  cScratchDirectory Scratch;
  cServer Robot(Server, {"-c", Scratch.Write("robot.toml", "[server]\ntcp_port = 0\nudp_port = 0\n[[plugin]]\nid = "
                                                           "\"echo\"\nfile = \"" + PluginDir + "example.so\"\n")});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  const unsigned short Web = Robot.Reported("web");
  cRawViewer Steady(Web);
  ASSERT_TRUE(Steady.Upgraded);
  // Taken off the connection here, so the single frame counted at the end can only be the message.
  EXPECT_EQ(Steady.Read(300).size(), 2u);  // serverInfo, advertise
  // Channel 1 is echo, the only plugin configured. The id 0 is the viewer's own choice and comes
  // back in each message frame of this subscription.
  Steady.Send(R"({"op":"subscribe","subscriptions":[{"id":0,"channelId":1}]})");
  // Three kinds of fault: text that does not parse, valid JSON of the wrong shape, and nesting
  // beyond the limit. The 40 open brackets are unfinished JSON too, but the reason must name the
  // depth. For malformed JSON only the beginning is compared, as the parser's own words follow.
  const struct {
    std::string Frame, Reason;
  } Cases[] = {
      {"{\"op\":", "malformed JSON: "},
      {"[1,2]", "a text frame that is not a JSON object with a string \"op\""},
      {"{\"op\":3}", "a text frame that is not a JSON object with a string \"op\""},
      {std::string(40, '['), "JSON nested deeper than 16 levels"},
  };
  for (const auto& Case : Cases) {
    // A fresh viewer for each case, because the close ends the connection.
    cRawViewer Other(Web);
    ASSERT_TRUE(Other.Upgraded);
    (void)Other.Read(200);
    Other.Send(Case.Frame);
    const std::vector<cRawViewer::tFrame> Frames = Other.Read(1000);
    ASSERT_FALSE(Frames.empty()) << Case.Frame;
    // The close frame has to be the last one heard. Opcode 8 is WebSocket's close.
    const cRawViewer::tFrame& Close = Frames.back();
    ASSERT_EQ(Close.Opcode, 8) << Case.Frame;
    ASSERT_GE(Close.Payload.size(), 2u);
    // A close frame begins with its code, high byte first: 03 EF gives 3 * 256 + 239 = 1007, the
    // code for data that does not fit its message type. The casts stop EF from turning negative.
    EXPECT_EQ((static_cast<unsigned char>(Close.Payload[0]) << 8) | static_cast<unsigned char>(Close.Payload[1]), 1007)
        << Case.Frame;
    EXPECT_EQ(Close.Payload.substr(2, Case.Reason.size()), Case.Reason) << Case.Frame;
  }
  // The steady viewer heard on.
  cLineClient Client(Robot.Port);
  EXPECT_EQ(TestSupport::Ask(Client, "SEND still here"), "OK");
  const std::vector<cRawViewer::tFrame> Heard = Steady.Read(500);
  ASSERT_EQ(Heard.size(), 1u);
  EXPECT_EQ(Heard[0].Opcode, 2);
  // A message frame is binary: one byte 1, the subscription id in four bytes, the time in eight,
  // then the JSON from offset 1 + 4 + 8 = 13. The length 5 is given explicitly because the literal
  // contains zero bytes.
  EXPECT_EQ(Heard[0].Payload.substr(0, 5), std::string("\x01\0\0\0\0", 5));
  EXPECT_EQ(Heard[0].Payload.substr(13), R"({"text":"still here"})");
  Robot.Child.Signal(SIGTERM);
  EXPECT_EQ(Robot.Child.Finish().ExitStatus, 0);
}

// An op's refusals come as one status, however many entries it has: a
// viewer cannot make the server answer each of 30,000 bad ids.
TEST(LiveViewTest, AnOpsRefusalsComeAsOneStatus) {
  cScratchDirectory Scratch;
  cServer Robot(Server, {"-c", Scratch.Write("robot.toml", "[server]\ntcp_port = 0\nudp_port = 0\n[[plugin]]\nid = "
                                                           "\"echo\"\nfile = \"" + PluginDir + "example.so\"\n")});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cRawViewer Viewer(Robot.Reported("web"));
  ASSERT_TRUE(Viewer.Upgraded);
  EXPECT_EQ(Viewer.Read(300).size(), 2u);  // serverInfo, advertise
  std::string Ids = "0";
  for (int Index = 1; Index < 30000; ++Index) Ids += ",0";
  const struct {
    std::string Frame, Status;
  } Cases[] = {
      {R"({"op":"unsubscribe","subscriptionIds":[)" + Ids + "]}",
       "unsubscribe: 30000 entries refused; the first: no subscription 0 to unsubscribe; no subscription 0 to "
       "unsubscribe; no subscription 0 to unsubscribe"},
      {R"({"op":"subscribe","subscriptions":[{"id":5,"channelId":1},{"id":6,"channelId":4242}]})",
       "no channel 4242 to subscribe"},
      {R"({"op":"subscribe","subscriptions":[{"id":5,"channelId":1},{"id":"x"}]})",
       "subscribe: 2 entries refused; the first: subscription 5 is in use already; a subscription needs a numeric "
       "\"id\" and \"channelId\""},
  };
  for (const auto& Case : Cases) {
    Viewer.Send(Case.Frame);
    const std::vector<cRawViewer::tFrame> Frames = Viewer.Read(500);
    ASSERT_EQ(Frames.size(), 1u) << Case.Status;
    EXPECT_EQ(Frames[0].Opcode, 1);
    EXPECT_EQ(json::parse(Frames[0].Payload), json({{"op", "status"}, {"level", 2}, {"message", Case.Status}}));
  }
  // Subscription 5 was made: the echo's messages come on it.
  cLineClient Client(Robot.Port);
  EXPECT_EQ(TestSupport::Ask(Client, "SEND heard"), "OK");
  const std::vector<cRawViewer::tFrame> Heard = Viewer.Read(500);
  ASSERT_EQ(Heard.size(), 1u);
  EXPECT_EQ(Heard[0].Payload.substr(0, 5), std::string("\x01\x05\0\0\0", 5));
  Robot.Child.Signal(SIGTERM);
  EXPECT_EQ(Robot.Child.Finish().ExitStatus, 0);
}

// A viewer that stops reading while a plugin floods holds at most its
// buffer: the oldest go, and once it reads again it hears how many (which,
// with what it got, is every message) and then the newest. Another viewer
// is served all along.
TEST(LiveViewTest, AStalledViewerCostsBoundedBytesAndIsToldWhatItMissed) {
  cScratchDirectory Scratch;
  // The flooding client hears nothing itself, and echo's box keeps the whole flood.
  cServer Robot(Server, {"-c", Scratch.Write("robot.toml", "[server]\ntcp_port = 0\nudp_port = 0\nlive_buffer = 65536\n"
                                                           "clients = \"none\"\nbox_limit = 100000\n"
                                                           "[[plugin]]\nid = \"echo\"\nfile = \"" + PluginDir +
                                                           "example.so\"\n")});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  const unsigned short Web = Robot.Reported("web");
  // Subscribes, then does not read again until the flood is over, so its messages pile up in the
  // socket buffers and then in the server's.
  cRawViewer Stalled(Web);
  ASSERT_TRUE(Stalled.Upgraded);
  EXPECT_EQ(Stalled.Read(300).size(), 2u);
  Stalled.Send(R"({"op":"subscribe","subscriptions":[{"id":5,"channelId":1}]})");
  // At about 300 bytes each this makes some 12 MB, far more than the live buffer and the sockets
  // are expected to hold, so messages have to be dropped.
  const int Count = 40000;
  // A text that occurs once. It ends the steady viewer's "until" step and marks the newest message
  // for the stalled one.
  const std::string Last = "n=" + std::to_string(Count - 1) + " the last";
  cViewer Steady("ws://127.0.0.1:" + std::to_string(Web) + "/",
                 json::array({{{"subscribe", {"/echo"}}}, {{"until", {{"topic", "/echo"}, {"text", Last}}}}}), 60000);
  // The flood must wait for this subscription. Otherwise the steady viewer could miss messages, in
  // the worst case the last one its script waits for.
  ASSERT_TRUE(Steady.Done(0)) << Steady.Child.Result().Out << Steady.Child.Result().Err;
  // The flood: each TO echo comes back on /echo, 300 bytes of JSON.
  cLineClient Client(Robot.Port);
  const std::string Padding(260, 'x');
  std::string Batch;
  for (int Index = 0; Index < Count; ++Index) {
    Batch += "TO echo n=" + std::to_string(Index) + (Index == Count - 1 ? " the last" : " " + Padding) + "\n";
    // Sends in batches of roughly 60 kB instead of one write per message; the second condition
    // sends the remainder, which may be smaller.
    if (Batch.size() > 60000 || Index == Count - 1) {
      Client.Write(Batch);
      Batch.clear();
      std::string Line;
      while (Client.ReadLine(&Line, 0)) {
      }
    }
  }
  // Returns once the steady viewer has heard the last message, so the whole flood has passed
  // before the stalled viewer reads again.
  const std::vector<json> Events = Steady.Events();
  const std::vector<json> Heard = OfKind(Events, "message", "/echo");
  ASSERT_FALSE(Heard.empty());
  EXPECT_EQ(Heard.back()["data"]["text"], Last);
  // Reading again: what waited (within the buffer and the sockets' own),
  // the warning, the newest.
  unsigned long Got = 0, Dropped = 0, Bytes = 0;
  std::string Newest;
  std::vector<std::string> Warnings;
  // Reading makes room, after which the server can send more, so several rounds of 700 ms collect
  // what comes late.
  for (int Round = 0; Round < 3; ++Round) {
    for (const cRawViewer::tFrame& Frame : Stalled.Read(700)) {
      // Text frames (opcode 1) carry the status messages and binary frames (opcode 2) the data, so
      // the two are counted separately.
      if (Frame.Opcode == 1) {
        const json Status = json::parse(Frame.Payload);
        const std::string Message = Status["message"];
        Warnings.push_back(Message.substr(0, 33));
        std::smatch Number;
        ASSERT_TRUE(std::regex_search(Message, Number, std::regex("^Send buffer limit reached: ([0-9]+) messages? dropped")))
            << Message;
        // Added up, since the server may report the drops in more than one warning and each gives
        // a number of its own.
        Dropped += std::stoul(Number[1]);
        EXPECT_EQ(Status["level"], 1);
      } else if (Frame.Opcode == 2 && Frame.Payload.size() > 13 && Frame.Payload[0] == 1) {
        // Bytes 1 to 4 hold the subscription id, which must be the 5 this viewer chose.
        EXPECT_EQ(Le(Frame.Payload, 1, 4), 5u);
        ++Got;
        Bytes += Frame.Payload.size();
        // Overwritten by each message, so at the end it holds the one that came last.
        Newest = json::parse(Frame.Payload.substr(13))["text"];
      }
    }
  }
  EXPECT_FALSE(Warnings.empty());
  EXPECT_EQ(Newest, Last);
  // Sockets hold some on either side; what the server kept is the rest.
  EXPECT_LT(Bytes, 65536u + 4u * 1024 * 1024) << Got << " frames";
  // Nothing may vanish unreported: each of the 40000 messages was either heard or counted in a
  // warning.
  EXPECT_EQ(Got + Dropped, static_cast<unsigned long>(Count)) << Got << " heard, " << Dropped << " dropped";
  // The metrics count the drops too.
  const TestSupport::tResponse Metrics =
      Http(Web, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::smatch Counted;
  // The line ends on both sides make the pattern match the whole sample line and not a comment
  // line that mentions the same metric.
  ASSERT_TRUE(std::regex_search(Metrics.Body, Counted, std::regex("\ndravon_live_dropped_total ([0-9]+)\n")));
  // At least, and not exactly, because the total is not limited to this one viewer.
  EXPECT_GE(std::stoul(Counted[1]), Dropped);
  Robot.Child.Signal(SIGTERM);
  const TestSupport::tChildResult Result = Robot.Child.Finish();
  EXPECT_EQ(Result.ExitStatus, 0);
  EXPECT_NE(Result.Err.find("messages dropped, it reads slower than the robot sends"), std::string::npos);
}

}  // namespace
