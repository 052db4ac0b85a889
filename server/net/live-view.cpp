// The live view's protocol (foxglove.websocket.v1), JSON with nlohmann-json.
#include "server/net/live-view.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <websocketpp/base64/base64.hpp>

#include "application/utc-text.h"
#include "server/observe/message-json.h"
#include "lineprotocol/lineprotocol.h"
#include "server/host/channels.h"

namespace Dravon {
namespace Server {

const char* const LiveSubprotocols[2] = {"foxglove.websocket.v1", "foxglove.sdk.v1"};
const char* const SendBufferLimitText = "Send buffer limit reached";

namespace {

using nlohmann::json;


// Invalid UTF-8 (a plugin's text need not be UTF-8) becomes U+FFFD.
std::string Dump(const json& Value) { return Value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Without an ID the field is left out altogether, not sent as null. Level is 1 for a warning and 2
// for an error in the calls below.
std::string Status(int Level, const std::string& Message, const char* ID = nullptr) {
  json Reply = {{"op", "status"}, {"level", Level}, {"message", Message}};
  if (ID != nullptr) Reply["id"] = ID;
  return Dump(Reply);
}

void PutU32(std::string* Out, uint32_t Value) {
  // The lowest byte goes first whatever the machine's own order: 513 (0x201) becomes the bytes 01
  // 02 00 00.
  for (int Byte = 0; Byte < 4; ++Byte) Out->push_back(static_cast<char>((Value >> (8 * Byte)) & 0xff));
}
void PutU64(std::string* Out, uint64_t Value) {
  for (int Byte = 0; Byte < 8; ++Byte) Out->push_back(static_cast<char>((Value >> (8 * Byte)) & 0xff));
}
// Little-endian numbers at In.
uint32_t GetU32(const char* In) {
  uint32_t Value = 0;
  // Starts at the highest byte and shifts it up, so 01 02 00 00 gives 513 again. The cast to
  // unsigned char keeps a byte of 0x80 or more from being sign-extended over the others.
  for (int Byte = 3; Byte >= 0; --Byte) Value = (Value << 8) | static_cast<unsigned char>(In[Byte]);
  return Value;
}
uint64_t GetU64(const char* In) {
  uint64_t Value = 0;
  for (int Byte = 7; Byte >= 0; --Byte) Value = (Value << 8) | static_cast<unsigned char>(In[Byte]);
  return Value;
}

// The deepest nesting of objects and arrays in Text (outside strings): a
// viewer's frame deeper than a protocol message ever is gets no parse.
size_t Depth(const std::string& Text) {
  // One pass without recursion or allocation, so it is cheap to run ahead of the parser.
  // {"a":[1,"["]} gives 2, since the bracket within the string does not count.
  size_t Now = 0, Most = 0;
  bool InString = false, Escaped = false;
  for (char Byte : Text) {
    if (InString) {
      // The byte after a backslash is skipped whatever it is, so an escaped quote does not end the
      // string.
      if (Escaped)
        Escaped = false;
      else if (Byte == '\\')
        Escaped = true;
      else if (Byte == '"')
        InString = false;
    } else if (Byte == '"') {
      InString = true;
    } else if (Byte == '{' || Byte == '[') {
      Most = std::max(Most, ++Now);
    } else if ((Byte == '}' || Byte == ']') && Now > 0) {
      // Now is unsigned; the test for more than 0 above keeps a stray closing bracket from
      // wrapping it round. Unbalanced text is not refused here, that is left to the parser.
      --Now;
    }
  }
  return Most;
}
const size_t MostDepth = 16;

// Value as a u32 id, or false.
bool AsId(const json& Value, uint32_t* Id) {
  // Compared while still 64 bits wide: 4294967296 would otherwise be cut to 0 and pass for another
  // id. Negative numbers, fractions and numbers written as strings fail the type test.
  if (!Value.is_number_unsigned() || Value.get<uint64_t>() > 0xffffffffu) return false;
  *Id = static_cast<uint32_t>(Value.get<uint64_t>());
  return true;
}

// A u32 id field of Object, or false.
bool Id(const json& Object, const char* Name, uint32_t* Value) {
  auto Found = Object.find(Name);
  return Found != Object.end() && AsId(*Found, Value);
}

}  // namespace

// ---- the feed ----

cLiveFeed::cLiveFeed(cPluginHost& aHost, std::string aServerName, std::map<std::string, std::string> aMetadata)
    : Host(aHost),
      ServerName(std::move(aServerName)),
      Metadata(std::move(aMetadata)),
      SessionID(std::to_string(WallClockNs())) {
  // The plugins are read once. One that is not in this list gets no text channel later, and
  // Capacity is worked out from the same list.
  const std::vector<tPluginInfo> Plugins = Host.GetPlugins();
  // Room for one text channel per plugin, the log, and every typed channel the host's table can
  // hold; with 3 plugins that is 4 plus MostChannels. The arrays never grow, which is what lets
  // readers go without a lock.
  Capacity = Plugins.size() + 1 + cChannelTable::MostChannels;
  ByID.reset(new std::atomic<const tChannel*>[Capacity]);
  // One slot more than MostChannels, because a typed channel's own ID is the index and may equal
  // MostChannels.
  ByTyped.reset(new std::atomic<const tChannel*>[cChannelTable::MostChannels + 1]);
  // The slots are set to null by hand so that a reader finds either null or a finished channel.
  for (size_t At = 0; At < Capacity; ++At) ByID[At].store(nullptr);
  for (size_t At = 0; At <= cChannelTable::MostChannels; ++At) ByTyped[At].store(nullptr);
  // AddLocked expects this mutex to be held by its caller, in the constructor as in Advertised.
  std::lock_guard<std::mutex> Lock(ChannelsMutex);
  auto Text = [](std::string Topic, const char* SchemaName, const char* Schema) {
    tChannel Channel;
    Channel.Topic = std::move(Topic);
    Channel.Encoding = "json";
    Channel.SchemaName = SchemaName;
    Channel.SchemaEncoding = "jsonschema";
    Channel.Schema = Schema;
    return Channel;
  };
  for (const auto& Plugin : Plugins) {
    tChannel Channel = Text("/" + TopicName(Plugin.ID), MessageJsonSchemaName, MessageJsonSchema);
    Channel.Plugin = Plugin.ID;
    // Two identifiers of one topic ("a.b", "a_b"): the first keeps it.
    if (TextTopics.count(Channel.Topic) != 0) continue;
    // TextTopics and TextChannels are filled here and must not change once the feed is in use:
    // PluginOfTopic and Observe read them without a lock.
    TextTopics[Channel.Topic] = Plugin.ID;
    TextChannels[Plugin.ID] = AddLocked(std::move(Channel));
  }
  LogChannel = AddLocked(Text("/dravon/log", LogJsonSchemaName, LogJsonSchema));
  // Typed channels that exist already are taken over here; later ones come through Advertised.
  for (const tTypedChannel* Typed : Host.GetChannels())
    ByTyped[Typed->ID].store(AddLocked(FromTyped(*Typed)), std::memory_order_release);
}

cLiveFeed::tChannel* cLiveFeed::AddLocked(tChannel Made) {
  // Identifiers count from 1 in the order of adding, and the slot is ID - 1. A relaxed read will
  // do, since Count changes only under ChannelsMutex.
  const uint32_t ID = Count.load(std::memory_order_relaxed) + 1;
  if (ID > Capacity) return nullptr;
  // The address of the stored element is handed to readers without a lock, so Store must never
  // move or remove an element.
  Store.push_back(std::move(Made));
  tChannel& Channel = Store.back();
  Channel.ID = ID;
  // The order matters: the channel gets its ID, then its slot is published, then Count. A reader
  // that sees the new Count therefore finds the slot filled and the channel complete.
  ByID[ID - 1].store(&Channel, std::memory_order_release);
  Count.store(ID, std::memory_order_release);
  return &Channel;
}

// ID is left unset here; AddLocked gives it, and it is the feed's own number, not Typed.ID.
cLiveFeed::tChannel cLiveFeed::FromTyped(const tTypedChannel& Typed) {
  tChannel Channel;
  Channel.Topic = Typed.Topic;
  Channel.Encoding = Typed.Advert.MessageEncoding;
  Channel.SchemaName = Typed.Advert.SchemaName;
  Channel.SchemaEncoding = Typed.Advert.SchemaEncoding;
  // Binary schemas travel as base64; text ones (JSON Schema, message
  // definitions) as they are.
  const std::string& Encoding = Typed.Advert.SchemaEncoding;
  Channel.Schema = Encoding == "protobuf" || Encoding == "flatbuffer" ? websocketpp::base64_encode(Typed.Advert.Schema)
                                                                      : Typed.Advert.Schema;
  return Channel;
}

const cLiveFeed::tChannel* cLiveFeed::FindChannel(uint32_t ID) const {
  // ID comes from viewers and may be any number. 0 must be refused before the subtraction below,
  // where it would wrap round to a huge index.
  if (ID < 1 || ID > Count.load(std::memory_order_acquire)) return nullptr;
  return ByID[ID - 1].load(std::memory_order_acquire);
}

const std::string* cLiveFeed::PluginOfTopic(const std::string& Topic) const {
  auto Found = TextTopics.find(Topic);
  return Found == TextTopics.end() ? nullptr : &Found->second;
}

std::string cLiveFeed::AdvertiseJson(const std::vector<const tChannel*>& Channels) {
  // Greeting passes all channels and Advertised just the new one, so a viewer reads both in the
  // same form.
  json List = json::array();
  for (const tChannel* Channel : Channels) {
    json One = {{"id", Channel->ID},
                {"topic", Channel->Topic},
                {"encoding", Channel->Encoding},
                {"schemaName", Channel->SchemaName},
                {"schemaEncoding", Channel->SchemaEncoding},
                {"schema", Channel->Schema}};
    List.push_back(std::move(One));
  }
  return Dump({{"op", "advertise"}, {"channels", List}});
}

std::vector<std::string> cLiveFeed::Greeting() const {
  json Capabilities = json::array({"clientPublish"});
  // Only a feed with a clock promises "time"; Take sends its clock frames under the same
  // condition.
  if (Clock) Capabilities.push_back("time");
  json Info = {{"op", "serverInfo"},
               {"name", ServerName},
               {"capabilities", Capabilities},
               {"supportedEncodings", json::array({"json"})},
               {"metadata", Metadata},
               {"sessionId", SessionID}};
  std::vector<const tChannel*> All;
  // FindChannel cannot give null here, because each ID up to Count had its slot filled before
  // Count was raised.
  for (uint32_t ID = 1; ID <= Count.load(std::memory_order_acquire); ++ID) All.push_back(FindChannel(ID));
  return {Dump(Info), AdvertiseJson(All)};
}

void cLiveFeed::Observe(const tObserved& Message) {
  // Only what plugins send is shown; messages from clients have no channel of their own.
  if (Message.Kind == tObserved::Kind_Client) return;
  // Nothing is made (not even the time read) for a channel nobody subscribes.
  auto Found = TextChannels.find(Message.From);
  // A plugin whose topic was taken by an earlier one has no entry and is passed over. The relaxed
  // count is only a shortcut: each session looks its subscription up again under its own lock.
  if (Found == TextChannels.end() || Found->second->Subscribers.load(std::memory_order_relaxed) == 0) return;
  // The JSON is made once and shared by all sessions. With a clock set, its time replaces the time
  // the message was accepted.
  Offer(*Found->second, Clock ? Clock() : Message.AcceptedNs, MessageJson(Message.Text));
}

void cLiveFeed::Advertised(const tTypedChannel& Typed) {
  std::string Text;
  {
    std::lock_guard<std::mutex> Lock(ChannelsMutex);
    tChannel* Channel = AddLocked(FromTyped(Typed));
    // All slots are taken: the channel is not shown, and its messages stop in ObserveTyped at the
    // null slot.
    if (Channel == nullptr) return;
    ByTyped[Typed.ID].store(Channel, std::memory_order_release);
    Text = AdvertiseJson({Channel});
  }
  // ChannelsMutex is released by now, so the two locks are never held together here.
  std::lock_guard<std::mutex> Lock(SessionsMutex);
  for (cLiveSession* Session : Sessions) Session->Announce(Text);
}

void cLiveFeed::ObserveTyped(const tObservedTyped& Message) {
  // Keeps the index within ByTyped, whose last slot is MostChannels.
  if (Message.Channel.ID > cChannelTable::MostChannels) return;
  const tChannel* Channel = ByTyped[Message.Channel.ID].load(std::memory_order_acquire);
  // Null means that the channel has not been taken over yet, or found no room.
  if (Channel == nullptr || Channel->Subscribers.load(std::memory_order_relaxed) == 0) return;
  Offer(*Channel, Clock ? Clock() : Message.AcceptedNs, Message.Data);
}

void cLiveFeed::LogLine(const tLogLine& Line) {
  if (LogChannel->Subscribers.load(std::memory_order_relaxed) == 0) return;
  // With a clock the frame carries the clock's time, while the JSON inside keeps the line's own
  // Ns.
  Offer(*LogChannel, Clock ? Clock() : Line.Ns, LogJson(Line.Level, Line.Name, Line.Message, Line.Ns));
}

void cLiveFeed::Join(cLiveSession* Session) {
  std::lock_guard<std::mutex> Lock(SessionsMutex);
  Sessions.push_back(Session);
}

void cLiveFeed::Leave(cLiveSession* Session) {
  // Offer and Advertised hold this mutex while they call sessions. Once Leave returns, no such
  // call is under way and none will come, so the session may go.
  std::lock_guard<std::mutex> Lock(SessionsMutex);
  Sessions.erase(std::remove(Sessions.begin(), Sessions.end(), Session), Sessions.end());
}

void cLiveFeed::Offer(const tChannel& Channel, uint64_t TimeNs, const std::string& Payload) {
  // The lock order is SessionsMutex, then a session's Mutex. Wake runs inside this lock too, so it
  // must not create or destroy a session: Join and Leave would wait for it for ever.
  std::lock_guard<std::mutex> Lock(SessionsMutex);
  for (cLiveSession* Session : Sessions) Session->Offer(Channel.ID, TimeNs, Payload);
}

// ---- a session ----

cLiveSession::cLiveSession(cLiveFeed& aFeed, tSession& aClient, size_t aBufferBytes, std::function<void()> aWake)
    : Feed(aFeed), Client(aClient), BufferBytes(aBufferBytes), Wake(std::move(aWake)) {
  // Must come last in the constructor: from here on other threads may call Offer and Announce,
  // even before the constructor returns.
  Feed.Join(this);
}

cLiveSession::~cLiveSession() {
  // Must come first: after it no feed thread touches this session, and only then are its
  // subscriptions taken off the channels. Without that the counts would stay up and messages would
  // be built for nobody.
  Feed.Leave(this);
  std::lock_guard<std::mutex> Lock(Mutex);
  for (const auto& Entry : ByChannel)
    Feed.FindChannel(Entry.first)->Subscribers.fetch_sub(1);
}

void cLiveSession::Offer(uint32_t Channel, uint64_t TimeNs, const std::string& Payload) {
  bool WakeNow = false;
  unsigned long Lost = 0;
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    auto Found = ByChannel.find(Channel);
    // A session gets every message of the feed and passes over channels it has not subscribed to.
    if (Found == ByChannel.end()) return;
    // Bytes is written as the record's length below, so Cost must come to the whole frame: 13
    // bytes (opcode 1, subscription 4, time 8) and the payload. A payload of 100 bytes makes a
    // frame of 113 and takes 117 in Queue with its length.
    const size_t Bytes = Cost(Payload.size());
    // The oldest make room: a viewer that stalled gets the newest.
    while (QueueHead < Queue.size() && QueuedBytes + Bytes > BufferBytes) {
      DropOldestLocked();
      ++Lost;
    }
    if (Bytes > BufferBytes) {
      ++Lost;  // larger than the whole buffer
    } else {
      // Packed as a frame: its length, then opcode 1, the subscription,
      // the time and the payload.
      const uint32_t Size = static_cast<uint32_t>(Bytes);
      Queue.append(reinterpret_cast<const char*>(&Size), 4);
      Queue.push_back('\x01');
      // The frame names the viewer's subscription id, not the channel id.
      PutU32(&Queue, Found->second);
      PutU64(&Queue, TimeNs);
      Queue += Payload;
      QueuedBytes += Bytes;
    }
    // Dropped counts for the whole session; DroppedUnsaid only until Take has told the viewer.
    Dropped += Lost;
    DroppedUnsaid += Lost;
    // Only the change from false to true wakes the transport: three messages before the next Take
    // cause one Wake. Take sets the flag back once the queue is empty.
    if (!Scheduled) WakeNow = Scheduled = true;
  }
  if (Lost != 0) Feed.Dropped.fetch_add(Lost, std::memory_order_relaxed);
  // Called without this session's Mutex, which Wake may therefore lead to taking, for instance
  // through Take.
  if (WakeNow) Wake();
}

void cLiveSession::DropOldestLocked() {
  // QueueHead must stand at the length of a record, so callers check first that the queue is not
  // empty.
  const uint32_t Size = tTaken::SizeAt(Queue, QueueHead);
  QueueHead += 4 + Size;
  // QueuedBytes counts frames without their 4 length bytes, so it falls by Size while QueueHead
  // moves by 4 more.
  QueuedBytes -= Size;
  if (QueueHead == Queue.size()) {
    Queue.clear();
    QueueHead = 0;
  } else if (QueueHead > Queue.size() / 2 && QueueHead > 65536) {
    // The room of what went is taken back once it is half the buffer.
    Queue.erase(0, QueueHead);
    QueueHead = 0;
  }
}

void cLiveSession::Announce(std::string Text) {
  bool WakeNow = false;
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    // Announcements have a list of their own, outside QueuedBytes, so a full buffer never drops
    // one: a viewer that missed it would not learn of the channel.
    Announcements.push_back(std::move(Text));
    if (!Scheduled) WakeNow = Scheduled = true;
  }
  if (WakeNow) Wake();
}

bool cLiveSession::Take(size_t MostBytes, tTaken* Taken, int* WarnInMs) {
  *WarnInMs = -1;
  std::vector<tFrame>* Frames = &Taken->Frames;
  // The caller may pass the same tTaken again; all it held is emptied first.
  Frames->clear();
  Taken->Data.clear();
  Taken->Start = 0;
  bool Drained = false;
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    for (std::string& Text : Announcements) Frames->push_back({false, std::move(Text), false});
    Announcements.clear();
    // At most one warning a second: the first loss is told at once, later ones add up in
    // DroppedUnsaid until a second has passed.
    if (DroppedUnsaid != 0) {
      const tClock::time_point Now = tClock::now();
      const auto Since = Now - LastWarning;
      if (!Warned || Since >= std::chrono::seconds(1)) {
        Frames->push_back({false, Status(1,
                                         std::string(SendBufferLimitText) + ": " + std::to_string(DroppedUnsaid) +
                                             " message" + (DroppedUnsaid == 1 ? "" : "s") +
                                             " dropped for this viewer, which reads slower than the robot sends (" +
                                             std::to_string(Dropped) + " since it connected)",
                                         "dravon.dropped"),
                           true});
        DroppedUnsaid = 0;
        LastWarning = Now;
        Warned = true;
      } else {
        *WarnInMs = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(1) - Since).count() + 1);
      }
    }
    if (QueuedBytes <= MostBytes) {
      // The whole queue, in one swap: the senders go on in the room that
      // the caller's last batch had.
      Taken->Data.swap(Queue);
      // Records dropped earlier may still lie before QueueHead, and the swap takes them along;
      // Start tells the reader where the live ones begin.
      Taken->Start = QueueHead;
      QueueHead = 0;
      QueuedBytes = 0;
    } else {
      size_t Bytes = 0, End = QueueHead;
      // Takes whole records until MostBytes is reached, so the last may go past it. With MostBytes
      // 100 and three frames of 60 it takes two (120 bytes) and leaves one. A frame larger than
      // MostBytes still goes out, alone.
      while (End < Queue.size() && Bytes < MostBytes) {
        const uint32_t Size = tTaken::SizeAt(Queue, End);
        Bytes += Size;
        End += 4 + Size;
      }
      Taken->Data.assign(Queue, QueueHead, End - QueueHead);
      QueuedBytes -= Bytes;
      QueueHead = End;
      if (QueueHead == Queue.size()) {
        Queue.clear();
        QueueHead = 0;
      }
    }
    Drained = QueueHead == Queue.size();
    // While records remain, Scheduled stays true and new messages cause no Wake, so a caller that
    // got false has to call Take again by itself.
    if (Drained) Scheduled = false;
  }
  // Without messages there is no clock frame either; announcements and warnings alone do not move
  // the time.
  if (Taken->Start == Taken->Data.size()) return Drained;
  if (Feed.HasClock()) {
    // The replay's clock as far as these messages go.
    uint64_t Latest = 0;
    Taken->ForEachData([&Latest](const char* Bytes, size_t) {
      // The time stands after the opcode and the subscription, 5 bytes into the frame. The largest
      // is taken, so the result does not depend on the order of the messages.
      Latest = std::max(Latest, GetU64(Bytes + 5));
      return true;
    });
    tFrame Time;
    // A clock frame is 9 bytes: opcode 2 and the time.
    Time.Bytes.push_back('\x02');
    PutU64(&Time.Bytes, Latest);
    Frames->push_back(std::move(Time));
  }
  return Drained;
}

