// Message routing: per-subscriber message boxes and the router that fans a
// message out to the subscribers of its sender.
//
// Boxes come in three layers, each a public subclass of the one before, with
// no virtual operations: the static type through which a box is used chooses
// what an insertion does.
//   cMessagesBoxBase    the storage: any number of producers (Insert) and one
//                       consumer (Get, Remove, Take, Clear).
//   cMessagesBox_TS     the same operations (the name callers that insert
//                       without waking anyone use).
//   cMessagesBox_TS_CV  adds the wake-up: the consumer sleeps in
//                       WaitForMessage until an Insert through this type wakes
//                       it, or waits in an event loop on SetSignal's
//                       descriptor; and the limit (SetLimit).
// Boxes hold synchronisation objects and are never copied or moved: each is
// constructed where it lives.
//
// Storage: a box has a lane per sender (up to 64 lanes, chosen by the
// sender's identifier; senders whose identifiers fall on one lane share it),
// each under a lock of its own, so that senders into one box do not contend.
// The consumer takes a whole lane in one swap (a batch) and reads the batch
// without touching any producer's lock; then the next lane that holds
// messages, in turn. A sender's identifier is stored once per run of its
// messages in a lane, not in every message.
//
// Order: the messages of one sender come out in the order they went in. There
// is no order across senders: of two messages from different senders, the
// one inserted first may come out second, even when the second sender sent
// only after it saw the first message go in.
//
// Reading, by the single consumer: WaitForMessage (or an event loop woken by
// the box's signal, see SetSignal); then Take, which swaps the front message
// into the caller's record, or Get (the front message, by address, still in
// the box), copy what is needed, and Remove. Get's address stays valid while
// producers append until that message is removed, unless a limit drops it
// (see SetLimit). A box keeps the storage of removed messages for reuse, so a
// busy box allocates little.
//
// The router has no lock of its own. NewSubscriber, DeleteSubscriber,
// Subscribe, Unsubscribe and destruction change it and must not run together
// with any other router operation; SendMessage, GetMessagesBoxPtr and the
// Exists/IsAs queries only read and may run together. The owner (the server's
// plugin host) serialises changes against everything else. A subscriber is
// deleted, and the router destroyed, only once no consumer uses the box.
#ifndef DRAVON_ROUTING_ROUTING_H
#define DRAVON_ROUTING_ROUTING_H

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "routing/message-data.h"
#include "threads/spin.h"
#include "threads/threads.h"

namespace Dravon {
namespace Messages {

struct tLane;

// A message as a box keeps it: RunStart marks the first of a run of one
// sender's messages in a lane, the only one whose Data.From is set.
struct tQueuedMessage {
  tMessageData Data;
  bool RunStart = false;
};

// The box's storage: lanes that producers fill and the batch the consumer
// reads (see the file comment). Insert may run on any number of threads
// together; Get, Remove, Take and Clear on one consumer thread at a time;
// IsEmpty, MessagesCount and the counters on any thread.
class cMessagesBoxBase {
 public:
  cMessagesBoxBase();
  ~cMessagesBoxBase();
  cMessagesBoxBase(const cMessagesBoxBase&) = delete;
  cMessagesBoxBase& operator=(const cMessagesBoxBase&) = delete;

  // Appends the message at the back of its sender's lane.
  void Insert(tMessageData MessageData);
  // Appends a copy of a message the caller keeps (the router's fan-out). The
  // copy goes into the storage of a message removed earlier when there is
  // one, so a busy box copies without allocating.
  void InsertCopy(const tMessageData& MessageData);
  // Sets *MessageData to the front message (not removed) or to null when the
  // box is empty; true when non-null.
  bool Get(tMessageData** MessageData);
  // Destroys the front message; false when the box is empty.
  bool Remove();
  // Get and Remove in one: swaps the front message into *MessageData (whose
  // old storage the box keeps for reuse, so a reader that takes into the
  // same record allocates nothing) and removes it; false, and *MessageData
  // unchanged, when the box is empty.
  bool Take(tMessageData* MessageData);
  void Clear();
  bool IsEmpty();
  unsigned int MessagesCount();

  // Counters for monitoring, readable from any thread without a lock (a
  // snapshot: each is exact while nothing goes in or out, the set not taken
  // at one instant). Messages inserted so far:
  unsigned long GetInsertedCount() const;
  // The most messages seen waiting at once: looked at when the consumer
  // takes a batch, when a limited box takes a message, and when read.
  unsigned int GetMostWaiting() const;
  // Messages waiting now:
  unsigned int GetWaiting() const;

  static const unsigned int Lanes = 64;

