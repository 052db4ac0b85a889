// A recording that the format's own TypeScript writer made (node
// write-mcap.mjs, installed by the test set-up) replays in the real server:
// its plugin channel speaks again, its client channel stays silent.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "recording/compression.h"
#include "server/tests/server-process.h"

namespace {

const std::string Peers = DRAVON_NODE_PEERS_DIR;
const std::string Server = DRAVON_SERVER_PATH;

TEST(ReplayPeerTest, AFileOfTheFormatsOwnWriterReplays) {
  TestSupport::cScratchDirectory Scratch;
  const std::string Compression = Dravon::Recording::IsAvailable("zstd") ? "zstd" : "none";
  const std::string File = Scratch.Path + "/peer.mcap";
  ASSERT_EQ(std::system(("node '" + Peers + "/write-mcap.mjs' '" + File + "' " + Compression).c_str()), 0);
  const std::string Config = Scratch.Write(
      "robot.toml", "[server]\ntcp_port = 0\nudp_port = 0\n[replay]\nfile = \"peer.mcap\"\npaused = true\nrate = 10\n");
  TestSupport::cServer Robot(Server, {"-c", Config});
  ASSERT_NE(Robot.Port, 0) << Robot.Child.Result().Err;
  TestSupport::cLineClient Client(Robot.Port);
  // No interface version in another writer's metadata: 0.
  EXPECT_EQ(TestSupport::Ask(Client, "PLUGINS"), "PLUGIN board replay 2 0 paused");
  std::string Line;
  ASSERT_TRUE(Client.ReadLine(&Line));
  EXPECT_EQ(Line, "OK");
  EXPECT_EQ(TestSupport::Ask(Client, "REPLAY PLAY"), "OK");
  std::vector<std::string> Heard, Expected;
  for (int Index = 0; Index < 20; ++Index)
    if (Index % 5 != 4) Expected.push_back("MESSAGE board speed=" + std::to_string(Index) + " n");
  while (Heard.size() < Expected.size() && Client.ReadLine(&Line)) Heard.push_back(Line);
  EXPECT_EQ(Heard, Expected);
  ASSERT_TRUE(Robot.Child.WaitForErr("ended: 16 messages sent"));
  EXPECT_EQ(TestSupport::Ask(Client, "REPLAY"), "REPLAY ended " + Scratch.Path + "/peer.mcap at=0.180 of=0.180 rate=10");
  Robot.Child.Signal(SIGTERM);
  EXPECT_EQ(Robot.Child.Finish().ExitStatus, 0);
}

}  // namespace
