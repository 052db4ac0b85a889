// The serial link to the robot's controller boards: raw frames and their
// byte-wise assembly, messages and their frame encoding, the outgoing queue,
// the store of the latest message per class, repeat threads, and the facade
// that combines them.
//
// The library opens no port and makes no file, terminal or device call. Its
// owner opens the line, runs a writer that drains the outgoing queue
// (WaitForMessage, GetFirst, ToRAW) onto it, and feeds what it receives to
// cSerialCommunication::ReceiveBytes (or byte by byte to ReceiveByte).
//
// Values: cRAWMessage and cMessage are plain values, copied across threads.
// Results: every operation that can end in several ways returns an
// enumeration of its own; value 0 (_Uninitialized) is never returned.
//
// Diagnostics: broken preconditions (ToRAW of a message of unknown type) and
// broken system invariants (the time of day cannot be read) do not stop the
// program. The operation does its documented fallback and records the
// diagnostic text, which the caller's thread reads with GetLastDiagnostic.
//
// ---- Frame layout ----
// A frame of n bytes carrying L data bytes (n = L + 7), offsets from 0:
//   0          start byte: 7 (control message) or 6 (debug message)
//   1..3       class, 3 bytes
//   4..5       L as two upper-case hexadecimal digits, '00' to 'FF'
//   6..5+L     data, L bytes
//   6+L        stop byte 10
// No checksum, no escaping: the bytes 6, 7 and 10 never occur between the
// start and the stop byte. Example, control message of class "ABC" with data
// "12345": 07 41 42 43 30 35 31 32 33 34 35 0A.
#ifndef DRAVON_SERIALLINK_SERIALLINK_H
#define DRAVON_SERIALLINK_SERIALLINK_H

#include <sys/time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <ios>
#include <list>
#include <map>
#include <queue>
#include <sstream>
#include <string>
#include <vector>

#include "threads/threads.h"

namespace Robot {
namespace SerialCommunication {

typedef uint8_t tByte;
typedef std::string tRAWMessage;  // bytes; any value, 0 included

const tByte CONTROL_MESSAGE_STARTBYTE = 7;
const tByte DEBUG_MESSAGE_STARTBYTE = 6;
const tByte MESSAGE_STOPBYTE = 10;
// The longest frame: start byte, 3-byte class, 2 length digits, 255 data
// bytes, stop byte. Assembly discards a frame that grows past it.
const size_t MESSAGE_MAXIMUM_LENGTH = 1 + 3 + 2 + 255 + 1;

const unsigned int MESSAGE_CLASS_LENGTH = 3;
const unsigned int MESSAGE_DATALENGTH_LENGTH = 2;
const unsigned int MESSAGE_MINIMAL_LENGTH = 7;
// The largest data length the two hexadecimal digits can state.
const unsigned int MESSAGE_MAXIMAL_DATA_LENGTH = 255;

// The diagnostic recorded last on the calling thread ("" when none).
std::string GetLastDiagnostic();
void ClearLastDiagnostic();

// ---- raw frame ----

enum tSetRAWResult {
  SetRAW_Uninitialized = 0,
  SetRAW_OK = 1,
  SetRAW_ErrorRAWMessageCorrupted = 2,  // fewer than 2 bytes
  SetRAW_ErrorIncorrectStartByte = 3,
  SetRAW_ErrorIncorrectStopByte = 4,
  SetRAW_ErrorDataPartCorrupted = 5  // a 6, 7 or 10 between start and stop byte
};

enum tAppendRecievedByteResult {
  AppendRecievedByte_Uninitialized = 0,
  AppendRecievedByte_AppendSuccess = 1,       // stored, not a stop byte
  AppendRecievedByte_MessageIsCompleted = 2,  // a stop byte closed a begun frame (not validated)
  AppendRecievedByte_ErrorIncorrectByte = 3,  // no frame begun and not a start byte: not stored
  AppendRecievedByte_ErrorFrameTooLong = 4    // the frame grew past MESSAGE_MAXIMUM_LENGTH: it is discarded
};

// The bytes of one frame: empty, a frame being assembled, or a complete
// frame. Invariant: empty, or the first byte is a start byte. No lock; one
// thread at a time.
class cRAWMessage {
 public:
  cRAWMessage();
  ~cRAWMessage();

