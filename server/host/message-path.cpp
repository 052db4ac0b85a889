// The message path through the host: the router under its lock, the
// subscribers and routes, the sends, the observer's offer, and the
// plugins' host functions.
#include "server/host/plugin-host.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <ctime>
#include <cxxabi.h>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <typeinfo>

#include "application/log-limit.h"
#include "server/host/restart-schedule.h"
#include "server/host/plugin-host-internal.h"

namespace Dravon {
namespace Server {

namespace HostParts {

// Raised by AttachSubscriber and DetachSubscriber under the router's write lock. FindBox compares
// it with the count kept in a thread's last lookup, so any change of subscribers makes that lookup
// stale.
std::atomic<unsigned long> SubscribersChanged{0};

}  // namespace HostParts

namespace {

// The box a thread looked up last, by identifier: a plugin's thread asks
// for its own box with every host call.
struct tLastLookup {
  unsigned long Generation = 0;
  // False until the first lookup: a fresh entry, with generation 0 and an empty identifier, must
  // not pass for an answer.
  bool Valid = false;
  std::string ID;
  // Null when the lookup found no box. That answer is kept too, until SubscribersChanged moves.
  cMessagesBox* Box = nullptr;
};
// One entry a thread, so a hit takes no lock. A thread that alternates between two identifiers
// looks up each time.
thread_local tLastLookup LastLookup;

}  // namespace

// An empty To goes through the router to whoever hears From; otherwise one plugin gets the text in
// its box. Either way the sender's count rises once, also when nobody hears.
bool cPluginHost::SendReplayed(const tSubscriberID& From, const tSubscriberID& To, std::string Text) {
  if (To.empty()) {
    Offer(tObserved::Kind_Replay, From, To, Text);
    Threads::cReadMostlyReadLock Lock(&RouterLock);
    CountSent(From);
    return Router.SendMessage(tMessageData{From, std::move(Text)}) == Messages::SendMessage_Success;
  }
  // Addressed to a plugin alone, as recorded; not to a client of then.
  bool Heard = false;
  {
    // Asked in a block of its own so that the observer is called without the router lock.
    // Recipient is not used after it; DeliverTo looks the plugin up again, as it may have gone
    // meanwhile.
    Threads::cReadMostlyReadLock Lock(&RouterLock);
    const tLoaded* Recipient = Find(To);
    Heard = Recipient != nullptr && !Recipient->Replayed;
    if (!Heard) CountSent(From);
  }
  if (!Heard) return false;
  Offer(tObserved::Kind_Replay, From, To, Text);
  Threads::cReadMostlyReadLock Lock(&RouterLock);
  CountSent(From);
  return DeliverTo(To, tMessageData{From, std::move(Text)});
}

bool cPluginHost::AttachSubscriber(const tSubscriberID& ID, cMessagesBox** Box) {
  Threads::cReadMostlyWriteLock Lock(&RouterLock);
  // Raised before the router changes: a FindBox that reads the new count must wait for this write
  // lock to go, and so looks in the changed router. An attach that then fails costs other threads
  // one more lookup.
  SubscribersChanged.fetch_add(1, std::memory_order_acq_rel);
  if (Router.NewSubscriber(ID) != Messages::NewSubscriber_Success) return false;
  Router.GetMessagesBoxPtr(ID, Box);
  return true;
}

// The box pointer that AttachSubscriber gave for ID must not be used once this has succeeded.
bool cPluginHost::DetachSubscriber(const tSubscriberID& ID) {
  Threads::cReadMostlyWriteLock Lock(&RouterLock);
  SubscribersChanged.fetch_add(1, std::memory_order_acq_rel);
  if (Router.DeleteSubscriber(ID) != Messages::DeleteSubscriber_Success) return false;
  // Deleting removed the deliveries to ID; its own sending goes too.
  for (const auto& Plugin : Plugins) Router.Unsubscribe(ID, Plugin->ID);
  return true;
}

bool cPluginHost::SubscribeBothWays(const tSubscriberID& A, const tSubscriberID& B) {
  Threads::cReadMostlyWriteLock Lock(&RouterLock);
  // Both ends are checked before either subscription is made, so a missing one leaves no half of
  // the pair behind.
  if (!Router.ExistsSubscriber(A) || !Router.ExistsSubscriber(B)) return false;
  // A replay's sender hears nothing: only it is heard.
  const tLoaded* PluginA = Find(A);
  // Find gives null for a client, which counts as not replayed below: a client hears the plugin,
  // and the plugin the client.
  const tLoaded* PluginB = Find(B);
  if (PluginB == nullptr || !PluginB->Replayed) Router.Subscribe(A, B);  // B hears A
  if (PluginA == nullptr || !PluginA->Replayed) Router.Subscribe(B, A);
  return true;
}

bool cPluginHost::UnsubscribeBothWays(const tSubscriberID& A, const tSubscriberID& B) {
  Threads::cReadMostlyWriteLock Lock(&RouterLock);
  // Both calls are made before the results are joined: inside one || a success of the first would
  // skip the second. One success is enough, since a pair with a replayed plugin has only one
  // direction.
  bool Forward = Router.Unsubscribe(A, B) == Messages::Unsubscribe_Success;
  bool Backward = Router.Unsubscribe(B, A) == Messages::Unsubscribe_Success;
  return Forward || Backward;
}

// The plain way through the router: the observer is not offered the message and no plugin's count
// rises.
bool cPluginHost::Send(tMessageData Message) {
  Threads::cReadMostlyReadLock Lock(&RouterLock);
  return Router.SendMessage(std::move(Message)) == Messages::SendMessage_Success;
}

tSendOutcome cPluginHost::SendFromClient(tMessageData Message) {
  // Copied because the message is moved into the router below, while the search for a live
  // recipient still needs its sender.
  tSubscriberID From = Message.From;
  // Offered before it is delivered: what a recipient answers comes after it.
  Offer(tObserved::Kind_Client, From, "", Message.Message);
  // Stays so when the router took the message but no plugin that hears the client is alive.
  tSendOutcome Outcome = SendOutcome_NoneRunning;
  {
    Threads::cReadMostlyReadLock Lock(&RouterLock);
    if (Router.SendMessage(std::move(Message)) != Messages::SendMessage_Success) {
      Outcome = SendOutcome_NoSubscribers;
    } else {
      // Clients hear only plugins, so the recipients are plugins.
      for (const auto& Plugin : Plugins)
        if (Alive(static_cast<tPluginState>(Plugin->State.load())) && Router.ExistsSubscribtion(From, Plugin->ID)) {
          // One live recipient will do: with A stopped and B running, both hearing the client, the
          // outcome is Delivered; with A alone it is NoneRunning.
          Outcome = SendOutcome_Delivered;
          break;
        }
    }
  }
  return Outcome;
}

tSendOutcome cPluginHost::SendTo(const tSubscriberID& To, tMessageData Message) {
  tLoaded* Plugin = Find(To);
  if (Plugin == nullptr) return SendOutcome_NoPlugin;
  // Refused before the offer, so the observer gets no message that a replayed plugin would not
  // hear.
  if (Plugin->Replayed) return SendOutcome_NoneRunning;
  Offer(tObserved::Kind_Client, Message.From, To, Message.Message);
  // A plugin's box lives as long as the plugin is loaded.
  Plugin->Box->Insert(std::move(Message));
  // The message is in the box by now whatever the state, so NoneRunning here does not mean that it
  // was dropped, unlike the same outcome for a replayed plugin above.
  return Alive(static_cast<tPluginState>(Plugin->State.load())) ? SendOutcome_Delivered : SendOutcome_NoneRunning;
}

bool cPluginHost::SendToSubscriber(const tSubscriberID& To, tMessageData Message) {
  Threads::cReadMostlyReadLock Lock(&RouterLock);
  return DeliverTo(To, std::move(Message));
}

bool cPluginHost::AddRoute(const tSubscriberID& From, const tSubscriberID& To, std::string* Error,
                           tRouteFault* Kind) {
  // Error must point to a string; Kind may be null.
  auto Refuse = [&](tRouteFault Fault, const std::string& Text) {
    *Error = Text;
    if (Kind != nullptr) *Kind = Fault;
    return false;
  };
  // Must come before the test for a replayed plugin, which uses what Find(To) returns without a
  // null check.
  for (const auto& End : {From, To})
    if (!IsPlugin(End)) return Refuse(RouteFault_NoPlugin, "no plugin " + End);
  // (A plugin routed to itself is told so first, replayed or not.)
  if (From != To && Find(To)->Replayed) return Refuse(RouteFault_Replayed, To + " is replayed and hears nothing");
  // The check and the subscription share one write lock. Otherwise A -> B and B -> A, added at the
  // same moment by two threads, could each pass the loop check and together make a loop.
  Threads::cReadMostlyWriteLock Lock(&RouterLock);
  std::string Fault;
  const tRouteFault Found = CheckNewRoute(RoutesLocked(), NotRelaying, From, To, &Fault);
  if (Found != RouteFault_None) return Refuse(Found, Fault);
  Router.Subscribe(From, To);
  if (Kind != nullptr) *Kind = RouteFault_None;
  return true;
}

// Works on the lists it is given alone and takes no lock; AddRoute calls it with the router lock
// held. Error is written only when a fault is returned.
cPluginHost::tRouteFault cPluginHost::CheckNewRoute(
    const std::vector<std::pair<tSubscriberID, tSubscriberID>>& Routes, const std::set<tSubscriberID>& NotRelaying,
    const tSubscriberID& From, const tSubscriberID& To, std::string* Error) {
  // Tested first: for a plugin that relays, the search below would call the same route a loop and
  // give the less exact reason.
  if (From == To) {
    *Error = "a plugin cannot be routed to itself";
    return RouteFault_ToItself;
  }
  if (std::find(Routes.begin(), Routes.end(), std::make_pair(From, To)) != Routes.end()) {
    *Error = "route exists";
    return RouteFault_Exists;
  }
  if (WouldCloseLoop(Routes, NotRelaying, From, To)) {
    *Error = "route " + From + " -> " + To + " would close a loop";
    return RouteFault_Loop;
  }
  return RouteFault_None;
}

// The set holds the exceptions, so a plugin never named here counts as relaying. A change bears on
// routes added later; those that exist are not checked again.
void cPluginHost::SetRelaying(const tSubscriberID& ID, bool Relays) {
  Threads::cReadMostlyWriteLock Lock(&RouterLock);
  if (Relays)
    NotRelaying.erase(ID);
  else
    NotRelaying.insert(ID);
}

// With routes A -> B and B -> C, a new C -> A starts at A, reaches B, then C, which is From: a
// loop. If B does not relay, the search stops there, Open runs empty and the route is allowed.
bool cPluginHost::WouldCloseLoop(const std::vector<std::pair<tSubscriberID, tSubscriberID>>& Routes,
                                 const std::set<tSubscriberID>& NotRelaying, const tSubscriberID& From,
                                 const tSubscriberID& To) {
  // From -> To closes a loop when From can already be reached from To
  // through plugins that relay, and From relays too: a message stops at the
  // first plugin that does not.
  std::set<tSubscriberID> Reached = {To};
  std::vector<tSubscriberID> Open = {To};
  while (!Open.empty()) {
    const tSubscriberID At = Open.back();
    Open.pop_back();
    // Before the comparison with From, so that a From that does not relay closes no loop even when
    // it is reached.
    if (NotRelaying.count(At) != 0) continue;
    if (At == From) return true;
    // A plugin is opened only when Reached takes it for the first time, so the search ends even if
    // the existing routes already hold a cycle.
    for (const auto& Route : Routes)
      if (Route.first == At && Reached.insert(Route.second).second) Open.push_back(Route.second);
  }
  return false;
}

bool cPluginHost::RemoveRoute(const tSubscriberID& From, const tSubscriberID& To, std::string* Error) {
  // Clients' subscriptions are in the same router; asking for plugins at both ends keeps them from
  // being removed as routes.
  for (const auto& End : {From, To})
    if (!IsPlugin(End)) {
      *Error = "no plugin " + End;
      return false;
    }
  Threads::cReadMostlyWriteLock Lock(&RouterLock);
  if (Router.Unsubscribe(From, To) != Messages::Unsubscribe_Success) {
    *Error = "no route";
    return false;
  }
  return true;
}

// A copy as of the call: routes may change as soon as the lock is released.
std::vector<std::pair<tSubscriberID, tSubscriberID>> cPluginHost::GetRoutes() const {
  Threads::cReadMostlyReadLock Lock(&RouterLock);
  return RoutesLocked();
}

// The caller holds RouterLock, for reading or writing. The router is asked about each ordered
// pair, nine questions for three plugins; subscriptions with a client at either end are left out.
std::vector<std::pair<tSubscriberID, tSubscriberID>> cPluginHost::RoutesLocked() const {
  std::vector<std::pair<tSubscriberID, tSubscriberID>> Routes;
  for (const auto& From : Plugins)
    for (const auto& To : Plugins)
      if (Router.ExistsSubscribtion(From->ID, To->ID)) Routes.emplace_back(From->ID, To->ID);
  return Routes;
}

// Say the count read is 7 and an attach makes it 8 before the lookup: the box found is stored with
// 7, and the next call, reading 8, looks again. Stored with a count read afterwards, an outdated
// box could pass for current.
cMessagesBox* cPluginHost::FindBox(const tSubscriberID& ID) {
  // Read before the lookup: a change after it makes the next call look again.
  const unsigned long Generation = SubscribersChanged.load(std::memory_order_acquire);
  tLastLookup& Last = LastLookup;
  if (Last.Valid && Last.Generation == Generation && Last.ID == ID) return Last.Box;
  cMessagesBox* Box = nullptr;
  {
    // Held for the lookup only: the host functions wait on the box without it, so a plugin waiting
    // for messages does not hold up a writer of the router.
    Threads::cReadMostlyReadLock Lock(&RouterLock);
    Router.GetMessagesBoxPtr(ID, &Box);
  }
  Last.Valid = true;
  Last.Generation = Generation;
  Last.ID = ID;
  Last.Box = Box;
  return Box;
}

// A plugin's box lives until the plugin is unloaded, which happens only after
// its thread has ended: it may be used outside the router lock.
void cPluginHost::HostWaitForMessage(Plugins::tPluginID ID) {
  cMessagesBox* Box = Current->FindBox(ID);
  // With no box for the identifier it returns at once, without waiting.
  if (Box != nullptr) Box->WaitForMessage();
}

bool cPluginHost::HostWaitForMessageTimed(Plugins::tPluginID ID, unsigned int TimeoutMs) {
  cMessagesBox* Box = Current->FindBox(ID);
  // False either when the wait brought no message or, at once, when there is no box.
  return Box != nullptr && Box->WaitForMessage(TimeoutMs);
}

bool cPluginHost::HostGetMessage(Plugins::tPluginID ID, tMessageData* Message) {
  // Taken under the box's lock: with a box limit, a producer may drop the
  // front message at any moment.
  cMessagesBox* Box = Current->FindBox(ID);
  return Box != nullptr && Box->Take(Message);
}

bool cPluginHost::HostSendMessage(tMessageData Message) {
  Current->Offer(tObserved::Kind_Plugin, Message.From, "", Message.Message);
  Threads::cReadMostlyReadLock Lock(&Current->RouterLock);
  // Counted before the router answers, so a message without subscribers counts as sent too.
  Current->CountSent(Message.From);
  return Current->Router.SendMessage(std::move(Message)) == Messages::SendMessage_Success;
}

bool cPluginHost::HostSendMessageTo(Plugins::tPluginID To, tMessageData Message) {
  // Asked first, so that a message to nobody is not offered. The router lock is released between
  // this and the delivery: a recipient that goes in between leaves a message offered but not
  // delivered.
  if (Current->OffersTo(To)) Current->Offer(tObserved::Kind_Plugin, Message.From, To, Message.Message);
  Threads::cReadMostlyReadLock Lock(&Current->RouterLock);
  Current->CountSent(Message.From);
  return Current->DeliverTo(To, std::move(Message));
}

// The log has its own lock, and escapes what it writes (once: the plugin's
// text may carry what a device or a peer sent).
void cPluginHost::HostLog(Plugins::tPluginID ID, int Level, std::string Text) {
  const std::string Line = "Plugin " + ID + ": " + Text;
  cLog& Log = Current->Log;
  switch (Level) {
    case Plugins::LogLevel_Error:
      return Log.Error(Line);
    case Plugins::LogLevel_Warning:
      return Log.Warning(Line);
    case Plugins::LogLevel_Info:
      return Log.Info(Line);
    // A level other than the three above is still logged, as debug.
    default:
      return Log.Debug(Line);
  }
}

// ---- typed channels ----

uint32_t cPluginHost::Advertised(const tTypedChannel* Channel, bool Made) {
  // 0 tells the caller that the advertisement was refused, with the reason in Error.
  if (Channel == nullptr) return 0;
  if (Made)
    if (cMessageObserver* Observing = Observer.load(std::memory_order_acquire)) Observing->Advertised(*Channel);
  return Channel->ID;
}

uint32_t cPluginHost::AdvertiseChannel(const tSubscriberID& Owner, const Plugins::tChannelAdvert& Advert,
                                       std::string* Error) {
  // Stays false unless the channel table sets it, so the observer is told only of what the table
  // reports as made.
  bool Made = false;
  const tTypedChannel* Channel = Channels.Advertise(Owner, Advert, Error, &Made);
  return Advertised(Channel, Made);
}

// As AdvertiseChannel, but the caller names the topic.
uint32_t cPluginHost::AdvertiseReplayed(const tSubscriberID& Owner, const std::string& Topic,
                                        const Plugins::tChannelAdvert& Advert, std::string* Error) {
  bool Made = false;
  const tTypedChannel* Channel = Channels.Advertise(Owner, Advert, Error, &Made, Topic, true);
  return Advertised(Channel, Made);
}

bool cPluginHost::Publish(const tSubscriberID& Owner, uint32_t ID, std::string Data, uint64_t TimeNs) {
  const tTypedChannel* Channel = Channels.Find(ID);
  // The identifier comes from the plugin, so the owner is compared: a plugin can publish only on
  // channels of its own.
  if (Channel == nullptr || Channel->Owner != Owner || Data.size() > cChannelTable::MostDataBytes) return false;
  const uint64_t Accepted = WallClockNs();
  // A time of 0 means that none was given: the data then carries the time at which the host
  // accepted it.
  const uint64_t DataNs = TimeNs != 0 ? TimeNs : Accepted;
  if (cMessageObserver* Observing = Observer.load(std::memory_order_acquire))
    Observing->ObserveTyped(tObservedTyped{*Channel, Data, Accepted, DataNs});
  // Listed before the router lock is taken. A subscriber that goes in between is refused by
  // DeliverTo, whose result is not looked at: true means accepted, even if nobody hears.
  const std::vector<std::string> Hearing = Channels.SubscribersOf(*Channel);
  Threads::cReadMostlyReadLock Lock(&RouterLock);
  CountSent(Owner);
  for (const std::string& Subscriber : Hearing) DeliverTo(Subscriber, TypedRecord(*Channel, Data, DataNs));
  return true;
}

bool cPluginHost::SubscribeChannel(const tSubscriberID& Subscriber, const std::string& Topic, std::string* Error) {
  // Stays 0 for an unknown or a replayed plugin, so that the one test below refuses these together
  // with the older interfaces.
  unsigned int Interface = 0;
  bool InProcess = false;
  {
    // Under the router lock: the plugin list loses entries as StopAll unloads them.
    Threads::cReadMostlyReadLock Lock(&RouterLock);
    // The pointer is used only inside this block; the two values taken from it outlive the lock.
    tLoaded* Plugin = Find(Subscriber);
    if (Plugin != nullptr && !Plugin->Replayed) {
      InProcess = !Plugin->Isolation.Isolated;
      Interface = InProcess ? Plugin->File.GetPluginAPIVersion() : Plugin->InterfaceVersion;
    }
  }
  if (Interface < 5) {
    *Error = Subscriber + " is no plugin of interface 5 or later";
    return false;
  }
  return Subscribe(Subscriber, Topic, InProcess, Error);
}

bool cPluginHost::Subscribe(const tSubscriberID& Subscriber, const std::string& Topic, bool InProcess,
                            std::string* Error) {
  if (!Channels.Subscribe(Subscriber, Topic, Error)) return false;
  // An isolated plugin's process splits its batches itself.
  if (InProcess) {
    std::lock_guard<std::mutex> Lock(InboxesMutex);
    // Makes an empty entry at the first subscription. A further topic finds the inbox already
    // there and keeps it, with whatever its splitter holds.
    std::unique_ptr<tInbox>& Inbox = Inboxes[Subscriber];
    if (!Inbox) Inbox.reset(new tInbox(Settings.BoxLimit));
    // Set once the inbox is in the map, and under the mutex: a FindInbox that sees it set then
    // finds the entry.
    AnySubscribes.store(true, std::memory_order_release);
  }
  return true;
}

cPluginHost::tInbox* cPluginHost::FindInbox(const tSubscriberID& ID) {
  // Until the first in-process subscription, every plugin's call ends here without taking the
  // mutex.
  if (!AnySubscribes.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::mutex> Lock(InboxesMutex);
  auto Found = Inboxes.find(ID);
  // The pointer is used after the mutex is released: the map owns the inbox through a unique_ptr,
  // so adding others does not move it.
  return Found == Inboxes.end() ? nullptr : Found->second.get();
}

uint32_t cPluginHost::HostAdvertiseChannel(Plugins::tPluginID ID, Plugins::tChannelAdvert Advert, std::string* Error) {
  return Current->AdvertiseChannel(ID, Advert, Error);
}

bool cPluginHost::HostPublish(Plugins::tPluginID ID, uint32_t Channel, std::string Data, uint64_t TimeNs) {
  return Current->Publish(ID, Channel, std::move(Data), TimeNs);
}

// Only plugins of interface 5 have this function, in ProcessArguments too
// (before they are on the plugin list).
bool cPluginHost::HostSubscribeChannel(Plugins::tPluginID ID, std::string Topic, std::string* Error) {
  // True for in process: the inbox must exist before the plugin's first read, since the calls
  // below choose their way by it.
  return Current->Subscribe(ID, Topic, true, Error);
}

// A plugin of interface 5: until it subscribes, its box holds text alone
// and is read as before; after, through its inbox.
void cPluginHost::HostWaitForMessage5(Plugins::tPluginID ID) {
  if (tInbox* Inbox = Current->FindInbox(ID)) {
    std::lock_guard<std::mutex> Lock(Inbox->Mutex);
    // What the splitter holds has already left the box, so waiting on the box could block with a
    // message at hand.
    if (Inbox->Split.HasHeld()) return;
  }
  // The inbox's mutex is released by now; held through the wait, it would block the plugin's other
  // threads in the calls that read.
  HostWaitForMessage(ID);
}

bool cPluginHost::HostWaitForMessageTimed5(Plugins::tPluginID ID, unsigned int TimeoutMs) {
  if (tInbox* Inbox = Current->FindInbox(ID)) {
    std::lock_guard<std::mutex> Lock(Inbox->Mutex);
    // True at once, without using any of the timeout.
    if (Inbox->Split.HasHeld()) return true;
  }
  return HostWaitForMessageTimed(ID, TimeoutMs);
}

bool cPluginHost::HostGetMessage5(Plugins::tPluginID ID, tMessageData* Message) {
  tInbox* Inbox = Current->FindInbox(ID);
  if (Inbox == nullptr) return HostGetMessage(ID, Message);
  cMessagesBox* Box = Current->FindBox(ID);
  if (Box == nullptr) return false;
  // The inbox's mutex is taken first and the box's own lock inside it, by Take. Text and typed
  // reads share the one splitter, so both go through this mutex.
  std::lock_guard<std::mutex> Lock(Inbox->Mutex);
  return Inbox->Split.GetText([Box](tMessageData* Next) { return Box->Take(Next); }, Message);
}

bool cPluginHost::HostGetChannelMessage(Plugins::tPluginID ID, Plugins::tChannelMessage* Message) {
  tInbox* Inbox = Current->FindInbox(ID);
  // Null for want of an inbox or of a box, so one test covers both.
  cMessagesBox* Box = Inbox == nullptr ? nullptr : Current->FindBox(ID);
  if (Box == nullptr) return false;
  std::lock_guard<std::mutex> Lock(Inbox->Mutex);
  return Inbox->Split.GetTyped([Box](tMessageData* Next) { return Box->Take(Next); }, Message);
}

// The caller holds RouterLock, as this searches the plugin list. Senders holding it for reading
// may count at once, hence the atomic; relaxed will do, since no other data depends on the number.
// A client is not counted.
void cPluginHost::CountSent(const tSubscriberID& From) {
  if (tLoaded* Plugin = Find(From)) Plugin->Sent.fetch_add(1, std::memory_order_relaxed);
}

uint64_t WallClockNs() {
  timespec Now{};
  clock_gettime(CLOCK_REALTIME, &Now);
  // Widened before multiplying, so the product is formed in 64 bits: 5 s and 20 ns give
  // 5000000020. The clock is the system's settable one and can step back, so differences are no
  // measure of elapsed time.
  return static_cast<uint64_t>(Now.tv_sec) * 1000000000ull + static_cast<uint64_t>(Now.tv_nsec);
}

// Runs the observer in the sender's own thread; the senders here call it before they take
// RouterLock for the delivery.
void cPluginHost::Offer(tObserved::tKind Kind, const tSubscriberID& From, const tSubscriberID& To,
                        const std::string& Text) const {
  cMessageObserver* Observing = Observer.load(std::memory_order_acquire);
  if (Observing != nullptr) Observing->Observe(tObserved{Kind, From, To, Text, WallClockNs()});
}

bool cPluginHost::OffersTo(const tSubscriberID& To) {
  // Without an observer the answer is not needed, and the lock is spared.
  if (Observer.load(std::memory_order_acquire) == nullptr) return false;
  Threads::cReadMostlyReadLock Lock(&RouterLock);
  return Accepts(To);
}

// Asks what DeliverTo would take, without inserting; the caller holds RouterLock. A stopped plugin
// accepts, since its box still takes the message, though DeliverTo then returns false.
bool cPluginHost::Accepts(const tSubscriberID& To) const {
  if (const tLoaded* Plugin = Find(To)) return !Plugin->Replayed;
  cMessagesBox* Box = nullptr;
  return Router.GetMessagesBoxPtr(To, &Box) == Messages::GetMessagesBoxPtr_Success && Box != nullptr;
}

// The caller holds RouterLock until this returns, which keeps the box in being during the insert.
// For a plugin, false can also mean that the message is in the box but the plugin is not alive.
bool cPluginHost::DeliverTo(const tSubscriberID& To, tMessageData Message) {
  if (tLoaded* Plugin = Find(To)) {
    if (Plugin->Replayed) return false;
    Plugin->Box->Insert(std::move(Message));
    return Alive(static_cast<tPluginState>(Plugin->State.load()));
  }
  // A client's box goes when the client detaches, under the write lock.
  cMessagesBox* Box = nullptr;
  if (Router.GetMessagesBoxPtr(To, &Box) != Messages::GetMessagesBoxPtr_Success || Box == nullptr) return false;
  Box->Insert(std::move(Message));
  return true;
}

}  // namespace Server
}  // namespace Dravon
