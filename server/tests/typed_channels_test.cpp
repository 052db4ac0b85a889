// Typed channels in the real server: what plugins advertise and publish
// reaches the live view, the recording and the plugins that subscribe, as
// it was published, in process and (the .isolated run) through a plugin's
// own process; and a replay plays it back under its recorded topic.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "recording/mcap-reader.h"
#include "recording/mcap-writer.h"
#include "server/tests/line-client.h"
#include "server/tests/raw-viewer.h"
#include "server/tests/server-process.h"

namespace {

using nlohmann::json;
using TestSupport::cLineClient;
using TestSupport::cRawViewer;
using TestSupport::cScratchDirectory;
using TestSupport::cServer;

const std::string Server = DRAVON_SERVER_PATH;
const std::string TestPluginDir = DRAVON_TEST_PLUGIN_DIR;

// The plugin's answer to a TO (after the OK).
std::string Answer(cLineClient& Client, const std::string& To, const std::string& Command) {
  Client.Write("TO " + To + " " + Command + "\n");
  std::string Line;
  if (!Client.ReadLine(&Line, 3000) || Line != "OK") return "(no OK: " + Line + ")";
  return Client.ReadLine(&Line, 3000) ? Line : "(nothing)";
}

// "<id> <topic> <schema name> <encoding> <schema encoding>" of each channel
// of an advertise.
std::vector<std::string> Channels(const std::string& Advertise) {
  std::vector<std::string> Found;
  const json Message = json::parse(Advertise);
  for (const json& Channel : Message.at("channels"))
    Found.push_back(std::to_string(Channel["id"].get<int>()) + " " + Channel["topic"].get<std::string>() + " " +
                    Channel["schemaName"].get<std::string>() + " " + Channel["encoding"].get<std::string>() + " " +
                    Channel["schemaEncoding"].get<std::string>());
  return Found;
}

std::string Subscribe(uint32_t Subscription, uint32_t Channel) {
  return R"({"op":"subscribe","subscriptions":[{"id":)" + std::to_string(Subscription) + R"(,"channelId":)" +
         std::to_string(Channel) + "}]}";
}

// A message frame's subscription and payload, "<subscription> <payload>".
std::string Data(const cRawViewer::tFrame& Frame) {
  if (Frame.Opcode != 2 || Frame.Payload.size() < 13 || Frame.Payload[0] != 1) return "(not data)";
  uint32_t Subscription = 0;
  for (int Byte = 4; Byte >= 1; --Byte) Subscription = (Subscription << 8) | static_cast<unsigned char>(Frame.Payload[Byte]);
  return std::to_string(Subscription) + " " + Frame.Payload.substr(13);
}

TEST(TypedChannelsTest, WhatAPluginPublishesReachesViewersTheRecordingAndSubscribersAsItIs) {
  cScratchDirectory Scratch;
  ASSERT_EQ(mkdir((Scratch.Path + "/records").c_str(), 0755), 0);
  const std::string Typed = TestPluginDir + "test-typed.so";
  const std::string Config =
      std::string("[server]\ntcp_port = 0\nudp_port = 0\n") +
      (TestSupport::IsolatedRun() ? "isolate_plugins = true\n" : "") + "[[plugin]]\nid = \"cam\"\nfile = \"" +
      Typed + "\"\nargs = \"pose\"\n[[plugin]]\nid = \"bridge\"\nfile = \"" + Typed +
      "\"\n[[plugin]]\nid = \"odd.id\"\nfile = \"" + Typed +
      "\"\nargs = \"pose\"\n[record]\npath = \"records\"\ncompression = \"none\"\nflush_ms = 50\nlog_level = \"none\"\n";
  cServer Robot(Server, {"-c", Scratch.Write("robot.toml", Config)});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cRawViewer Viewer(Robot.Reported("web"));
  ASSERT_TRUE(Viewer.Upgraded);
  const std::vector<cRawViewer::tFrame> Greeting = Viewer.Read(300);
  ASSERT_EQ(Greeting.size(), 2u);
  // The text channels, the log, then the channels the plugins advertised
  // as they loaded; an identifier the viewers would need quoted is mapped.
  EXPECT_EQ(Channels(Greeting[1].Payload), (std::vector<std::string>{
                                               "1 /cam dravon.Text json jsonschema",
                                               "2 /bridge dravon.Text json jsonschema",
                                               "3 /odd_id dravon.Text json jsonschema",
                                               "4 /dravon/log foxglove.Log json jsonschema",
                                               "5 /cam/pose dravon.test.Pose json jsonschema",
                                               "6 /odd_id/pose dravon.test.Pose json jsonschema",
                                           }));
  EXPECT_EQ(json::parse(Greeting[1].Payload)["channels"][4]["schema"], R"({"type":"object"})");

  cLineClient Client(Robot.Port);
  // What the table refuses, each with its reason; the same channel again
  // is the same channel.
  EXPECT_EQ(Answer(Client, "cam", "adv pose dravon.test.Pose"), "MESSAGE cam channel 1");
  EXPECT_EQ(Answer(Client, "cam", "adv pose dravon.test.Other"),
            "MESSAGE cam refused the topic /cam/pose is advertised already with the schema dravon.test.Pose (json)");
  EXPECT_EQ(Answer(Client, "cam", "adv a//b dravon.test.Pose"),
            "MESSAGE cam refused the topic \"a//b\" is not one the viewers take: parts of letters, digits, '_' and "
            "'-', one '/' between them, at most 200 bytes");
  EXPECT_EQ(Answer(Client, "bridge", "sub cam"),
            "MESSAGE bridge refused a subscription is \"*\" or a whole topic such as /gps/fix, not \"cam\"");
  EXPECT_EQ(Answer(Client, "bridge", "sub /cam/pose"), "MESSAGE bridge subscribed");
  // A channel advertised later reaches a viewer that is there already.
  EXPECT_EQ(Answer(Client, "cam", "adv extra dravon.test.Extra"), "MESSAGE cam channel 3");
  const std::vector<cRawViewer::tFrame> Later = Viewer.Read(300);
  ASSERT_EQ(Later.size(), 1u);
  EXPECT_EQ(Channels(Later[0].Payload), (std::vector<std::string>{"7 /cam/extra dravon.test.Extra json jsonschema"}));

  Viewer.Send(Subscribe(10, 5));
  Viewer.Send(Subscribe(11, 7));
  EXPECT_TRUE(Viewer.Read(200).empty());
  // The bytes as published, whatever they are (not even checked as JSON);
  // the subscriber hears them with the data's own time.
  // (The two plugins answer on threads of their own, in either order.)
  std::set<std::string> Answers = {Answer(Client, "cam", R"(pub 1 1234567890 {"x":1.5,"label":"a b"})")};
  std::string Line;
  ASSERT_TRUE(Client.ReadLine(&Line, 3000));
  Answers.insert(Line);
  EXPECT_EQ(Answers, (std::set<std::string>{
                         "MESSAGE cam published 1",
                         R"(MESSAGE bridge got cam /cam/pose dravon.test.Pose json 1234567890 {"x":1.5,"label":"a b"})"}));
  EXPECT_EQ(Answer(Client, "cam", "pub 3 0 not json at all"), "MESSAGE cam published 1");
  // A channel of another plugin's, or none, is refused.
  EXPECT_EQ(Answer(Client, "cam", "pub 2 0 {}"), "MESSAGE cam published 0");
  EXPECT_EQ(Answer(Client, "cam", "pub 99 0 {}"), "MESSAGE cam published 0");
  EXPECT_EQ(Answer(Client, "odd.id", R"(pub 2 0 {"y":2})"), "MESSAGE odd.id published 1");
  std::vector<std::string> Heard;
  for (const cRawViewer::tFrame& Frame : Viewer.Read(300)) Heard.push_back(Data(Frame));
  EXPECT_EQ(Heard, (std::vector<std::string>{R"(10 {"x":1.5,"label":"a b"})", "11 not json at all"}));
  // Text messages go on as before, and never to a subscriber of channels.
  EXPECT_EQ(Answer(Client, "cam", "what"), "MESSAGE cam what? what");
  Robot.Child.Signal(SIGTERM);
  ASSERT_EQ(Robot.Child.Finish().ExitStatus, 0);

  // The recording holds each typed channel with its schema and each message
  // as published (its publish time the data's own), beside the text ones.
  Dravon::Recording::cMcapReader Reader;
  std::string Error, Listing;
  ASSERT_EQ(system(("ls " + Scratch.Path + "/records > " + Scratch.Path + "/list").c_str()), 0);
  std::ifstream List(Scratch.Path + "/list");
  std::getline(List, Listing);
  ASSERT_TRUE(Reader.Open(Scratch.Path + "/records/" + Listing, &Error)) << Error;
  std::vector<std::string> Typed_;
  Dravon::Recording::tMcapMessage Message;
  while (Reader.Next(&Message, &Error) == Dravon::Recording::cMcapReader::Next_Message) {
    const auto& Channel = Reader.GetChannels().at(Message.ChannelID);
    const auto& Schema = Reader.GetSchemas().at(Channel.SchemaID);
    if (Schema.Name == "dravon.Text") continue;
    std::string Meta;
    for (const auto& Entry : Channel.Metadata) Meta += " " + Entry.first + "=" + Entry.second;
    Typed_.push_back(Channel.Topic + " " + Schema.Name + " " + Schema.Encoding + " " + Schema.Data + " " +
                     Channel.MessageEncoding + Meta + " | " +
                     (Schema.Name == "dravon.test.Pose" && Channel.Topic == "/cam/pose"
                          ? std::to_string(Message.PublishTime) + " "
                          : "") +
                     Message.Data);
  }
  EXPECT_EQ(Error, "");
  EXPECT_EQ(Typed_, (std::vector<std::string>{
                        R"(/cam/pose dravon.test.Pose jsonschema {"type":"object"} json id=cam interface=5 kind=plugin )"
                        R"(name=test version=3 | 1234567890 {"x":1.5,"label":"a b"})",
                        R"(/cam/extra dravon.test.Extra jsonschema {"type":"object"} json id=cam interface=5 )"
                        R"(kind=plugin name=test version=3 | not json at all)",
                        R"(/odd_id/pose dravon.test.Pose jsonschema {"type":"object"} json id=odd.id interface=5 )"
                        R"(kind=plugin name=test version=3 | {"y":2})",
                    }));
}

#ifdef DRAVON_PROTOBUF_MADE
std::string Slurp(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// A binary encoding (protobuf, its schema a FileDescriptorSet, both made by
// protoc at build time): the viewer gets the schema in base64 and the
// message's bytes as published; the recording holds both as they are, and
// protoc reads the recorded message back.
TEST(TypedChannelsTest, ABinaryEncodingPassesThroughUntouched) {
  cScratchDirectory Scratch;
  ASSERT_EQ(mkdir((Scratch.Path + "/records").c_str(), 0755), 0);
  const std::string Made = DRAVON_PROTOBUF_MADE, Source = DRAVON_PROTOBUF_SOURCE;
  const std::string Schema = Slurp(Made + "reading.fds"), Reading = Slurp(Made + "reading.bin");
  ASSERT_EQ(Reading.size(), 22u);
  cServer Robot(Server, {"-c", Scratch.Write("robot.toml", std::string("[server]\ntcp_port = 0\nudp_port = 0\n") +
                                                           (TestSupport::IsolatedRun() ? "isolate_plugins = true\n" : "") +
                                                           "[[plugin]]\nid = \"meter\"\nfile = \"" + TestPluginDir +
                                                           "test-protobuf.so\"\n[record]\npath = \"records\"\n"
                                                           "compression = \"none\"\nlog_level = \"none\"\n")});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cRawViewer Viewer(Robot.Reported("web"));
  ASSERT_TRUE(Viewer.Upgraded);
  const std::vector<cRawViewer::tFrame> Greeting = Viewer.Read(300);
  ASSERT_EQ(Greeting.size(), 2u);
  EXPECT_EQ(Channels(Greeting[1].Payload).back(), "3 /meter/reading dravon.test.Reading protobuf protobuf");
  const TestSupport::tChildResult Encoded = TestSupport::Run("/usr/bin/base64", {"-w0", Made + "reading.fds"});
  EXPECT_EQ(json::parse(Greeting[1].Payload)["channels"][2]["schema"], Encoded.Out);
  Viewer.Send(Subscribe(1, 3));
  EXPECT_TRUE(Viewer.Read(200).empty());
  cLineClient Client(Robot.Port);
  EXPECT_EQ(Answer(Client, "meter", "pub"), "MESSAGE meter published 1");
  const std::vector<cRawViewer::tFrame> Heard = Viewer.Read(300);
  ASSERT_EQ(Heard.size(), 1u);
  EXPECT_EQ(Data(Heard[0]), "1 " + Reading);
  Robot.Child.Signal(SIGTERM);
  ASSERT_EQ(Robot.Child.Finish().ExitStatus, 0);

  ASSERT_EQ(system(("ls " + Scratch.Path + "/records > " + Scratch.Path + "/list").c_str()), 0);
  std::ifstream List(Scratch.Path + "/list");
  std::string Name, Error;
  std::getline(List, Name);
  Dravon::Recording::cMcapReader Reader;
  ASSERT_TRUE(Reader.Open(Scratch.Path + "/records/" + Name, &Error)) << Error;
  Dravon::Recording::tMcapMessage Message;
  // (After the client's "pub", on /meter/from-clients.)
  do
    ASSERT_EQ(Reader.Next(&Message, &Error), Dravon::Recording::cMcapReader::Next_Message) << Error;
  while (Reader.GetChannels().at(Message.ChannelID).Topic != "/meter/reading");
  const auto& Channel = Reader.GetChannels().at(Message.ChannelID);
  EXPECT_EQ(Channel.Topic, "/meter/reading");
  EXPECT_EQ(Channel.MessageEncoding, "protobuf");
  EXPECT_EQ(Reader.GetSchemas().at(Channel.SchemaID).Encoding, "protobuf");
  EXPECT_EQ(Reader.GetSchemas().at(Channel.SchemaID).Data, Schema);
  EXPECT_EQ(Message.Data, Reading);
  std::ofstream(Scratch.Path + "/recorded.bin", std::ios::binary) << Message.Data;
  const TestSupport::tChildResult Decoded =
      TestSupport::Run("/bin/sh", {"-c", std::string("'") + DRAVON_PROTOC + "' --proto_path='" + Source +
                                             "' --decode=dravon.test.Reading '" + Source + "reading.proto' < '" +
                                             Scratch.Path + "/recorded.bin'"});
  EXPECT_EQ(Decoded.Out, "value: 1.5\nlabel: \"front wheel\"\n") << Decoded.Err;
}
#endif

// A recording of the new layout: the sender's identifier from the metadata
// (its topic mapped), a typed channel with its schema, the log, and what it
// answered clients (left out).
TEST(TypedChannelsTest, AReplayPlaysTypedChannelsAndTheLogUnderTopicsOfTheirOwn) {
  cScratchDirectory Scratch;
  const std::string File = Scratch.Path + "/field.mcap";
  {
    Dravon::Recording::cMcapWriter Writer;
    Dravon::Recording::tMcapOptions Options;
    Options.Compression = "";
    std::string Error;
    ASSERT_TRUE(Writer.Open(File, Options, &Error)) << Error;
    const uint16_t Text = Writer.AddSchema("dravon.Text", "jsonschema", R"({"type":"object"})");
    const uint16_t Pose = Writer.AddSchema("dravon.test.Pose", "jsonschema", R"({"type":"object"})");
    const uint16_t Log = Writer.AddSchema("foxglove.Log", "jsonschema", R"({"type":"object"})");
    const Dravon::Recording::tStringMap Odd = {{"kind", "plugin"}, {"id", "odd.id"}, {"name", "test"}};
    const uint16_t Said = Writer.AddChannel(Text, "/odd_id", "json", Odd);
    const uint16_t Posed = Writer.AddChannel(Pose, "/odd_id/pose", "json", Odd);
    const uint16_t Logged = Writer.AddChannel(Log, "/dravon/log", "json", {{"kind", "log"}});
    const uint16_t Answered =
        Writer.AddChannel(Text, "/odd_id/to-clients", "json", {{"kind", "plugin"}, {"id", "odd.id"}, {"to", "clients"}});
    const uint64_t Base = 1798200000000000000ull;
    ASSERT_TRUE(Writer.WriteMessage(Said, 0, Base, Base, R"({"text":"hello"})", &Error));
    ASSERT_TRUE(Writer.WriteMessage(Posed, 0, Base + 1000, Base + 7, R"({"x":1})", &Error));
    ASSERT_TRUE(Writer.WriteMessage(Answered, 0, Base + 2000, Base + 2000, R"({"text":"yes","to":"tcp:1"})", &Error));
    ASSERT_TRUE(Writer.WriteMessage(Logged, 0, Base + 3000, Base + 3000, R"({"level":3,"message":"then"})", &Error));
    ASSERT_TRUE(Writer.Close(&Error)) << Error;
  }
  cServer Robot(Server, {"-c", Scratch.Write("robot.toml", "[server]\ntcp_port = 0\nudp_port = 0\n[replay]\nfile = \"" +
                                                           File + "\"\npaused = true\n")});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  cLineClient Client(Robot.Port);
  EXPECT_EQ(TestSupport::Ask(Client, "PLUGINS"), "PLUGIN odd.id replay 0 0 paused");
  cRawViewer Viewer(Robot.Reported("web"));
  ASSERT_TRUE(Viewer.Upgraded);
  const std::vector<cRawViewer::tFrame> Greeting = Viewer.Read(300);
  ASSERT_EQ(Greeting.size(), 2u);
  EXPECT_EQ(Channels(Greeting[1].Payload), (std::vector<std::string>{
                                               "1 /odd_id dravon.Text json jsonschema",
                                               "2 /dravon/log foxglove.Log json jsonschema",
                                               "3 /odd_id/pose dravon.test.Pose json jsonschema",
                                               "4 /dravon/replayed/log foxglove.Log json jsonschema",
                                           }));
  for (uint32_t Channel = 1; Channel <= 4; ++Channel) Viewer.Send(Subscribe(Channel * 10, Channel));
  EXPECT_TRUE(Viewer.Read(200).empty());
  std::string Line;
  EXPECT_EQ(TestSupport::Ask(Client, "REPLAY PLAY"), "OK");
  ASSERT_TRUE(Robot.Child.WaitForErr("ended: 3 messages sent"));
  // This server's own log lines come on channel 2 (the replay's start and
  // end); the recorded one on 4 alone.
  std::vector<std::string> Heard;
  for (const cRawViewer::tFrame& Frame : Viewer.Read(300))
    if (Frame.Opcode == 2 && Frame.Payload[0] == 1 && Data(Frame).compare(0, 3, "20 ") != 0) Heard.push_back(Data(Frame));
  EXPECT_EQ(Heard, (std::vector<std::string>{R"(10 {"text":"hello"})", R"(30 {"x":1})",
                                             R"(40 {"level":3,"message":"then"})"}));
  Robot.Child.Signal(SIGTERM);
  EXPECT_EQ(Robot.Child.Finish().ExitStatus, 0);
}

}  // namespace
