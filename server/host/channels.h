// Typed channels: what plugins advertise (loader/plugin-api.h, interface 5)
// and a replay advertises again, with the topics under which every
// observer shows them, and who subscribes them.
//
// Topics are what the viewers' message paths take unquoted: letters,
// digits, '_', '-' and '/'. A sender's identifier becomes the first part
// of its topics through one mapping, TopicName: every other byte becomes
// '_' ("gps.front" is /gps_front, "" is /_); the identifier itself stays in
// the channel's metadata ("id").
//
// A channel, once made, lives as long as its table (the host's): observers
// keep pointers to it. Its fields never change.
//
// Threads: every call from any thread; the table takes a short lock of its
// own, and calls nothing outside it under that lock.
#ifndef DRAVON_SERVER_HOST_CHANNELS_H
#define DRAVON_SERVER_HOST_CHANNELS_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "loader/plugin-api.h"
#include "routing/message-data.h"

namespace Dravon {
namespace Server {

// The first part of a sender's topics, without the slash: ID with each
// byte outside [A-Za-z0-9_-] made '_' ("_" for an empty identifier).
std::string TopicName(const std::string& ID);
// Whether Topic (a whole topic, "/gps/fix") is one the viewers take
// unquoted: "/" and then parts of [A-Za-z0-9_-], one '/' between them.
bool IsSafeTopic(const std::string& Topic);

struct tTypedChannel {
  uint32_t ID = 0;     // from 1, in the order channels were made
  std::string Owner;   // the publisher's identifier ("" for the server's own)
  std::string Topic;   // whole: "/gps/fix"
  Plugins::tChannelAdvert Advert;  // as advertised (Advert.Topic relative to the owner's)
  bool Replayed = false;       // advertised by a replay, for a recorded channel
};

class cChannelTable {
 public:
  // Channels in the whole table at most, and per owner.
  static constexpr size_t MostChannels = 4096;
  static constexpr size_t MostPerOwner = 256;
  static constexpr size_t MostSchemaBytes = 1024 * 1024;
  static constexpr size_t MostDataBytes = 16 * 1024 * 1024;

  // Owner's channel Advert.Topic under Owner's topic ("/" + TopicName(Owner)
  // + "/" + Advert.Topic), or, with WholeTopic, under that topic as it is (a
  // replay's, as recorded). The channel made (*Made true), or the one Owner
  // made before with the same topic and advert; null with *Error saying why
  // (the field and what it takes, a topic taken, a limit).
  const tTypedChannel* Advertise(const std::string& Owner, const Plugins::tChannelAdvert& Advert, std::string* Error,
                                 bool* Made, const std::string& WholeTopic = "", bool Replayed = false);
  // The channel of ID, or null.
  const tTypedChannel* Find(uint32_t ID) const;
  std::vector<const tTypedChannel*> GetChannels() const;

  // Subscriber hears Topic ("*": every channel). False, with *Error, for a
  // topic that is neither "*" nor safe.
  bool Subscribe(const std::string& Subscriber, const std::string& Topic, std::string* Error);
  // Forgets Subscriber's subscriptions (it is unloaded).
  void Forget(const std::string& Subscriber);
  // Who hears Channel now.
  std::vector<std::string> SubscribersOf(const tTypedChannel& Channel) const;

 private:
  mutable std::mutex Mutex;                              // guards what follows
  std::deque<tTypedChannel> Channels;                    // by ID - 1; never shrinks, so pointers hold
  std::map<std::string, uint32_t> ByTopic;
  std::map<std::string, size_t> PerOwner;
  std::map<std::string, std::set<std::string>> Subscriptions;  // topic or "*" -> subscribers
};

// A typed message in a subscriber's box, beside its text messages: the
// record's From begins with a byte that no text sender's identifier has
// (TypedMark), its Message carries the rest. One codec for the host and an
// isolated plugin's process.
extern const char TypedMark;
inline bool IsTypedRecord(const Messages::tMessageData& Record) {
  return !Record.From.empty() && Record.From[0] == TypedMark;
}
Messages::tMessageData TypedRecord(const tTypedChannel& Channel, const std::string& Data, uint64_t TimeNs);
// False for a record that is not one TypedRecord made.
bool ReadTypedRecord(Messages::tMessageData Record, Plugins::tChannelMessage* Message);

// A plugin's inbox when it subscribes typed channels: its box holds both
// kinds in one order, and each Get takes the next of its kind, setting
// aside (at most Limit, the oldest dropped and counted) the other kind it
// passes over. Take: the box's, without waiting. One consumer at a time.
class cSplitInbox {
 public:
  explicit cSplitInbox(size_t aLimit) : Limit(aLimit) {}
  template <typename tTake>
  bool GetText(tTake Take, Messages::tMessageData* Message) {
    return Get(Take, false, Message);
  }
  template <typename tTake>
  bool GetTyped(tTake Take, Plugins::tChannelMessage* Message) {
    Messages::tMessageData Record;
    for (;;) {
      if (!Get(Take, true, &Record)) return false;
      if (ReadTypedRecord(std::move(Record), Message)) return true;
      ++Dropped;  // not one of ours: nothing sends such records but the host
    }
  }
  // Whether anything was set aside (a wait must not sleep then).
  bool HasHeld() const { return !Held[0].empty() || !Held[1].empty(); }
  unsigned long GetDropped() const { return Dropped; }

 private:
  template <typename tTake>
  bool Get(tTake Take, bool Typed, Messages::tMessageData* Message) {
    std::deque<Messages::tMessageData>& Mine = Held[Typed ? 1 : 0];
    if (!Mine.empty()) {
      *Message = std::move(Mine.front());
      Mine.pop_front();
      return true;
    }
    std::deque<Messages::tMessageData>& Other = Held[Typed ? 0 : 1];
    Messages::tMessageData Next;
    while (Take(&Next)) {
      if (IsTypedRecord(Next) == Typed) {
        *Message = std::move(Next);
        return true;
      }
      if (Other.size() >= Limit) {
        Other.pop_front();
        ++Dropped;
      }
      Other.push_back(std::move(Next));
    }
    return false;
  }
  const size_t Limit;
  std::deque<Messages::tMessageData> Held[2];  // text, typed
  unsigned long Dropped = 0;
};

}  // namespace Server
}  // namespace Dravon

#endif
