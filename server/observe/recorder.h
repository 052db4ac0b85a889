// The black box: every message that plugins and clients send, written into
// MCAP files (recording/mcap-writer.h) that the field's viewers open. One
// channel per topic: "/<sender>" for what a sender sends through the
// routes, "/<sender>/to/<recipient>" for an addressed send (TO,
// SendMessageTo); channel metadata kind ("plugin", "client" or "replay": a
// replay's sender) and, for a plugin or a replay's sender, its name,
// version and interface version. Each message is MessageJson of its text,
// stamped with the wall clock when the router took it, with a sequence
// number per channel. A metadata record "dravon" says where and what ran.
//
// The router never waits for the disk: Observe puts the message into a
// bounded queue and returns; beyond QueueLimit the newest messages are
// dropped and counted (Dropped), and the recorder's thread says so in the
// log at most once a second. A thread of the recorder's own
// writes the queue out in batches, closes a chunk every FlushMs (so a kill
// loses at most that much), starts a new file past SplitBytes or
// SplitSeconds (nothing is lost between them), and keeps the directory
// under MaxBytes by deleting its oldest recordings. A file whose 65,535
// channel ids are taken is followed by a new one, as at a split. A write
// error (a full disk) stops the recording with its reason (logged, in
// GetStatus); the robot goes on. Messages counts what reached the disk
// (whole chunks); what was queued or taken when a write failed is counted
// as Dropped. Stop writes what is queued and closes the file with its
// summary.
//
// Threads: Observe from any thread; Start, Stop and GetStatus from any
// thread, serialised by the recorder. Start reads the host's plugins (call
// it while no plugin is loaded or unloaded); the recorder's thread never
// asks the host, so plugins may be unloaded while it writes.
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
};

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
  // 0.04.01").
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

  // "dravon-20261225T105628.123Z.mcap": a recording's name from its start
  // (UTC, to the millisecond).
  static std::string FileName(int64_t UnixNanoseconds);

 private:
  struct tQueued {
    tObserved::tKind Kind;
    std::string From, To, Text;
    uint64_t Time;
  };
  class cFile;

  void Run();
  // How many waiting messages wake the recorder's thread before flush_ms.
  size_t WakeAt() const { return std::max<size_t>(1, std::min<size_t>(4096, Settings.QueueLimit / 2)); }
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
  std::deque<tQueued> Queue;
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
};

}  // namespace Server
}  // namespace Dravon

#endif