  // A copy of the bytes when IsCompleted, otherwise empty.
  tRAWMessage GetRAW() const;
  // Validates a whole frame and holds it; on any failure the object is
  // emptied (what it held is lost).
  tSetRAWResult SetRAW(tRAWMessage aRAWMessage);
  // Empties the object; true when it held at least one byte.
  bool Clear();
  bool IsEmpty() const { return RAWMessage.empty(); }
  // Whether the bytes held form a valid frame. Does not allocate.
  bool IsCompleted() const;
  // Feeds one received byte: a start byte always begins a new frame
  // (discarding what was held), other bytes are appended once a frame has
  // begun and rejected before. A frame that would grow past
  // MESSAGE_MAXIMUM_LENGTH without its stop byte is discarded (so a board
  // that never sends one cannot make it grow without bound) and the object
  // is empty again.
  tAppendRecievedByteResult AppendRecievedByte(tByte Byte) {
    if (Byte == CONTROL_MESSAGE_STARTBYTE || Byte == DEBUG_MESSAGE_STARTBYTE) {
      RAWMessage.clear();
      RAWMessage.push_back(static_cast<char>(Byte));
      return AppendRecievedByte_AppendSuccess;
    }
    if (RAWMessage.empty()) return AppendRecievedByte_ErrorIncorrectByte;
    if (RAWMessage.size() >= MESSAGE_MAXIMUM_LENGTH ||
        (RAWMessage.size() == MESSAGE_MAXIMUM_LENGTH - 1 && Byte != MESSAGE_STOPBYTE)) {
      RAWMessage.clear();
      return AppendRecievedByte_ErrorFrameTooLong;
    }
    RAWMessage.push_back(static_cast<char>(Byte));
    return Byte == MESSAGE_STOPBYTE ? AppendRecievedByte_MessageIsCompleted : AppendRecievedByte_AppendSuccess;
  }
  // The bytes for logs: 7 as \a, 10 as \n, 6 as \6, others unchanged.
  std::string ToString();

 protected:
  tRAWMessage RAWMessage;

 private:
  static tSetRAWResult Check(const tRAWMessage& Bytes);
  friend class cMessage;
  friend class cSerialCommunication;  // appends runs of plain bytes
};

// ---- message ----

enum tMessageType { Type_Uninitialized = 0, Type_ControlMessage = 1, Type_DebugMessage = 2 };

typedef std::string tMessageClass;
typedef std::string tMessageData;  // not the router's record of the same name
typedef timeval tMessageTimestamp;
typedef timeval tMessageRepeatInterval;

enum tFromRAWResult {
  FromRAW_Uninitialized = 0,
  FromRAW_OK = 1,
  FromRAW_ErrorRAWMessageCorrupted = 2,   // not complete, or shorter than 7 bytes
  FromRAW_ErrorMessageClassNotFound = 3,  // returned by no operation
  FromRAW_ErrorIncorretDataLength = 4,    // the data length differs from the length field
  FromRAW_ErrorIncorrectDataField = 5     // the length field is not two upper-case hex digits
};

// One message of the serial line: kind, class, data, and three attributes
// that never travel on the line (timestamp, repeat interval, reply flag).
// A plain value; no lock.
class cMessage {
 public:
  cMessage(tMessageType aType = Type_ControlMessage);
  cMessage(const cMessage& Other) = default;
  cMessage& operator=(const cMessage& Other) = default;
  cMessage(cMessage&& Other) = default;
  cMessage& operator=(cMessage&& Other) = default;
  ~cMessage();

  void SetType(tMessageType aType);
  tMessageType GetType();
  void SetClass(tMessageClass aClass);
  tMessageClass GetClass();
  void SetData(tMessageData aData);
  tMessageData GetData();
  void SetTimestamp(tMessageTimestamp aTimestamp);
  tMessageTimestamp GetTimestamp();
  // The time of day; when it cannot be read the timestamp stays and the
  // diagnostic "GetTimeOfDayResult == 0" is recorded.
  void SetTimestampToNow();
  void SetRepeatInterval(tMessageRepeatInterval aRepeatInterval);
  tMessageRepeatInterval GetRepeatInterval();
  void SetReplyRequired(bool aReplyRequired);
  bool GetReplyRequired();

  // Encodes the message into a frame. Returns an empty cRAWMessage (IsEmpty)
  // when the message cannot travel as a frame that decodes back to it: a
  // class that is not exactly 3 bytes, data over 255 bytes, a 6, 7 or 10 in
  // class or data, or a type that is neither control nor debug (the last also
  // records "cMessage::ToRAW () - Unknown type of message!").
  cRAWMessage ToRAW();
  // Decodes a frame into this message (timestamp: now; repeat interval: 0;
  // reply flag: false). On failure the message is left unchanged.
  tFromRAWResult FromRAW(cRAWMessage RAWMessage);

