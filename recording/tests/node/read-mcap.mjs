// Reads an MCAP file with the format's own TypeScript readers and prints
// what they found, as one JSON object: what the indexed reader (the one
// viewers use) gives, and what the stream reader gives.
//
//   node read-mcap.mjs <file>
import { McapIndexedReader, McapStreamReader } from "@mcap/core";
import { FileHandleReadable } from "@mcap/nodejs";
import { loadDecompressHandlers } from "@mcap/support";
import { open, readFile } from "node:fs/promises";

const path = process.argv[2];
const decompressHandlers = await loadDecompressHandlers();
const text = (bytes) => new TextDecoder().decode(bytes);
const result = {};

try {
  const handle = await open(path, "r");
  const reader = await McapIndexedReader.Initialize({ readable: new FileHandleReadable(handle), decompressHandlers });
  const messages = [];
  for await (const message of reader.readMessages()) {
    messages.push([message.channelId, message.sequence, String(message.logTime), text(message.data)]);
  }
  const metadata = [];
  for await (const entry of reader.readMetadata()) metadata.push([entry.name, Object.fromEntries(entry.metadata)]);
  result.indexed = {
    library: reader.header.library,
    channels: [...reader.channelsById.values()].map((c) => [c.id, c.schemaId, c.topic, c.messageEncoding,
      Object.fromEntries(c.metadata)]),
    schemas: [...reader.schemasById.values()].map((s) => [s.id, s.name, s.encoding, text(s.data)]),
    messageCount: String(reader.statistics.messageCount),
    chunks: reader.chunkIndexes.length,
    metadata,
    messages,
  };
  await handle.close();
} catch (error) {
  result.indexed = { error: String(error.message ?? error) };
}

try {
  const stream = new McapStreamReader({ decompressHandlers });
  stream.append(new Uint8Array(await readFile(path)));
  const kinds = {};
  const messages = [];
  for (let record; (record = stream.nextRecord()) !== undefined;) {
    kinds[record.type] = (kinds[record.type] ?? 0) + 1;
    if (record.type === "Message") {
      messages.push([record.channelId, record.sequence, String(record.logTime), text(record.data)]);
    }
  }
  result.stream = { done: stream.done(), kinds, messages };
} catch (error) {
  result.stream = { error: String(error.message ?? error) };
}

process.stdout.write(JSON.stringify(result) + "\n");