unsigned long cLiveSession::GetDropped() const {
  std::lock_guard<std::mutex> Lock(Mutex);
  return Dropped;
}

cLiveSession::tReply cLiveSession::Received(const std::string& Payload, bool Binary) {
  tReply Reply;
  // Frames that cannot be read set Close and end the viewer; a readable request that is refused
  // gets a status, and the viewer stays.
  if (Binary) {
    if (Payload.empty()) {
      Reply.Close = "an empty binary frame";
      return Reply;
    }
    const unsigned char Opcode = static_cast<unsigned char>(Payload[0]);
    if (Opcode == 0x01) {
      if (Payload.size() < 5) {
        Reply.Close = "a message frame shorter than its header (5 bytes)";
        return Reply;
      }
      // The bytes 01 07 00 00 00 and then "hi" publish "hi" on the viewer's channel 7. A payload
      // may be empty here; Publish refuses it as no JSON.
      Publish(GetU32(Payload.data() + 1), Payload.substr(5), &Reply);
    } else {
      Reply.Texts.push_back(Status(2, "binary opcode " + std::to_string(Opcode) + " is not supported here"));
    }
    return Reply;
  }
  if (Depth(Payload) > MostDepth) {
    Reply.Close = "JSON nested deeper than " + std::to_string(MostDepth) + " levels";
    return Reply;
  }
  json Message;
  try {
    Message = json::parse(Payload);
  } catch (const json::exception& Failure) {
    Reply.Close = std::string("malformed JSON: ") + Failure.what();
    return Reply;
  }
  // The order of the tests matters: the index operator throws on an array or a number and would
  // add a null member to an object without "op".
  if (!Message.is_object() || !Message.contains("op") || !Message["op"].is_string()) {
    Reply.Close = "a text frame that is not a JSON object with a string \"op\"";
    return Reply;
  }
  Op(Message["op"].get<std::string>(), Message, &Reply);
  return Reply;
}