 private:
  tFromRAWResult Decode(const cRAWMessage& RAWMessage);
  // The same for Size bytes known to form a complete frame (start byte,
  // stop byte, no delimiter between), as assembly finds them; the timestamp
  // is *ReceivedAt, or now when that is null.
  tFromRAWResult DecodeFrame(const char* Bytes, size_t Size, const tMessageTimestamp* ReceivedAt);
  // DecodeFrame's two halves: whether the complete frame decodes (FromRAW_OK,
  // or why not), and the decoding of one that does.
  static tFromRAWResult CheckFrame(const char* Bytes, size_t Size);
  void FillFromFrame(const char* Bytes, size_t Size, const tMessageTimestamp& ReceivedAt);
  friend class cSerialCommunication;
  friend class cMessagesStorage;

  tMessageType Type;
  tMessageClass Class;
  tMessageData Data;
  tMessageTimestamp Timestamp;
  tMessageRepeatInterval RepeatInterval;
  bool ReplyRequired;
};

// MiliSeconds as seconds and microseconds.
timeval FromMiliSeconds(unsigned int MiliSeconds);

// ---- outgoing queue and incoming store ----

enum tAddLastResult {
  AddLast_Uninitialized = 0,
  AddLast_OK = 1,
  AddLast_ErrorQueueFull = 2  // the queue holds its capacity: the message is dropped and counted
};
enum tGetFirstResult { GetFirst_Uninitialized = 0, GetFirst_OK = 1, GetFirst_ErrorQueueIsEmpty = 2 };
enum tClearResult { Clear_Uninitialized = 0, Clear_OK = 1 };
enum tAddMessageResult { AddMessage_Uninitialized = 0, AddMessage_OK = 1 };
enum tRemoveMessageResult {
  RemoveMessage_Uninitialized = 0,
  RemoveMessage_OK = 1,
  RemoveMessage_ErrorMessageNotFound = 2
};
enum tGetMessageResult { GetMessage_Uninitialized = 0, GetMessage_OK = 1, GetMessage_ErrorMessageClassNotFound = 2 };

// The thread-safe FIFO of outgoing messages, without a capacity limit unless
// SetCapacity sets one (a device that never reads must not make it grow
// without bound: what does not fit is dropped and counted). Any number of
// producers (the facade, the repeat threads) and consumers (the
// owner's writer) may call any operation at once. The queue belongs to its
// owner, who stops every producer and consumer before destroying it.
//
// Waking: AddLast appends under Mutex, releases it, then sets the sticky
// flag of ConditionalWait. WaitForMessage checks for emptiness and, when
// empty, waits for that flag; it checks again after every wake-up. A message
// added between the check and the wait has set the flag already, so the wait
// ends at once: no AddLast is missed (the flag is armed before the check can
// go stale). The two locks are never held together.
class cMessagesQueue {
 public:
  cMessagesQueue();
  ~cMessagesQueue();
  cMessagesQueue(const cMessagesQueue&) = delete;
  cMessagesQueue& operator=(const cMessagesQueue&) = delete;

  tAddLastResult AddLast(cMessage Message);
  // At most Capacity messages wait (0: no limit, the default).
  void SetCapacity(unsigned int Capacity);
  // Messages AddLast dropped for the capacity so far.
  unsigned long GetDroppedCount();
  // Moves the oldest message into *Message; GetFirst_ErrorQueueIsEmpty with
  // *Message untouched when there is none. Never waits.
  tGetFirstResult GetFirst(cMessage* Message);
  // Removes messages until the queue is found empty.
  tClearResult Clear();
  unsigned int GetSize();
  bool IsEmpty();
  // Blocks, without a time limit, until the queue holds a message; returns
  // at once when it does. Another consumer may take the message first: check
  // the result of GetFirst. A cancellation point.
  void WaitForMessage();

 private:
  std::queue<cMessage, std::deque<cMessage>> MessagesQueue;  // guarded by Mutex
  unsigned int Capacity = 0;                                  // guarded by Mutex
  unsigned long Dropped = 0;                                  // guarded by Mutex
  Threads::cMutex Mutex;
  Threads::cCondWait ConditionalWait;
};

// The latest message of each class (exact, case-sensitive class strings). No
// lock: one thread at a time, or the caller serialises. A copy is a store of
// its own with the same messages, order and limit.
class cMessagesStorage {
 public:
  // At most this many classes are kept; storing a new class into a full
  // store first drops the class updated least recently (counted). A board
  // that sends ever new classes cannot make the store grow without bound.
  static const size_t DefaultClassLimit = 4096;