 protected:
  // Stores one message in its sender's lane. Copy: copy the texts (else
  // move them). Accounted: counts it in Stored when the box is limited (an
  // insertion under the limit has counted it already).
  void Store(tMessageData* MessageData, bool Copy, bool Accounted);
  // Drops the message the consumer would take next, for the limit; false
  // when nothing is stored (every message counted is still on its way in).
  bool DropFront();
  void NoteWaiting(unsigned int Waiting) const;

  // For a limited box: messages stored or on their way in, and the limit's
  // switch. Stored is kept only while Limited is set.
  std::atomic<bool> Limited{false};
  std::atomic<long> Stored{0};

 private:
  tLane* LaneFor(const std::string& From);
  // Runs Action(lane, its index) under the lock of the first lane from
  // NextLane on that holds messages, then recounts it; false when none does.
  template <typename tAction>
  bool OnNextLaneWithMessages(tAction Action);
  // The batch lock when the box is limited (a dropper may touch the batch),
  // else null: an unlimited box's consumer reads its batch alone.
  Threads::cMutex* BatchLockIfLimited() { return Limited.load(std::memory_order_relaxed) ? &BatchLock : nullptr; }
  // The consumer's next message, taking a batch when the current one is
  // read; null when the box is empty. Under BatchLock when the box is limited.
  tQueuedMessage* Front();
  // Sets the front's sender from its run and steps past it.
  void Advance();
  void Fill(tQueuedMessage* Message);
  void Removed();

  std::atomic<tLane*> LaneTable[Lanes];
  Threads::cMutex LanesMutex;  // creates lanes
  // The batch: Batch[BatchNext, BatchEnd) are waiting; the records past
  // BatchEnd keep their storage for reuse. The consumer's, and under
  // BatchLock a dropper's (a limited box only).
  Threads::cMutex BatchLock;
  std::vector<tQueuedMessage> Batch;
  size_t BatchNext = 0;
  size_t BatchEnd = 0;
  std::string BatchFrom;  // the sender of the run being read
  unsigned int NextLane = 0;
  std::atomic<unsigned int> BatchLeft{0};  // BatchEnd - BatchNext, for other threads
  mutable std::atomic<unsigned int> MostWaiting{0};
};

// The storage under its own name: the type through which an insertion wakes
// nobody and ignores the limit (it is still counted against it).
class cMessagesBox_TS : public cMessagesBoxBase {};

// cMessagesBox_TS with a wake-up and a limit: Insert wakes a consumer asleep
// in WaitForMessage or signals its event loop. Only Insert through this type
// wakes; an insertion through a base type stores the message and wakes
// nobody.
class cMessagesBox_TS_CV : public cMessagesBox_TS {
 public:
  cMessagesBox_TS_CV();
  // Appends the message and wakes the waiting consumer. A producer pays for
  // a wake-up only when the consumer sleeps.
  void Insert(tMessageData MessageData);
  void InsertCopy(const tMessageData& MessageData);
  // Blocks, without a time limit, until the box holds at least one message;
  // takes nothing out. Returns at once when a message is there. A
  // cancellation point: a consumer cancelled here leaves no lock held.
  //
  // While messages come in quick succession, a consumer on a machine with
  // more than one processor watches the box for up to 50 us before it
  // sleeps: the next message usually comes within that time, and neither
  // side then pays for a sleep and a wake-up. Once a watch ends empty-handed
  // the consumer sleeps at once, until a sleep shorter than a watch shows
  // that messages come fast again (a watch would have caught that message);
  // a slow flow costs little spinning.
  void WaitForMessage();
  // The same with a time limit on the monotonic clock: true when a message
  // waits, false when TimeoutMs passed first. 0 looks without waiting. A
  // cancellation point like the untimed wait.
  bool WaitForMessage(unsigned int TimeoutMs);

  // At most Limit messages wait in the box (0: no limit, the default): an
  // Insert into a full box through this type drops a message first and
  // counts it: the one the consumer would take next (of one sender, its
  // oldest). A consumer that stops reading cannot make the box grow without
  // bound. The consumer of a limited box reads with Take: between its Get
  // and Remove a producer may drop the very message Get pointed to. Set the
  // limit while no consumer reads (a lower limit drops what is over it).
  void SetLimit(unsigned int Limit);
  // Messages dropped so far for the limit; readable from any thread.
  unsigned long GetDroppedCount() const { return Dropped.load(std::memory_order_relaxed); }