void cLiveSession::Op(const std::string& Name, const json& Message, tReply* Reply) {
  // One status for the whole op, however many of its entries are refused:
  // a reply is never larger than a few of its entries.
  std::vector<std::string> Refused;
  size_t Count = 0;
  Apply(Name, Message, [&](const std::string& Text) {
    // Every refusal is counted but only the first three texts are kept. Five refused subscriptions
    // give "subscribe: 5 entries refused; the first: A; B; C".
    if (Count++ < 3) Refused.push_back(Text);
  });
  if (Count == 0) return;
  std::string Text = Refused[0];
  if (Count > 1) {
    Text = Name + ": " + std::to_string(Count) + " entries refused; the first: " + Refused[0];
    for (size_t Index = 1; Index < Refused.size(); ++Index) Text += "; " + Refused[Index];
  }
  Reply->Texts.push_back(Status(2, Text));
}

// Each entry is handled on its own: a refused one is reported and the next still applies. Error
// may be called with Mutex held, so it must not take that lock.
void cLiveSession::Apply(const std::string& Name, const json& Message,
                         const std::function<void(const std::string&)>& Error) {
  auto List = [&](const char* Field) -> const json* {
    auto Found = Message.find(Field);
    if (Found == Message.end() || !Found->is_array()) {
      Error(Name + " needs an array \"" + Field + "\"");
      return nullptr;
    }
    return &*Found;
  };
  if (Name == "subscribe") {
    const json* Subscriptions = List("subscriptions");
    if (Subscriptions == nullptr) return;
    for (const json& One : *Subscriptions) {
      uint32_t ID = 0, Channel = 0;
      if (!One.is_object() || !Id(One, "id", &ID) || !Id(One, "channelId", &Channel)) {
        Error("a subscription needs a numeric \"id\" and \"channelId\"");
        continue;
      }
      const cLiveFeed::tChannel* Found = Feed.FindChannel(Channel);
      if (Found == nullptr) {
        Error("no channel " + std::to_string(Channel) + " to subscribe");
        continue;
      }
      // Locked anew for each entry, so Offer on other threads waits for one entry at most.
      // Feed.FindChannel is called before it and needs no lock.
      std::lock_guard<std::mutex> Lock(Mutex);
      if (BySubscription.count(ID) != 0) {
        Error("subscription " + std::to_string(ID) + " is in use already");
        continue;
      }
      // One subscription per channel, because Offer looks up a single id for it. In a request with
      // the pairs 1 to 3 and 2 to 3, the second is refused, since the first already stands.
      if (ByChannel.count(Channel) != 0) {
        Error("channel " + std::to_string(Channel) + " is subscribed already (subscription " +
              std::to_string(ByChannel[Channel]) + ")");
        continue;
      }
      // The two maps mirror each other and must change together under Mutex; Subscribers counts
      // one for each pair, which unsubscribe or the destructor takes back.
      ByChannel[Channel] = ID;
      BySubscription[ID] = Channel;
      Found->Subscribers.fetch_add(1);
    }
  } else if (Name == "unsubscribe") {
    const json* IDs = List("subscriptionIds");
    if (IDs == nullptr) return;
    for (const json& One : *IDs) {
      uint32_t ID = 0;
      if (!AsId(One, &ID)) {
        Error("a subscription id is a number");
        continue;
      }
      std::lock_guard<std::mutex> Lock(Mutex);
      auto Found = BySubscription.find(ID);
      if (Found == BySubscription.end()) {
        Error("no subscription " + std::to_string(ID) + " to unsubscribe");
        continue;
      }
      // FindChannel gives no null here: subscribe stored only channels it had found, and the feed
      // never removes one. The count goes down before the erase, as Found is still needed.
      Feed.FindChannel(Found->second)->Subscribers.fetch_sub(1);
      ByChannel.erase(Found->second);
      BySubscription.erase(Found);
      // What waits for it goes too: the viewer has forgotten the id.
      std::string Kept;
      Kept.reserve(Queue.size() - QueueHead);
      for (size_t At = QueueHead; At < Queue.size();) {
        const uint32_t Size = tTaken::SizeAt(Queue, At);
        // The subscription id stands 5 bytes into a record, after the 4 length bytes and the
        // opcode. Left in place, old messages would reach the viewer under an id it may by then
        // have given to another channel.
        if (GetU32(Queue.data() + At + 5) == ID)
          QueuedBytes -= Size;
        else
          Kept.append(Queue, At, 4 + Size);
        At += 4 + Size;
      }
      // Kept holds only live records from its first byte on, so QueueHead must go back to 0 with
      // the swap.
      Queue.swap(Kept);
      QueueHead = 0;
    }
  } else if (Name == "advertise") {
    const json* Channels = List("channels");
    if (Channels == nullptr) return;
    for (const json& One : *Channels) {
      uint32_t ID = 0;
      if (!One.is_object() || !Id(One, "id", &ID) || !One.contains("topic") || !One["topic"].is_string()) {
        Error("a channel needs a numeric \"id\" and a string \"topic\"");
        continue;
      }
      const std::string Topic = One["topic"].get<std::string>();
      std::string Shown;
      // The viewer's text comes back in the error, so it is cut to 256 bytes and escaped; the
      // lookup below uses the full topic.
      LineProtocol::AppendEscaped(&Shown, Topic.substr(0, 256));
      const std::string* Plugin = Feed.PluginOfTopic(Topic);
      const auto Encoding = One.find("encoding");
      if (Encoding == One.end() || !Encoding->is_string() || Encoding->get<std::string>() != "json") {
        Error("channel " + std::to_string(ID) + " (" + Shown + "): only the encoding json is taken here");
      } else if (Plugin == nullptr) {
        Error("channel " + std::to_string(ID) + ": " + Shown +
              " is no plugin's topic; a viewer publishes on /<plugin id> alone");
      } else if (Publications.count(ID) == 0 && Publications.size() >= MostClientChannels) {
        Error("channel " + std::to_string(ID) + ": a viewer publishes on " + std::to_string(MostClientChannels) +
              " channels at most");
      } else {
        // Publications is used without Mutex here and in Publish. Both are reached through
        // Received, which must therefore not run twice at once for one session.
        Publications[ID] = *Plugin;
      }
    }
  } else if (Name == "unadvertise") {
    const json* IDs = List("channelIds");
    if (IDs == nullptr) return;
    for (const json& One : *IDs) {
      uint32_t ID = 0;
      // The erase does the lookup as well: it returns 0 for an id this viewer does not hold. It
      // runs only when AsId has filled ID.
      if (!AsId(One, &ID) || Publications.erase(ID) == 0)
        Error("no channel " + One.dump(-1, ' ', false, json::error_handler_t::replace) +
              " of this viewer to unadvertise");
    }
  } else {
    std::string Shown;
    LineProtocol::AppendEscaped(&Shown, Name.substr(0, 64));
    Error("the operation " + Shown + " is not supported here");
  }
}

