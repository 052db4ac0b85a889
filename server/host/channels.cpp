/*
 * Keeps the typed channels that senders advertise, records who subscribes to which topic, and
 * packs typed messages into ordinary tMessageData records. Advertise builds and checks a topic,
 * then adds a channel or returns the equal one it already has; a channel's ID is its place in
 * Channels plus one, and ByTopic maps the topic to that ID. One mutex guards the table's state.
 * TypedRecord and ReadTypedRecord use no table state, but they share one byte layout and must be
 * changed together.
 */
#include "server/host/channels.h"

#include <algorithm>
#include <cstring>

namespace Dravon {
namespace Server {

// TypedRecord puts this byte in front of the owner in From, and ReadTypedRecord takes it off
// again.
const char TypedMark = '\x01';

namespace {

// Spelled out as ranges so that the answer does not depend on the locale, as isalnum would.
bool IsNameByte(char Byte) {
  return (Byte >= 'a' && Byte <= 'z') || (Byte >= 'A' && Byte <= 'Z') || (Byte >= '0' && Byte <= '9') ||
         Byte == '_' || Byte == '-';
}

// Parts of name bytes with one '/' between them: "fix", "imu/raw".
bool IsRelativeTopic(const std::string& Topic) {
  if (Topic.empty() || Topic.front() == '/' || Topic.back() == '/') return false;
  char Before = '/';
  for (char Byte : Topic) {
    // A '/' is refused when the byte before it was one too, so "imu//raw" fails at its second
    // slash and "imu/raw" passes.
    if (Byte == '/' ? Before == '/' : !IsNameByte(Byte)) return false;
    Before = Byte;
  }
  return true;
}

bool IsPrintable(const std::string& Text) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
  // control bytes, so UTF-8 text would be refused. Empty text passes, so callers test for it
  // themselves.
  for (char Byte : Text)
    if (static_cast<unsigned char>(Byte) < 0x20 || Byte == 0x7f) return false;
  return true;
}

// The topic is not compared, because Advertise has already found the known channel by its topic.
bool SameAdvert(const Plugins::tChannelAdvert& A, const Plugins::tChannelAdvert& B) {
  return A.SchemaName == B.SchemaName && A.SchemaEncoding == B.SchemaEncoding && A.Schema == B.Schema &&
         A.MessageEncoding == B.MessageEncoding;
}

// Lowest byte first on any machine: 0x01020304 is written as 04 03 02 01.
void PutU32(std::string* Out, uint32_t Value) {
  for (int Byte = 0; Byte < 4; ++Byte) Out->push_back(static_cast<char>((Value >> (8 * Byte)) & 0xff));
}
void PutText(std::string* Out, const std::string& Text) {
  PutU32(Out, static_cast<uint32_t>(Text.size()));
  *Out += Text;
}
bool GetU32(const std::string& In, size_t* At, uint32_t* Value) {
  // *At must not be past the end of In, or the unsigned subtraction would wrap. On failure *At
  // stays where it was.
  if (In.size() - *At < 4) return false;
  *Value = 0;
  for (int Byte = 3; Byte >= 0; --Byte) *Value = (*Value << 8) | static_cast<unsigned char>(In[*At + Byte]);
  *At += 4;
  return true;
}
bool GetText(const std::string& In, size_t* At, std::string* Text) {
  uint32_t Size = 0;
  // Compares the size with what is left instead of adding it to *At, so a huge size in a damaged
  // record cannot overflow the sum.
  if (!GetU32(In, At, &Size) || In.size() - *At < Size) return false;
  Text->assign(In, *At, Size);
  *At += Size;
  return true;
}

}  // namespace

// Different IDs can give one name: "a.b" and "a_b" both become "a_b". If both then advertise the
// same topic, Advertise refuses the second because the owner differs.
std::string TopicName(const std::string& ID) {
  if (ID.empty()) return "_";
  std::string Name = ID;
  for (char& Byte : Name)
    if (!IsNameByte(Byte)) Byte = '_';
  return Name;
}

bool IsSafeTopic(const std::string& Topic) { return Topic.size() > 1 && Topic[0] == '/' && IsRelativeTopic(Topic.substr(1)); }

const tTypedChannel* cChannelTable::Advertise(const std::string& Owner, const Plugins::tChannelAdvert& Advert,
                                              std::string* Error, bool* Made, const std::string& WholeTopic,
                                              bool Replayed) {
  *Made = false;
  // A WholeTopic that is given is used as it stands, without the owner's prefix and without the
  // topic check below.
  std::string Topic = WholeTopic;
  if (Topic.empty()) {
    if (Advert.Topic.size() > 200 || !IsRelativeTopic(Advert.Topic)) {
      *Error = "the topic \"" + Advert.Topic.substr(0, 200) +
               "\" is not one the viewers take: parts of letters, digits, '_' and '-', one '/' between them, at "
               "most 200 bytes";
      return nullptr;
    }
    // Owner "board 1" with topic "imu/raw" gives "/board_1/imu/raw".
    Topic = "/" + TopicName(Owner) + "/" + Advert.Topic;
  }
  if (Advert.SchemaName.empty() || Advert.SchemaName.size() > 256 || !IsPrintable(Advert.SchemaName)) {
    *Error = "the schema name must be 1 to 256 printable bytes";
    return nullptr;
  }
  if (Advert.MessageEncoding.empty() || Advert.MessageEncoding.size() > 64 || !IsPrintable(Advert.MessageEncoding)) {
    *Error = "the message encoding must be 1 to 64 printable bytes (\"json\", \"protobuf\", ...)";
    return nullptr;
  }
  if (Advert.SchemaEncoding.size() > 64 || !IsPrintable(Advert.SchemaEncoding)) {
    *Error = "the schema encoding must be at most 64 printable bytes (\"jsonschema\", \"protobuf\", ...)";
    return nullptr;
  }
  if (Advert.SchemaEncoding.empty() != Advert.Schema.empty()) {
    *Error = Advert.Schema.empty() ? "a schema encoding without a schema" : "a schema without its encoding";
    return nullptr;
  }
  if (Advert.Schema.size() > MostSchemaBytes) {
    *Error = "the schema has " + std::to_string(Advert.Schema.size()) + " bytes, more than " +
             std::to_string(MostSchemaBytes);
    return nullptr;
  }
  // The checks above read only the arguments and need no lock. From here the lookup and the
  // insertion share one lock, so two senders cannot both add the same topic.
  std::lock_guard<std::mutex> Lock(Mutex);
  auto Found = ByTopic.find(Topic);
  if (Found != ByTopic.end()) {
    const tTypedChannel& Known = Channels[Found->second - 1];
    if (Known.Owner != Owner) {
      *Error = "the topic " + Topic + " is taken by another sender's channel";
      return nullptr;
    }
    if (!SameAdvert(Known.Advert, Advert)) {
      *Error = "the topic " + Topic + " is advertised already with the schema " + Known.Advert.SchemaName + " (" +
               Known.Advert.MessageEncoding + ")";
      return nullptr;
    }
    // Advertising the same thing again is no error: the existing channel comes back and *Made
    // stays false.
    return &Known;
  }
  // Reached only for a new topic, so a sender at its limit can still repeat an old advert. The
  // lookup starts a new owner at zero.
  if (PerOwner[Owner] >= MostPerOwner) {
    *Error = "a sender has " + std::to_string(MostPerOwner) + " channels at most";
    return nullptr;
  }
  if (Channels.size() >= MostChannels) {
    *Error = "the server carries " + std::to_string(MostChannels) + " typed channels at most";
    return nullptr;
  }
  // The pointer returned below is used after the lock is gone, so Channels must keep its elements
  // in place as it grows. Removing or reordering entries would also break the IDs, which count
  // from 1.
  Channels.emplace_back();
  tTypedChannel& Channel = Channels.back();
  Channel.ID = static_cast<uint32_t>(Channels.size());
  Channel.Owner = Owner;
  Channel.Topic = Topic;
  Channel.Advert = Advert;
  Channel.Replayed = Replayed;
  ByTopic[Topic] = Channel.ID;
  ++PerOwner[Owner];
  *Made = true;
  return &Channel;
}

const tTypedChannel* cChannelTable::Find(uint32_t ID) const {
  std::lock_guard<std::mutex> Lock(Mutex);
  return ID >= 1 && ID <= Channels.size() ? &Channels[ID - 1] : nullptr;
}

std::vector<const tTypedChannel*> cChannelTable::GetChannels() const {
  std::lock_guard<std::mutex> Lock(Mutex);
  std::vector<const tTypedChannel*> All;
  for (const tTypedChannel& Channel : Channels) All.push_back(&Channel);
  return All;
}

bool cChannelTable::Subscribe(const std::string& Subscriber, const std::string& Topic, std::string* Error) {
  if (Topic != "*" && !IsSafeTopic(Topic)) {
    *Error = "a subscription is \"*\" or a whole topic such as /gps/fix, not \"" + Topic.substr(0, 200) + "\"";
    return false;
  }
  std::lock_guard<std::mutex> Lock(Mutex);
  // The topic need not be advertised yet: subscriptions are kept by topic text and matched when
  // SubscribersOf is asked.
  Subscriptions[Topic].insert(Subscriber);
  return true;
}

void cChannelTable::Forget(const std::string& Subscriber) {
  std::lock_guard<std::mutex> Lock(Mutex);
  for (auto& Entry : Subscriptions) Entry.second.erase(Subscriber);
}

std::vector<std::string> cChannelTable::SubscribersOf(const tTypedChannel& Channel) const {
  std::vector<std::string> Who;
  std::lock_guard<std::mutex> Lock(Mutex);
  if (Subscriptions.empty()) return Who;
  // Looks up the wildcard, then the exact topic. A subscriber found under both is listed once, and
  // the channel's owner is left out, even when it subscribed to "*".
  for (const char* Key : {"*", Channel.Topic.c_str()}) {
    auto Found = Subscriptions.find(Key);
    if (Found == Subscriptions.end()) continue;
    for (const std::string& One : Found->second)
      if (One != Channel.Owner && std::find(Who.begin(), Who.end(), One) == Who.end()) Who.push_back(One);
  }
  return Who;
}

Messages::tMessageData TypedRecord(const tTypedChannel& Channel, const std::string& Data, uint64_t TimeNs) {
  Messages::tMessageData Record;
  Record.From = std::string(1, TypedMark) + Channel.Owner;
  std::string& Out = Record.Message;
  // Room for the fixed part, two time halves and three lengths of 4 bytes each, plus the longer
  // texts; the string grows if this falls short.
  Out.reserve(24 + Channel.Topic.size() + Channel.Advert.SchemaName.size() + Data.size());
  PutU32(&Out, static_cast<uint32_t>(TimeNs & 0xffffffffu));
  PutU32(&Out, static_cast<uint32_t>(TimeNs >> 32));
  PutText(&Out, Channel.Topic);
  PutText(&Out, Channel.Advert.SchemaName);
  PutText(&Out, Channel.Advert.MessageEncoding);
  // The data has no length of its own and must come last. With topic "/a/b", schema "S" and
  // encoding "json" it starts at byte 29: 20 fixed bytes and 9 of text.
  Out += Data;
  return Record;
}

bool ReadTypedRecord(Messages::tMessageData Record, Plugins::tChannelMessage* Message) {
  if (!IsTypedRecord(Record)) return false;
  const std::string& In = Record.Message;
  size_t At = 0;
  uint32_t Low = 0, High = 0;
  Plugins::tChannelMessage Read;
  // The fields must be read in the order TypedRecord wrote them. They go into a local first, so a
  // record that is cut short leaves *Message untouched.
  if (!GetU32(In, &At, &Low) || !GetU32(In, &At, &High) || !GetText(In, &At, &Read.Topic) ||
      !GetText(In, &At, &Read.SchemaName) || !GetText(In, &At, &Read.MessageEncoding))
    return false;
  Read.TimeNs = (static_cast<uint64_t>(High) << 32) | Low;
  Read.From = Record.From.substr(1);
  Read.Data.assign(In, At, std::string::npos);
  *Message = std::move(Read);
  return true;
}

}  // namespace Server
}  // namespace Dravon