  // For a consumer that waits in an event loop (poll, epoll, Asio) instead
  // of WaitForMessage. After SetSignal(Descriptor), an Insert through this
  // type that finds the signal armed disarms it and writes an 8-byte count
  // of 1 to Descriptor (an eventfd, or the write end of a non-blocking
  // pipe). The consumer, woken by the descriptor, reads it, calls ArmSignal
  // and then takes what waits: a message inserted after ArmSignal signals
  // again, so none is missed, and a burst costs one write. The signal starts
  // armed. The box does not own the descriptor, which must stay open while
  // a producer may insert (until the subscriber is deleted); a failed write
  // is ignored (the count of an eventfd that is already readable is enough).
  // -1, the default, signals nothing. Both calls may run from any thread.
  void SetSignal(int Descriptor);
  void ArmSignal() { SignalArmed.store(true, std::memory_order_seq_cst); }

 private:
  // Before an insertion into a limited box: counts it and makes room.
  void MakeRoom();
  // After an insertion: wakes the sleeping consumer and signals.
  void Wake();

  Threads::cMutex Mutex;   // the sleeping consumer's
  Threads::cCond CondVar;  // on the monotonic clock
  std::atomic<unsigned int> Limit{0};
  std::atomic<unsigned long> Dropped{0};
  // Consumers inside WaitForMessage; an Insert wakes only when there is one,
  // so a producer pays for no wake-up nobody waits for. Raised under Mutex.
  std::atomic<unsigned int> Waiters{0};
  Threads::cSpinner Spinner;  // the consumer's own
  std::atomic<int> SignalDescriptor{-1};
  std::atomic<bool> SignalArmed{true};
};

typedef std::string tSubscriberID;
typedef cMessagesBox_TS_CV cMessagesBox;

enum NewSubscriberResult {
  NewSubscriber_Uninitialized = 0,
  NewSubscriber_Success = 1,
  NewSubscriber_SubscriberExists = 2
};

enum DeleteSubscriberResult {
  DeleteSubscriber_Uninitialized = 0,
  DeleteSubscriber_Success = 1,
  DeleteSubscriber_SubscriberNotFound = 2
};

enum SubscribeResult {
  Subscribe_Uninitialized = 0,
  Subscribe_Success = 1,
  Subscribe_DestinationSubscriberNotFound = 2,
  Subscribe_SubscriptionExists = 3
};

enum UnsubscribeResult { Unsubscribe_Uninitialized = 0, Unsubscribe_Success = 1, Unsubscribe_SubscriptionNotFound = 2 };

enum SendMessageResult { SendMessage_Uninitialized = 0, SendMessage_Success = 1, SendMessage_NoSubscribers = 2 };

enum GetMessagesBoxPtrResult {
  GetMessagesBoxPtr_Uninitialized = 0,
  GetMessagesBoxPtr_Success = 1,
  GetMessagesBoxPtr_SubscriberNotFound = 2
};

// The in-process post office: subscribers with one box each, and
// subscriptions "messages sent by From go to To". SendMessage puts one copy
// of a message into the box of every subscriber of its sender, in the order
// the subscriptions were made. A sender needs no box. Identifiers are any
// strings, compared byte by byte. Every refusal is a result and changes
// nothing; the router prints nothing, except for a broken internal invariant,
// which stops the process. See the file comment for the concurrency rules.
class cMessagesRouting {
 public:
  cMessagesRouting();
  ~cMessagesRouting();
  cMessagesRouting(const cMessagesRouting&) = delete;
  cMessagesRouting& operator=(const cMessagesRouting&) = delete;

  NewSubscriberResult NewSubscriber(tSubscriberID ID);
  // Removes ID, its box (with unread messages) and every subscription that
  // delivers to it; subscriptions with ID as sender stay.
  DeleteSubscriberResult DeleteSubscriber(tSubscriberID ID);
  bool ExistsSubscriber(tSubscriberID ID);
  // From now on messages sent by From are delivered to To (To must exist).
  SubscribeResult Subscribe(tSubscriberID From, tSubscriberID To);
  UnsubscribeResult Unsubscribe(tSubscriberID From, tSubscriberID To);
  bool ExistsSubscribtion(tSubscriberID From, tSubscriberID To);
  bool IsAsRecipient(tSubscriberID To);
  bool IsAsSender(tSubscriberID From);
  // One copy into the box of each subscriber of Message.From.
  SendMessageResult SendMessage(tMessageData Message);
  // The box of ID, or null; valid until DeleteSubscriber(ID).
  GetMessagesBoxPtrResult GetMessagesBoxPtr(tSubscriberID ID, cMessagesBox** MessageBoxPtr);

 protected:
  std::map<tSubscriberID, cMessagesBox_TS_CV> MessagesBoxes;
  std::multimap<tSubscriberID, tSubscriberID> SubscriptionList;
};

}  // namespace Messages
}  // namespace Dravon

#endif