void cLiveSession::Publish(uint32_t ClientChannel, const std::string& Payload, tReply* Reply) {
  auto Found = Publications.find(ClientChannel);
  if (Found == Publications.end()) {
    Reply->Texts.push_back(Status(2, "no channel " + std::to_string(ClientChannel) + " was advertised by this viewer"));
    return;
  }
  // {"text": "..."} or a JSON string.
  std::string Text;
  bool Good = false;
  if (Depth(Payload) <= MostDepth) {
    // Parsed with exceptions off: broken JSON gives a discarded value, which is neither string nor
    // object, so it ends as not Good and the viewer stays connected.
    const json Message = json::parse(Payload, nullptr, false);
    if (Message.is_string()) {
      Text = Message.get<std::string>();
      Good = true;
    } else if (Message.is_object() && Message.contains("text") && Message["text"].is_string()) {
      Text = Message["text"].get<std::string>();
      Good = true;
    }
  }
  if (!Good) {
    Reply->Texts.push_back(Status(2, "a message to " + Found->second +
                                         " is a JSON string or an object with a string \"text\""));
    return;
  }
  // Looked for in the decoded text, because JSON may carry a line break as an escape that the raw
  // payload does not show. The length 3 is needed for the NUL to be part of the set.
  if (Text.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) {
    Reply->Texts.push_back(Status(2, "a message to " + Found->second + " is one line: no line break or NUL in it"));
    return;
  }
  // Counted before the host is asked, as SEND and TO do, so it includes messages that are not
  // delivered.
  Client.Sent.fetch_add(1, std::memory_order_relaxed);
  switch (Feed.GetHost().SendTo(Found->second, Messages::tMessageData{Client.ID, std::move(Text)})) {
    case SendOutcome_Delivered:
      break;
    case SendOutcome_NoneRunning:
      // Level 1 and not 2, because the message is kept and not lost.
      Reply->Texts.push_back(Status(1, Found->second + " is not running: the message waits in its box"));
      break;
    default:
      Reply->Texts.push_back(Status(2, "no plugin " + Found->second));
      break;
  }
}

}  // namespace Server
}  // namespace Dravon