  cMessagesStorage() = default;
  cMessagesStorage(const cMessagesStorage& Other);
  cMessagesStorage& operator=(const cMessagesStorage& Other);

  // Stores a copy, replacing the stored message of the same class.
  tAddMessageResult AddMessage(cMessage Message);
  void SetClassLimit(size_t Limit);  // at least 1
  // Classes dropped for the limit so far.
  unsigned long GetEvictedCount() const { return Evicted; }
  tRemoveMessageResult RemoveMessage(tMessageClass MessageClass);
  // Copies the stored message of the class into *Message (the entry stays);
  // GetMessage_ErrorMessageClassNotFound with *Message untouched.
  tGetMessageResult GetMessage(tMessageClass MessageClass, cMessage* Message);
  bool ExistsMessage(tMessageClass MessageClass);

 protected:
  std::map<tMessageClass, cMessage> MessagesStorage;

 private:
  typedef std::map<tMessageClass, cMessage>::iterator tEntry;
  typedef std::list<tMessageClass>::iterator tOrder;

  // The receive path: the entry for a decoded frame's 3-byte class, found
  // or made (dropping the stalest class for it when the store is full),
  // marked as updated now; the caller decodes the frame into it. The
  // pointer holds until the next call that changes the store.
  cMessage* EntryForFrame(const char* Class);
  // Marks Class as updated now, dropping the stalest class for a new one
  // when the store is full. Before the new entry is made.
  void Touch(const tMessageClass& Class, bool IsNew);
  void Forget(const tMessageClass& Class);
  void Erase(const tMessageClass& Class);
  void RebuildIndex();

  // The classes, updated least recently first, and where each one is in
  // that list: an update moves a class to the back without allocating.
  std::list<tMessageClass> UpdateOrder;
  std::map<tMessageClass, tOrder> UpdatedAt;
  size_t ClassLimit = DefaultClassLimit;
  unsigned long Evicted = 0;

  // Where EntryForFrame found a class lately, by a hash of its 3 bytes, so
  // that a class met again costs no search by string. A slot holds while its
  // Generation is the store's: every erase advances the store's, which
  // leaves every slot stale at once.
  struct tRecentClass {
    uint32_t Key = 0;
    uint64_t Generation = 0;
    tEntry Entry;
    tOrder Order;
  };
  static const size_t RecentSlots = 64;
  tRecentClass Recent[RecentSlots];
  uint64_t Generation = 1;
  friend class cMessagesStorageTestPeer;  // the tests reach EntryForFrame
  friend class cSerialCommunication;
};

// ---- repeated messages ----

enum tProcessNewMessageResult {
  ProcessNewMessage_Uninitialized = 0,
  ProcessNewMessage_OK = 1,
  ProcessNewMessage_ErrorThreadNotStarted = 2  // the repetition could not start (out of threads)
};
enum tCreateThreadResult { CreateThread_Uninitialized = 0, CreateThread_OK = 1, CreateThread_ErrorStart = 2 };
enum tDestroyThreadResult { DestroyThread_Uninitialized = 0, DestroyThread_OK = 1 };

// The repeat interval in whole milliseconds: tv_sec * 1000 + tv_usec / 1000
// in signed 32-bit arithmetic (so 0 s 999 us gives 0).
int IntervalInMiliSeconds(tMessageRepeatInterval Interval);

// A timer thread: puts one copy of its message into the queue every
// interval, on an absolute schedule (start + k x interval on the monotonic
// clock, so lateness does not add up; a deadline already passed is skipped,
// not made up in a burst), until cancelled. A copy that finds the queue full
// (a board that stopped reading for a moment) is skipped and counted in
// *SkippedCount (when given); the repetition goes on with the next period.
// The only cancellation point of a pass is the sleep, so a copy is queued
// whole or not at all. The thread lowers its own timer slack to 1 us so that
// its wake-ups come on time. Destroying the object does not stop the thread:
// cancel and join first. Copyable only before Start; *SkippedCount must
// outlive the thread.
class cRepeatMessageThread : public Threads::cThread {
 public:
  cRepeatMessageThread(cMessagesQueue* aMessagesQueue, cMessage aMessage,
                       std::atomic<unsigned long>* aSkippedCount = nullptr);
  int Main() override;

