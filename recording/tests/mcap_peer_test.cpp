// Files the writer makes, read by the format's own TypeScript readers
// (@mcap/core through node, installed by the test set-up): the indexed
// reader that viewers use and the stream reader must both see every
// schema, channel, metadata record and message as written.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "recording/compression.h"
#include "recording/mcap-writer.h"

using namespace Dravon::Recording;
using nlohmann::json;

namespace {

// Writes one file per available compression with cMcapWriter, has a node script read it back, and
// compares the JSON that the script prints with values kept while writing. ReadWithPeer turns each
// outcome, even a failed start or output that isn't JSON, into a JSON value, so the test reports
// it through its own assertions. The writer has to be closed before the script runs, since the
// indexed reader needs the summary at the end of the file.
const std::string Peers = DRAVON_NODE_PEERS_DIR;

// What node read-mcap.mjs prints for Path.
json ReadWithPeer(const std::string& Path) {
  // Standard error joins standard output, so what node prints on a failure ends up in the returned
  // error text. The quotes keep a path with spaces in one argument.
  const std::string Command = "node '" + Peers + "/read-mcap.mjs' '" + Path + "' 2>&1";
  FILE* Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) return json{{"error", "cannot run node"}};
  std::string Output;
  char Buffer[65536];
  for (size_t Got; (Got = fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0;) Output.append(Buffer, Got);
  pclose(Pipe);
  // The first parse has exceptions off and only tests the text, so bad JSON comes back whole under
  // "error" instead of throwing.
  return json::parse(Output, nullptr, false).is_discarded() ? json{{"error", Output}} : json::parse(Output);
}

TEST(McapPeerTest, TheFormatsOwnReadersReadWhatTheWriterWrites) {
  char Template[] = "/tmp/dravon-mcap-peer-XXXXXX";
  ASSERT_NE(mkdtemp(Template), nullptr);
  const std::string Dir = Template;
  for (const std::string Compression : {"", "zstd", "lz4"}) {
    SCOPED_TRACE(Compression);
    if (!IsAvailable(Compression)) continue;
    const std::string Path = Dir + "/peer" + Compression + ".mcap";
    cMcapWriter Writer;
    std::string Error;
    ASSERT_TRUE(Writer.Open(Path, tMcapOptions{"", "dravon-server 0.04.01", Compression, 4000}, &Error)) << Error;
    const std::string Schema = R"({"type":"object","properties":{"text":{"type":"string"}}})";
    // The ids expected from both readers, schema 1 and channels 1 and 2, depend on the order of
    // these three calls.
    const uint16_t Text = Writer.AddSchema("dravon.Text", "jsonschema", Schema);
    const uint16_t Echo = Writer.AddChannel(Text, "/echo", "json", {{"kind", "plugin"}, {"name", "example"}});
    const uint16_t Client = Writer.AddChannel(Text, "/tcp:127.0.0.1:5000/to/echo", "json", {{"kind", "client"}});
    ASSERT_TRUE(Writer.WriteMetadata("dravon", {{"host", "robot"}}, &Error)) << Error;
    json Messages = json::array();
    for (uint32_t Index = 0; Index < 500; ++Index) {
      // One message in four goes to Client, so its 125 interleave with Echo's 375 and a reader
      // that grouped them by channel would fail the comparison.
      const uint16_t Channel = Index % 4 == 0 ? Client : Echo;
      const std::string Data = R"({"text":"speed=)" + std::to_string(Index) + R"(","speed":)" + std::to_string(Index) + "}";
      const uint64_t Time = 1766318400000000000ull + Index * 20000000ull;
      ASSERT_TRUE(Writer.WriteMessage(Channel, Index, Time, Time, Data, &Error)) << Error;
      // The time is kept as text because values near 1.77e18 lie above 2^53, where a JavaScript
      // number can't hold every integer.
      Messages.push_back({Channel, Index, std::to_string(Time), Data});
    }
    ASSERT_TRUE(Writer.Close(&Error)) << Error;

    const json Read = ReadWithPeer(Path);
    ASSERT_TRUE(Read.contains("indexed")) << Read.dump();
    const json& Indexed = Read["indexed"];
    ASSERT_FALSE(Indexed.contains("error")) << Indexed.dump();
    EXPECT_EQ(Indexed["library"], "dravon-server 0.04.01");
    // Dumping the schema as a JSON string escapes its quotes, since it is expected back as text
    // and not as a nested object.
    EXPECT_EQ(Indexed["schemas"], json::parse(R"([[1,"dravon.Text","jsonschema",)" + json(Schema).dump() + "]]"));
    EXPECT_EQ(Indexed["channels"],
              json::parse(R"([[1,1,"/echo","json",{"kind":"plugin","name":"example"}],)"
                          R"([2,1,"/tcp:127.0.0.1:5000/to/echo","json",{"kind":"client"}]])"));
    EXPECT_EQ(Indexed["messageCount"], "500");
    // A message with a three-digit index takes 9 + 22 + 32 = 63 bytes as a record, so the 500 come
    // to about 31,000 bytes against the 4000 given to Open.
    EXPECT_GT(Indexed["chunks"].get<int>(), 3);
    EXPECT_EQ(Indexed["metadata"], json::parse(R"([["dravon",{"host":"robot"}]])"));
    EXPECT_EQ(Indexed["messages"], Messages);
    const json& Stream = Read["stream"];
    ASSERT_FALSE(Stream.contains("error")) << Stream.dump();
    EXPECT_EQ(Stream["done"], true);
    EXPECT_EQ(Stream["messages"], Messages);
    EXPECT_EQ(Stream["kinds"]["Footer"], 1);
    EXPECT_EQ(Stream["kinds"]["Statistics"], 1);
    EXPECT_EQ(Stream["kinds"]["Channel"], 4);  // in the chunks and in the summary
  }
  // A failed ASSERT returns before this line, which leaves the files in place for a look.
  ASSERT_EQ(std::system(("rm -rf " + Dir).c_str()), 0);
}

}  // namespace
