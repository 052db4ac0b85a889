// Message routing: per-subscriber message boxes and the router that fans a
// message out to the subscribers of its sender.
//
// Boxes come in three layers, each a public subclass of the one before, with
// no virtual operations: the static type through which a box is used chooses
// the locking.
//   cMessagesBoxBase    FIFO of tMessageData, no locking (one thread).
//   cMessagesBox_TS     the same under a read-write lock: many producers
//                       (Insert) and one consumer (Get, Remove, Clear).
//   cMessagesBox_TS_CV  adds a mutex and a condition: the consumer sleeps in
//                       WaitForMessage until an Insert wakes it.
// Lock order: a box's Mutex before its ReadWriteLock, never the reverse.
// Boxes hold synchronisation objects and are never copied or moved: each is
// constructed where it lives.
//
// Reading, by the single consumer: WaitForMessage (or an event loop woken by
// the box's signal, see SetSignal); then Take, which swaps the front message
// into the caller's record under one lock, or Get (the front message, by
// address, still in the box), copy what is needed, and Remove. Get's address
// stays valid while producers append (the deque never moves stored
// messages) until that message is removed, unless a limit drops it (see
// SetLimit). A box keeps the storage of removed messages and the deque's
// blocks for reuse (routing/block-allocator.h), so a busy box allocates
// little.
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
#include <deque>
#include <map>
#include <queue>
#include <string>
#include <vector>

#include "routing/block-allocator.h"
#include "routing/message-data.h"
#include "threads/threads.h"

namespace Dravon {
namespace Messages {

// FIFO of messages without locking.
class cMessagesBoxBase {
 public:
  cMessagesBoxBase();
  ~cMessagesBoxBase();
  cMessagesBoxBase(const cMessagesBoxBase&) = delete;
  cMessagesBoxBase& operator=(const cMessagesBoxBase&) = delete;

  // Appends the message at the back.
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
  // snapshot: each is exact, the set not taken at one instant). Kept by
  // whichever layer inserts. Messages inserted so far:
  unsigned long GetInsertedCount() const { return Inserted.load(std::memory_order_relaxed); }
  // The most messages that ever waited at once:
  unsigned int GetMostWaiting() const { return MostWaiting.load(std::memory_order_relaxed); }
  // Messages waiting now:
  unsigned int GetWaiting() const { return StoredCount.load(std::memory_order_relaxed); }

 protected:
  // Messages stored, readable without a lock: a waiting consumer watches it
  // briefly before it goes to sleep. Kept by this layer, so it stays right
  // whichever layer changes the FIFO.
  std::atomic<unsigned int> StoredCount{0};

 private:
  // After an insertion, by the one thread that inserts at a time: plain
  // loads and stores, no read-modify-write.
  void CountInsertion(unsigned int Waiting) {
    Inserted.store(Inserted.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (Waiting > MostWaiting.load(std::memory_order_relaxed)) MostWaiting.store(Waiting, std::memory_order_relaxed);
  }

  std::atomic<unsigned long> Inserted{0};
  std::atomic<unsigned int> MostWaiting{0};
  tBlockCache BlockCache;  // outlives MessagesStorage
  std::queue<tMessageData, std::deque<tMessageData, cBlockAllocator<tMessageData>>> MessagesStorage;
  // Removed messages kept for their string storage (a few, small ones only).
  std::vector<tMessageData> Spare;
};

// cMessagesBoxBase under a read-write lock: Insert, Remove and Clear take it
// exclusive, Get, IsEmpty and MessagesCount shared. Any number of producers,
// one consumer.
class cMessagesBox_TS : public cMessagesBoxBase {
 public:
  void Insert(tMessageData MessageData);
  void InsertCopy(const tMessageData& MessageData);
  bool Get(tMessageData** MessageData);
  bool Remove();
  // Under the write lock, so no producer touches the front meanwhile.
  bool Take(tMessageData* MessageData);
  void Clear();
  bool IsEmpty();
  unsigned int MessagesCount();

 private:
  Threads::cRWLock ReadWriteLock;
};

// cMessagesBox_TS with a wake-up: Insert wakes a consumer asleep in
// WaitForMessage. Only Insert through this type wakes; an insertion through a
// base type stores the message and wakes nobody.
class cMessagesBox_TS_CV : public cMessagesBox_TS {
 public:
  cMessagesBox_TS_CV();
  // Appends under Mutex and the write lock and wakes the waiting consumer.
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
  // Insert into a full box through this type drops the oldest message first
  // and counts it. A consumer that stops reading cannot make the box grow
  // without bound. The consumer of a limited box reads with Take: between
  // its Get and Remove a producer may drop the very message Get pointed to.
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
  bool SpinForMessage();
  // Under Mutex: makes room for one more message.
  void DropOverLimit();
  // Stores a message through Store (the layer below's Insert or InsertCopy)
  // under Mutex: drops for the limit first, wakes the waiting consumer,
  // then signals outside Mutex.
  template <typename tStore>
  void InsertWith(tStore Store);
  // After an insertion, outside Mutex: Descriptor is what SetSignal gave.
  void Signal(int Descriptor);

  Threads::cMutex Mutex;
  Threads::cCond CondVar;  // on the monotonic clock
  unsigned int Limit;      // guarded by Mutex
  std::atomic<unsigned long> Dropped{0};
  // Consumers inside WaitForMessage; an Insert broadcasts only when there is
  // one, so a producer pays for no wake-up nobody waits for. Guarded by Mutex.
  unsigned int Waiters;
  bool SpinHint;  // the consumer's own
  int SignalDescriptor = -1;  // guarded by Mutex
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
