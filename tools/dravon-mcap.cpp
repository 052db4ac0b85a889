// dravon-mcap: what is in a recording (each channel with its schema), its
// messages as text (log lines as log lines, JSON as it is, other encodings
// by their length and schema), and the recovery of what a killed server
// left.
//
//   dravon-mcap info <file>
//   dravon-mcap cat <file> [--topic <topic>]
//   dravon-mcap recover <in> <out>
//
// Exit status 0, or 1 with "dravon-mcap: <why>" on stderr (a file that is
// not a recording, a fault inside it, a usage error: 2 prints the usage).
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "application/printable.h"
#include "recording/compression.h"
#include "recording/mcap-reader.h"
#include "recording/mcap-writer.h"
#include "application/utc-text.h"

namespace {

using namespace Dravon::Recording;

const char Usage[] =
    "usage: dravon-mcap info <file>\n"
    "       dravon-mcap cat <file> [--topic <topic>]\n"
    "       dravon-mcap recover <in> <out>\n";

// The status is always 1, so callers can end with "return Fault(...)". The whole text goes through
// Printable because it can carry bytes from the file or the command line. NextSaying uses it for
// its output alone and drops the status.
int Fault(const std::string& Why) {
  std::cerr << "dravon-mcap: " << Dravon::Printable(Why) << std::endl;
  return 1;
}


// The next message, each skip on the way said as it comes (*Skipped set):
// Next_Message, Next_End or Next_Fault.
cMcapReader::tNext NextSaying(cMcapReader& Reader, tMcapMessage* Message, std::string* Error, bool* Skipped) {
  // Callers never see Next_Skipped, because the loop uses it up here. *Skipped is set but never
  // cleared, so the caller must start it as false, and it then answers for the whole file.
  cMcapReader::tNext Next;
  while ((Next = Reader.Next(Message, Error)) == cMcapReader::Next_Skipped) {
    // Flushed first so that, where both streams reach one terminal, the complaint appears after
    // the messages that were read before it.
    std::cout.flush();
    Fault(*Error);
    *Skipped = true;
  }
  return Next;
}

// A string field of a JSON object, or "".
std::string Field(const nlohmann::json& Object, const char* Name) {
  // A field of another type gives "" too: get<std::string>() on a number would throw.
  auto Found = Object.find(Name);
  return Found != Object.end() && Found->is_string() ? Found->get<std::string>() : "";
}

// A message as a line says it, by its channel's schema:
//   dravon.Text   its text ("<client>: <text>" for a client's, "to <client>:
//                 <text>" for a plugin's answer to one)
//   foxglove.Log  "<level> <name>: <message>"
//   JSON          the JSON as recorded
//   other         "<n> bytes of <schema> (<encoding>)"
std::string TextOf(const tMcapMessage& Message, const tMcapChannel& Channel, const tMcapSchema* Schema) {
  // No schema and a schema without a name are treated alike from here on.
  const std::string SchemaName = Schema != nullptr ? Schema->Name : "";
  // Twelve bytes in "cdr" under schema "a.B" read "12 bytes of a.B (cdr)".
  if (Channel.MessageEncoding != "json")
    return std::to_string(Message.Data.size()) + " bytes of " + (SchemaName.empty() ? "no schema" : SchemaName) +
           " (" + Channel.MessageEncoding + ")";
  // The false turns exceptions off: text that is not JSON gives a discarded value, which is no
  // object, so both branches below are passed over and the raw data is returned.
  const nlohmann::json Parsed = nlohmann::json::parse(Message.Data, nullptr, false);
  if (SchemaName == "foxglove.Log" && Parsed.is_object()) {
    static const char* const Levels[] = {"unknown", "debug", "info", "warning", "error", "fatal"};
    const auto Level = Parsed.find("level");
    // A level that is missing or not an integer counts as 0, "unknown", as does a number outside 0
    // to 5 on the next line. Level 3 gives "warning".
    const int Number = Level != Parsed.end() && Level->is_number_integer() ? Level->get<int>() : 0;
    return std::string(Number >= 0 && Number <= 5 ? Levels[Number] : "unknown") + " " + Field(Parsed, "name") + ": " +
           Field(Parsed, "message");
  }
  // The contains() test has to come first: Parsed is const, and operator[] on a const object must
  // not be given a missing key. A channel without a schema is read as text too if it has this
  // shape.
  if ((SchemaName == "dravon.Text" || SchemaName.empty()) && Parsed.is_object() && Parsed.contains("text") &&
      Parsed["text"].is_string()) {
    const std::string From = Field(Parsed, "from"), To = Field(Parsed, "to");
    // "from" wins over "to": from "a", to "b" and text "hi" give "a: hi". With neither, the text
    // stands alone.
    return (!From.empty() ? From + ": " : !To.empty() ? "to " + To + ": " : "") + Parsed["text"].get<std::string>();
  }
  return Message.Data;
}

// All messages are read before the summary starts, since the times and counts are complete only
// then. A file that is merely not closed still gives status 0; a skipped chunk or a fault gives 1.
int Info(const std::string& Path) {
  cMcapReader Reader;
  std::string Error;
  if (!Reader.Open(Path, &Error)) return Fault(Error);
  std::map<uint16_t, uint64_t> Counts;
  uint64_t Messages = 0, First = 0, Last = 0;
  tMcapMessage Message;
  cMcapReader::tNext Next;
  bool Skipped = false;
  while ((Next = NextSaying(Reader, &Message, &Error, &Skipped)) == cMcapReader::Next_Message) {
    // The first message sets both ends, or First would stay at its initial 0. Log times need not
    // rise: 5, 3, 9 give First 3 and Last 9.
    First = Messages == 0 ? Message.LogTime : std::min(First, Message.LogTime);
    Last = Messages == 0 ? Message.LogTime : std::max(Last, Message.LogTime);
    ++Messages;
    ++Counts[Message.ChannelID];
  }
  std::cout << "file:        " << Dravon::Printable(Path) << "\n";
  std::cout << "library:     " << Dravon::Printable(Reader.GetLibrary()) << "\n";
  std::cout << "messages:    " << Messages << "\n";
  if (Messages != 0) {
    char Duration[32];
    // Nanoseconds to seconds: a difference of 1500000000 prints "1.500 s". Subtracting as integers
    // first keeps the precision that a double would lose on present-day times, and Last is never
    // below First, so it cannot wrap.
    std::snprintf(Duration, sizeof(Duration), "%.3f s", static_cast<double>(Last - First) / 1e9);
    std::cout << "start:       " << Dravon::UtcText(First) << "\nend:         " << Dravon::UtcText(Last) << "\nduration:    "
              << Duration << "\n";
  }
  std::string Compressions;
  uint64_t Chunks = 0;
  for (const auto& Entry : Reader.GetCompressions()) {
    // An empty name means uncompressed. Entries "" with 1 and "zstd" with 3 read "none (1 chunk),
    // zstd (3 chunks)".
    Compressions += (Compressions.empty() ? "" : ", ") + (Entry.first.empty() ? std::string("none") : Entry.first) +
                    " (" + std::to_string(Entry.second) + (Entry.second == 1 ? " chunk)" : " chunks)");
    Chunks += Entry.second;
  }
  std::cout << "chunks:      " << Chunks << (Compressions.empty() ? "" : ": " + Compressions) << "\n";
  // Only one state is printed, the gravest first: a file with skipped chunks that was also cut is
  // called damaged, not unclosed.
  if (Next == cMcapReader::Next_Fault) {
    std::cout << "state:       damaged: " << Dravon::Printable(Error) << "\n";
  } else if (Skipped) {
    std::cout << "state:       damaged: " << Reader.GetSkippedChunks()
              << (Reader.GetSkippedChunks() == 1 ? " chunk" : " chunks") << " skipped (" << Reader.GetSkippedBytes()
              << " bytes); the rest reads (dravon-mcap recover makes a copy without them)\n";
  } else if (Reader.IsCut() || !Reader.IsClosed()) {
    std::cout << "state:       not closed: whole up to byte " << Reader.GetWholeUpTo()
              << " (dravon-mcap recover makes a closed copy)\n";
  } else {
    std::cout << "state:       closed" << (Reader.IsDataCrcGood() ? "" : ", but its data CRC does not match") << "\n";
  }
  std::cout << "channels:\n";
  for (const auto& Entry : Reader.GetChannels()) {
    const tMcapChannel& Channel = Entry.second;
    std::string Kind;
    // Missing keys leave no gap: kind "plugin" and version "1.2" without a name give "plugin 1.2".
    for (const char* Key : {"kind", "name", "version"}) {
      auto Found = Channel.Metadata.find(Key);
      if (Found != Channel.Metadata.end()) Kind += (Kind.empty() ? "" : " ") + Found->second;
    }
    // A typed channel says its schema and encodings; a text channel is
    // dravon.Text in JSON.
    std::string Typed;
    const auto Schema = Reader.GetSchemas().find(Channel.SchemaID);
    if (Schema == Reader.GetSchemas().end())
      Typed = "  no schema (" + Channel.MessageEncoding + ")";
    else if (Schema->second.Name != "dravon.Text")
      Typed = "  " + Schema->second.Name + " (" + (Schema->second.Encoding.empty() ? "no schema" : Schema->second.Encoding) +
              ", " + Channel.MessageEncoding + ")";
    // operator[] adds a 0 for a channel that had no message, so it is listed with "0 messages".
    std::cout << "  " << Dravon::Printable(Channel.Topic) << "  " << Counts[Channel.ID]
              << (Counts[Channel.ID] == 1 ? " message" : " messages") << Dravon::Printable(Typed)
              << (Kind.empty() ? "" : "  (" + Dravon::Printable(Kind) + ")") << "\n";
  }
  // Error still holds the fault's text, as nothing after the loop writes to it. It is given on
  // both streams.
  return Next == cMcapReader::Next_Fault ? Fault(Error) : Skipped ? 1 : 0;
}

int Cat(const std::string& Path, const std::string& Topic) {
  cMcapReader Reader;
  std::string Error;
  if (!Reader.Open(Path, &Error)) return Fault(Error);
  tMcapMessage Message;
  cMcapReader::tNext Next;
  // With no topic asked for, TopicSeen starts true and the search for a missing topic below is
  // never made.
  bool Skipped = false, TopicSeen = Topic.empty();
  while ((Next = NextSaying(Reader, &Message, &Error, &Skipped)) == cMcapReader::Next_Message) {
    const tMcapChannel& Channel = Reader.GetChannels().at(Message.ChannelID);
    const std::string& Name = Channel.Topic;
    if (!Topic.empty() && Name != Topic) continue;
    TopicSeen = true;
    const auto Schema = Reader.GetSchemas().find(Channel.SchemaID);
    std::cout << Dravon::UtcText(Message.LogTime) << " " << Dravon::Printable(Name) << " "
              << Dravon::Printable(TextOf(Message, Channel, Schema == Reader.GetSchemas().end() ? nullptr : &Schema->second))
              << "\n";
  }
  std::cout.flush();
  // This comes before the topic check because the topic might lie beyond the fault, so its absence
  // would prove nothing.
  if (Next == cMcapReader::Next_Fault) return Fault(Error);
  if (!TopicSeen) {
    // Tells a topic that has a channel but no message from one the file does not know.
    bool Defined = false;
    std::string Topics;
    for (const auto& Entry : Reader.GetChannels()) {
      Defined = Defined || Entry.second.Topic == Topic;
      Topics += (Topics.empty() ? "" : ", ") + Entry.second.Topic;
    }
    return Fault(Path + (Defined ? " has no message on " + Topic : " has no topic " + Topic) + " (its topics: " +
                 (Topics.empty() ? "none" : Topics) + ")");
  }
  return Skipped ? 1 : 0;
}

// Writes a new recording message by message instead of copying bytes. The writer is opened inside
// the loop, on the first message or the end, because the compression to use is known only once the
// reader has got that far.
int Recover(const std::string& In, const std::string& Out) {
  cMcapReader Reader;
  std::string Error;
  if (!Reader.Open(In, &Error)) return Fault(Error);
  tMcapOptions Options;
  Options.Library = Reader.GetLibrary();
  Options.Profile = Reader.GetProfile();
  cMcapWriter Writer;
  // The writer gives out its own ids, so each id in the file has to be translated before it is
  // used in the copy.
  std::map<uint16_t, uint16_t> Schemas, Channels;  // the file's ids: the copy's
  uint64_t Messages = 0;
  tMcapMessage Message;
  cMcapReader::tNext Next;
  bool Opened = false, MetadataCopied = false, Skipped = false;
  // A skip is said as it comes; what follows it is copied on.
  while ((Next = NextSaying(Reader, &Message, &Error, &Skipped)) == cMcapReader::Next_Message ||
         Next == cMcapReader::Next_End) {
    if (!Opened) {
      // The compression of the first chunk, where the build has it.
      const auto& Used = Reader.GetCompressions();
      // With no chunk, or a compression this build lacks, the copy is uncompressed.
      Options.Compression = !Used.empty() && IsAvailable(Used.begin()->first) ? Used.begin()->first : "";
      if (!Writer.Open(Out, Options, &Error)) return Fault(Error);
      Opened = true;
    }
    if (!MetadataCopied) {
      for (const auto& Entry : Reader.GetMetadata())
        if (!Writer.WriteMetadata(Entry.Name, Entry.Values, &Error)) return Fault(Error);
      MetadataCopied = true;
    }
    // The end is tested only here so that a recording without messages still gets its writer
    // opened and its metadata copied.
    if (Next == cMcapReader::Next_End) break;
    // A channel is added at its first message, so one without messages does not reach the copy.
    if (Channels.count(Message.ChannelID) == 0) {
      const tMcapChannel& Channel = Reader.GetChannels().at(Message.ChannelID);
      uint16_t Schema = 0;
      // Id 0 means no schema and is passed on as 0. Others are added once: two channels that share
      // schema 4 lead to one AddSchema.
      if (Channel.SchemaID != 0) {
        if (Schemas.count(Channel.SchemaID) == 0) {
          const tMcapSchema& Given = Reader.GetSchemas().at(Channel.SchemaID);
          Schemas[Channel.SchemaID] = Writer.AddSchema(Given.Name, Given.Encoding, Given.Data);
        }
        Schema = Schemas[Channel.SchemaID];
      }
      Channels[Message.ChannelID] = Writer.AddChannel(Schema, Channel.Topic, Channel.MessageEncoding, Channel.Metadata);
    }
    if (!Writer.WriteMessage(Channels[Message.ChannelID], Message.Sequence, Message.LogTime, Message.PublishTime,
                             Message.Data, &Error))
      return Fault(Error);
    ++Messages;
  }
  const bool Damaged = Next == cMcapReader::Next_Fault;
  // Kept aside because Open and Close below are given Error as well and may overwrite it.
  const std::string Why = Error;
  // Reached unopened only when a fault came before any message; the copy is then a recording with
  // no messages.
  if (!Opened && !Writer.Open(Out, Options, &Error)) return Fault(Error);
  // Closed after a fault too, so what was read before it is kept in a finished file. The summary
  // follows, so nothing is called recovered if closing fails.
  if (!Writer.Close(&Error)) return Fault(Error);
  std::cout << Dravon::Printable(Out) << ": " << Messages << (Messages == 1 ? " message" : " messages") << " on "
            << Channels.size() << (Channels.size() == 1 ? " channel" : " channels") << " recovered";
  if (Damaged) {
    std::cout << ", up to a fault" << std::endl;
    return Fault(Why);
  }
  if (Skipped) {
    std::cout << " (" << Reader.GetSkippedChunks() << (Reader.GetSkippedChunks() == 1 ? " damaged chunk" : " damaged chunks")
              << " of " << Reader.GetSkippedBytes() << " bytes skipped)" << std::endl;
    return 1;
  }
  // Being cut short is what this command is meant to mend, so it is mentioned but the status stays
  // 0.
  if (Reader.IsCut() || !Reader.IsClosed())
    std::cout << " (the file was not closed: whole up to byte " << Reader.GetWholeUpTo() << ")";
  std::cout << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> Words(argv + 1, argv + argc);
  if (Words.size() == 2 && Words[0] == "info") return Info(Words[1]);
  if (Words.size() == 2 && Words[0] == "cat") return Cat(Words[1], "");
  // An empty topic here acts as no filter, since Cat takes "" for all topics.
  if (Words.size() == 4 && Words[0] == "cat" && Words[2] == "--topic") return Cat(Words[1], Words[3]);
  if (Words.size() == 3 && Words[0] == "recover") return Recover(Words[1], Words[2]);
  if (Words.size() == 1 && (Words[0] == "--help" || Words[0] == "-h")) {
    std::cout << Usage;
    return 0;
  }
  // A known command gets here only with the wrong words, such as "info" without a file. With no
  // words at all, only the usage is printed.
  if (!Words.empty() && Words[0] != "info" && Words[0] != "cat" && Words[0] != "recover")
    std::cerr << "dravon-mcap: unknown command '" << Dravon::Printable(Words[0]) << "'\n";
  else if (!Words.empty())
    std::cerr << "dravon-mcap: " << Dravon::Printable(Words[0]) << " takes other words\n";
  std::cerr << Usage;
  return 2;
}