 private:
  cMessagesQueue* MessagesQueue;  // not owned
  cMessage Message;
  std::atomic<unsigned long>* SkippedCount;  // not owned; may be null
};

// At most one repeat thread per message class, started, replaced or stopped
// by each new message of the class. No lock: ProcessNewMessage and the
// destructor are called from one thread at a time. The destructor stops
// every thread; afterwards none touches the queue.
class cRepeatMessageThreadsManager {
 public:
  explicit cRepeatMessageThreadsManager(cMessagesQueue* aMessagesQueue);
  ~cRepeatMessageThreadsManager();
  cRepeatMessageThreadsManager(const cRepeatMessageThreadsManager&) = delete;
  cRepeatMessageThreadsManager& operator=(const cRepeatMessageThreadsManager&) = delete;

  // Stops the thread of the message's class, if any; starts a new one when
  // the message's interval is at least 1 ms. Queues nothing itself.
  // ProcessNewMessage_ErrorThreadNotStarted when the new thread could not
  // be started (the message is then not repeated).
  tProcessNewMessageResult ProcessNewMessage(cMessage Message);
  // Copies that the repeat threads skipped because the queue was full, since
  // the manager was made. Any thread may ask.
  unsigned long GetSkippedCount() const { return Skipped.load(std::memory_order_relaxed); }

 protected:
  bool IsThreadCreated(tMessageClass MessageClass);
  // Starts a thread for the message's class. When the thread cannot be
  // started the entry is removed again, so no thread that never ran is left
  // to cancel or join, and the result is CreateThread_ErrorStart.
  tCreateThreadResult CreateThread(cMessage Message);
  // Cancels and joins the thread of the class and removes its entry.
  tDestroyThreadResult DestroyThread(tMessageClass MessageClass);

 private:
  std::map<tMessageClass, cRepeatMessageThread> Threads;
  cMessagesQueue* MessagesQueue;  // not owned
  std::atomic<unsigned long> Skipped{0};  // by every repeat thread
};

// ---- facade ----

enum tSetOutgoingResult {
  SetOutgoing_Uninitialized = 0,
  SetOutgoing_OK = 1,
  SetOutgoing_ErrorRepeatNotStarted = 2,  // queued once, but its repetition could not start
  SetOutgoing_ErrorQueueFull = 3          // the queue is full: not queued now, but its repetition setting is applied
};
enum tGetIncommingResult { GetIncomming_Uninitialized = 0, GetIncomming_OK = 1 };
enum tReceiveByteResult {
  ReceiveByte_Uninitialized = 0,
  ReceiveByte_Stored = 1,                   // part of a frame still open
  ReceiveByte_MessageReceived = 2,          // closed a valid frame: decoded and stored
  ReceiveByte_ErrorOutsideFrame = 3,        // no frame begun: the byte is discarded
  ReceiveByte_ErrorFrameInterrupted = 4,    // a start byte began a new frame; the unfinished one is lost
  ReceiveByte_ErrorFrameCorrupted = 5,      // closed a frame that is not valid or shorter than 7 bytes
  ReceiveByte_ErrorIncorrectDataField = 6,  // closed a frame whose length field is not hexadecimal
  ReceiveByte_ErrorIncorrectDataLength = 7,  // closed a frame whose data length differs from its field
  ReceiveByte_ErrorFrameTooLong = 8          // a frame grew past MESSAGE_MAXIMUM_LENGTH: it is lost
};

// What ReceiveBytes met: per result, the number of bytes for which
// ReceiveByte would have returned it (ReceiveByte_Stored included).
struct tReceiveCounts {
  unsigned long Counts[ReceiveByte_ErrorFrameTooLong + 1] = {};
  unsigned long operator[](tReceiveByteResult Result) const { return Counts[Result]; }
  bool operator==(const tReceiveCounts& Other) const {
    for (size_t Index = 0; Index < sizeof Counts / sizeof Counts[0]; ++Index)
      if (Counts[Index] != Other.Counts[Index]) return false;
    return true;
  }
};

// The serial link for its owner: SetOutgoing queues a message at once and
// starts, replaces or stops its repetition; ReceiveBytes and ReceiveByte
// assemble received bytes into frames and keep the latest decoded message
// of each class for GetIncomming. The queue belongs to the owner and
// outlives the facade. No lock: SetOutgoing, ReceiveBytes, ReceiveByte,
// GetIncomming and destruction are called from one thread at a time (the
// owner serialises them). Destruction stops every repetition; the queue,
// its messages and its consumer stay with the owner.
class cSerialCommunication {
 public:
  explicit cSerialCommunication(cMessagesQueue* aOutgoingMessagesQueue);
  ~cSerialCommunication();
  cSerialCommunication(const cSerialCommunication&) = delete;
  cSerialCommunication& operator=(const cSerialCommunication&) = delete;

