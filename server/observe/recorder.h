// The black box: what the live view shows, written into MCAP files
// (recording/mcap-writer.h) that the field's viewers open with the same
// layout. One channel per topic (TopicName of each identifier, so that the
// viewers take every topic unquoted):
//
//   /<sender>               what a plugin (or a replay's sender) sends
//                           through the routes
//   /<sender>/to/<plugin>   what it sends to one plugin (TO, SendMessageTo)
//   /<sender>/to-clients    what it sends to a client; "to" in the payload
//   /<plugin>/from-clients  what clients send to that plugin with TO;
//                           "from" (the client) in the payload
//   /dravon/from-clients    what clients send through their subscriptions
//   /dravon/log             the server's log lines as foxglove.Log, from
//                           the level LogLevel says
//   each typed channel      under its own topic, with its schema, its
//                           messages' bytes as published
//
// Every plugin's text channel, the log and each typed channel advertised
// are defined as a file begins (or as a channel is advertised), whether or
// not a message comes: the recording lists what the live view listed.
// Clients' messages go on their recipient's channel with the client in the
// payload, so that channels do not grow with the number of clients. Channel
// metadata: kind ("plugin", "client", "replay" for a replay's sender,
// "log"), id (the sender's identifier) and to (the recipient's, "clients"
// for a plugin's answers to clients) where there is one, and for a plugin
// or a replay's sender its name, version and interface version. A text
// message is MessageJson of its text; every message is stamped with the
// wall clock when the router took it (log time; a typed message's publish
// time is the data's own), with a sequence number per channel. A metadata
// record "dravon" says where and what ran.
//
// The router never waits for the disk: Observe puts the message into a
// bounded queue and returns; beyond QueueLimit (or QueueBytes) the newest
// messages are dropped and counted (Dropped), and the recorder's thread
// says so in the log at most once a second. A thread of the recorder's own
// writes the queue out in batches (every 10 ms while messages come, sooner
// for a burst that fills half the queue: the senders seldom wake it),
// closes a chunk every FlushMs (so a kill loses at most that much), starts
// a new file past SplitBytes or SplitSeconds (nothing is lost between
// them), and keeps the directory under MaxBytes by deleting its oldest
// recordings. A file whose 65,535 channel ids are taken is followed by a
// new one, as at a split. A write error (a full disk) stops the recording
// with its reason (logged, in GetStatus); the robot goes on. Messages
// counts what reached the disk (whole chunks); what was queued or taken
// when a write failed is counted as Dropped. Stop writes what is queued
// and closes the file with its summary.
//
// Threads: Observe, ObserveTyped and LogLine from any thread; Start, Stop
// and GetStatus from any thread, serialised by the recorder. Start reads
// the host's plugins (call it while no plugin is loaded or unloaded); the
// recorder's thread never asks the host, so plugins may be unloaded while
// it writes.
#ifndef DRAVON_SERVER_OBSERVE_RECORDER_H
#define DRAVON_SERVER_OBSERVE_RECORDER_H

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "application/log-limit.h"
#include "server/log/log.h"
#include "server/host/plugin-host.h"

namespace Dravon {
namespace Server {

struct tRecordSettings {
  std::string Directory;             // where recordings go; empty: no recorder
  std::string Compression = "zstd";  // "zstd", "lz4" or "none"
  size_t ChunkBytes = 1024 * 1024;
  int FlushMs = 1000;
  uint64_t SplitBytes = 0, SplitSeconds = 0;  // 0: no split
  uint64_t MaxBytes = 0;                      // the directory's recordings at most; 0: no limit
  std::vector<std::string> Senders;           // recorded senders; empty: all
  size_t QueueLimit = 100000;                 // messages waiting for the disk at most
  size_t QueueBytes = 256u << 20;             // and their bytes (texts and names) at most
  int LogLevel = 2;  // the log lines recorded: foxglove.Log's level and more important (1 debug .. 4 error; 0 none)
};

// "none", "error", "warning", "info", "debug" as tRecordSettings::LogLevel
// (0, 4, 3, 2, 1); false for another word.
bool RecordLogLevel(const std::string& Word, int* Level);

struct tRecordStatus {
  enum tState { State_Off, State_On, State_Error } State = State_Off;
  // "off", "on" or "error", as RECORD and the console say it.
  const char* StateName() const { return State == State_On ? "on" : State == State_Error ? "error" : "off"; }
  std::string File;   // the file being written (On)
  std::string Error;  // why it stopped (Error)
  uint64_t Messages = 0, Bytes = 0, Dropped = 0;  // since the server started: on the disk, and dropped
  // For File (the one being written, or the last one): messages accepted
  // for it (they reach it within flush_ms; after a failed write, what it
  // holds), its bytes so far, and what was dropped while it was open.
  uint64_t FileMessages = 0, FileBytes = 0, FileDropped = 0;
};

class cRecorder : public cMessageObserver {
 public:
  // What goes into the "dravon" metadata record; the plugins of the host
  // for the channels' metadata. Library: Header.library ("dravon-server
  // 0.05.01").
  cRecorder(tRecordSettings Settings, cPluginHost& Host, cLog& Log, std::string Library,
            std::map<std::string, std::string> Metadata);
  ~cRecorder() override;  // Stop
  cRecorder(const cRecorder&) = delete;
  cRecorder& operator=(const cRecorder&) = delete;

