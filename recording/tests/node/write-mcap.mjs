// Writes an MCAP file with the format's own TypeScript writer, as another
// program would record a robot: a plugin channel "/board" (20 messages
// minus an operator's every fifth, 10 ms apart) and a client channel, in
// chunks of 256 bytes, compressed with zstd or not at all.
//
//   node write-mcap.mjs <file> <zstd|none>
import { McapWriter } from "@mcap/core";
import { FileHandleWritable } from "@mcap/nodejs";
import zstd from "@foxglove/wasm-zstd";
import { open } from "node:fs/promises";

const [path, compression] = process.argv.slice(2);
await zstd.isLoaded;
const bytes = (text) => new TextEncoder().encode(text);
const handle = await open(path, "w");
const writer = new McapWriter({
  writable: new FileHandleWritable(handle),
  chunkSize: 256,
  compressChunk:
    compression === "zstd" ? (data) => ({ compression: "zstd", compressedData: zstd.compress(data) }) : undefined,
});
await writer.start({ profile: "", library: "mcap-js" });
const schemaId = await writer.registerSchema({
  name: "dravon.Text",
  encoding: "jsonschema",
  data: bytes('{"type":"object","properties":{"text":{"type":"string"}}}'),
});
const board = await writer.registerChannel({
  topic: "/board",
  messageEncoding: "json",
  schemaId,
  metadata: new Map([["kind", "plugin"], ["name", "serial"], ["version", "2"]]),
});
const operator = await writer.registerChannel({
  topic: "/tcp:127.0.0.1:5000/to/board",
  messageEncoding: "json",
  schemaId,
  metadata: new Map([["kind", "client"]]),
});
const base = 1798200000000000000n;
for (let index = 0; index < 20; ++index) {
  const time = base + BigInt(index) * 10000000n;
  const channelId = index % 5 === 4 ? operator : board;
  const data = bytes(JSON.stringify({ text: `speed=${index} n`, speed: index }));
  await writer.addMessage({ channelId, sequence: index, logTime: time, publishTime: time, data });
}
await writer.end();
await handle.close();