  // Queues the message at once and applies its repetition setting: an
  // interval starts or replaces the repetition of its class, 0 stops it.
  // The setting is applied also when the queue is full and the message
  // itself is dropped (SetOutgoing_ErrorQueueFull): a stop given while a
  // board is slow is never lost, and a new repetition sends once there is
  // room. SetOutgoing_ErrorRepeatNotStarted: queued, but not repeated.
  tSetOutgoingResult SetOutgoing(cMessage Message);
  // Repeated copies skipped for a full queue so far (they are also among
  // the queue's dropped messages). Any thread may ask.
  unsigned long GetRepeatsSkipped() const { return RepeatMessageThreadsManager->GetSkippedCount(); }
  // Copies the latest received message of the class into *Message, when
  // one of that class has been received; else *Message is left as it was.
  // GetIncomming_OK either way: IsIncommingStored tells which.
  tGetIncommingResult GetIncomming(tMessageClass MessageClass, cMessage* Message);
  // Whether a message of the class has been received (and is still kept).
  bool IsIncommingStored(const tMessageClass& MessageClass);
  // Feeds one byte received from the line. On ReceiveByte_MessageReceived
  // the decoded message is also copied into *Received when that is not null.
  tReceiveByteResult ReceiveByte(tByte Byte, cMessage* Received = nullptr) {
    if (Byte != CONTROL_MESSAGE_STARTBYTE && Byte != DEBUG_MESSAGE_STARTBYTE && Byte != MESSAGE_STOPBYTE) {
      // The common case, kept inline: a byte inside or outside a frame.
      switch (Assembler.AppendRecievedByte(Byte)) {
        case AppendRecievedByte_AppendSuccess:
          return ReceiveByte_Stored;
        case AppendRecievedByte_ErrorFrameTooLong:
          return ReceiveByte_ErrorFrameTooLong;
        default:
          return ReceiveByte_ErrorOutsideFrame;
      }
    }
    const cMessage* Stored = nullptr;
    tReceiveByteResult Result = ReceiveDelimiter(Byte, nullptr, &Stored);
    if (Result == ReceiveByte_MessageReceived && Received != nullptr) *Received = *Stored;
    return Result;
  }
  // Feeds a block of received bytes: the same as ReceiveByte on each in
  // turn, with each byte's result added to *Counts and each decoded message
  // appended to *Received when that is not null. Runs of bytes inside or
  // outside a frame are skipped over in one scan and appended in one piece,
  // so a block costs a fraction of its bytes fed one by one. A frame may
  // span blocks. The messages decoded from one block carry one timestamp,
  // the time of the call (the bytes of a block arrived together).
  void ReceiveBytes(const tByte* Data, size_t Length, tReceiveCounts* Counts,
                    std::vector<cMessage>* Received = nullptr);

 private:
  // A start or stop byte; a frame it closes is stamped *ReceivedAt, or now
  // when that is null, and *Stored points to the stored message.
  tReceiveByteResult ReceiveDelimiter(tByte Byte, const tMessageTimestamp* ReceivedAt, const cMessage** Stored);
  // A complete frame closed: when valid, decoded (stamped ReceivedAt) into
  // the store's entry of its class, and *Stored points there.
  tReceiveByteResult Conclude(const char* Frame, size_t Size, const tMessageTimestamp& ReceivedAt,
                              const cMessage** Stored);

  cMessagesQueue* OutgoingMessagesQueue;  // not owned
  cMessagesStorage IncommingMessagesStorage;
  cRepeatMessageThreadsManager* RepeatMessageThreadsManager;  // owned
  cRAWMessage Assembler;                                      // the frame being received
  cMessage Clock;  // reads the time of day (where that fails, its earlier time stands)
};

}  // namespace SerialCommunication
}  // namespace Robot

// Reads a T from s through a string stream set to the base manipulator f
// (std::hex, std::dec, ...); true when the extraction succeeded, and t then
// holds the value.
template <class T>
bool FromString(T& t, const std::string& s, std::ios_base& (*f)(std::ios_base&)) {
  std::istringstream Stream(s);
  return !(Stream >> f >> t).fail();
}

extern template bool FromString<unsigned int>(unsigned int&, const std::string&, std::ios_base& (*)(std::ios_base&));

#endif