  // Opens a new file and starts writing. False, with *Error ("recording
  // already", or why the file cannot be made).
  bool Start(std::string* Error);
  // Writes what is queued, closes the file with its summary. False, with
  // *Error, when it was not recording.
  bool Stop(std::string* Error = nullptr);
  tRecordStatus GetStatus() const;

  // Queues the message with the time the host gave it (or counts it dropped).
  void Observe(const tObserved& Message) override;
  void Advertised(const tTypedChannel& Channel) override;
  void ObserveTyped(const tObservedTyped& Message) override;
  void LogLine(const tLogLine& Line) override;
  int LogLevel() const override { return Settings.LogLevel; }

  // "dravon-20261225T105628.123Z.mcap": a recording's name from its start
  // (UTC, to the millisecond).
  static std::string FileName(int64_t UnixNanoseconds);

 private:
  struct tQueued {
    enum tWhat { What_Text, What_Typed, What_Log } What = What_Text;
    tObserved::tKind Kind = tObserved::Kind_Plugin;
    std::string From, To, Text;  // a log line: its name and message in From and Text, its level in To
    uint64_t Time = 0;
    const tTypedChannel* Typed = nullptr;  // What_Typed; Text holds the data
    uint64_t DataTime = 0;                 // What_Typed
  };
  // The queue is one buffer of packed records (a head, for a typed message
  // its channel, then From, To and Text's bytes), which the recorder's
  // thread swaps for its own emptied one: a sender neither allocates nor
  // frees for a message (no heap block made on its thread and freed on the
  // recorder's), and a record costs one check of the room and a copy of
  // each part.
  struct tPackedHead {
    uint64_t Time;
    uint32_t FromSize, ToSize, TextSize;
    uint8_t What, Kind;
  };
  struct tPackedTyped {
    uint64_t DataTime;
    const tTypedChannel* Channel;
  };
  class cPacked {
   public:
    // Room for Size more bytes at the end, which the caller fills.
    char* Grow(size_t Size) {
      if (Size > Room - Used) Reserve(std::max(Used + Size, Room * 2));
      char* At = Bytes.get() + Used;
      Used += Size;
      return At;
    }
    const char* Data() const { return Bytes.get(); }
    size_t Size() const { return Used; }
    size_t Capacity() const { return Room; }
    void Clear() { Used = 0; }
    void Swap(cPacked& Other) {
      Bytes.swap(Other.Bytes);
      std::swap(Used, Other.Used);
      std::swap(Room, Other.Room);
    }
    void Release() { *this = cPacked(); }

   private:
    void Reserve(size_t Size);
    std::unique_ptr<char[]> Bytes;
    size_t Used = 0, Room = 0;
  };
  // Into the queue, or counted as dropped.
  void Enqueue(tQueued::tWhat What, tObserved::tKind Kind, const std::string& From, const std::string& To,
               const std::string& Text, uint64_t Time, const tTypedChannel* Typed, uint64_t DataTime);
  // The record at *At of Packed into *Message (its strings' room reused);
  // *At moves past it.
  static void Unpack(const cPacked& Packed, size_t* At, tQueued* Message);
  class cFile;

  void Run();
  // How long the recorder's thread lets a batch gather (at most flush_ms;
  // IdleMs after an empty one), and how many waiting messages wake it
  // before then (as half of QueueBytes does).
  static constexpr int BatchMs = 10, IdleMs = 100;
  size_t WakeAt() const { return std::max<size_t>(1, Settings.QueueLimit / 2); }
  // Deletes the oldest recordings of the directory while they hold more
  // than MaxBytes, never Keep. Recorder thread.
  void Prune(const std::string& Keep);
  void Failed(const std::string& Why);  // recorder thread, Mutex not held
  // Closes the current file (as far as it goes) and counts what it holds
  // among the closed files'. False, with *Error. Recorder thread.
  bool CloseCurrent(std::string* Error);
  // Closes the current file and opens the next (Why: said after the old
  // file's name in the log). False, with *Error. Recorder thread.
  bool NextFile(const char* Why, std::string* Error);

  const tRecordSettings Settings;
  cPluginHost& Host;
  cLog& Log;
  const std::string Library;
  const std::map<std::string, std::string> Metadata;

  mutable std::mutex Mutex;  // guards everything below
  std::condition_variable Changed;
  cPacked Queue;      // packed records
  size_t Queued = 0;  // how many
  size_t QueuedBytes = 0;  // their texts' and names' bytes
  bool Recording = false, Stopping = false;
  tRecordStatus Status;
  std::thread Thread;
  cLogLimit DropLog;  // the recorder thread's
  uint64_t DropsSaid = 0;      // Status.Dropped when the log last said it; under Mutex
  std::unique_ptr<cFile> Current;  // the recorder thread's
  uint64_t ClosedBytes = 0;        // of the files closed so far; the recorder thread's
  uint64_t ClosedMessages = 0;     // messages those files hold; the recorder thread's
  uint64_t Taken = 0;              // messages taken from the queue since the start; the recorder thread's
  uint64_t LastNamed = 0;          // the start in the last file's name; under Mutex or the recorder thread's
  std::vector<tPluginInfo> Plugins;  // taken at Start, read by the recorder thread
  // The typed channels advertised (the host's at Start, and each one since),
  // which every file defines before any message.
  std::mutex TypedMutex;
  std::vector<const tTypedChannel*> KnownTyped;  // guarded by TypedMutex
};

}  // namespace Server
}  // namespace Dravon

#endif
