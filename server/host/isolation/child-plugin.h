// An isolated plugin, seen from the server: its process (dravon-plugin-host,
// server/isolation/plugin-process.cpp), the link to it, and the messages
// that cross. The plugin's box stays in the server (Box): the process is
// handed a batch of what waits there when it has taken the last, so that a
// crash loses at most that batch (said and counted as Lost). What the
// process writes on stdout and stderr becomes the plugin's log lines, up to
// a hundred a second (what is held back is counted and said).
//
// Ownership: the host owns one cChildPlugin per start of an isolated plugin
// (a restart makes a new one); it owns the process, its descriptors and a
// reader thread of its own. Box and the callbacks must outlive it.
//
// Threads: Load on the host's thread that starts plugins (the main thread,
// the restart thread or the one that runs RESTART: the process is told to
// end when that thread's process ends); Run on the plugin's thread; Stop,
// the information calls and the destructor from any thread, Stop once Load
// has returned. The reader thread calls the callbacks, with no lock of its
// own held.
#ifndef DRAVON_SERVER_HOST_ISOLATION_CHILD_PLUGIN_H
#define DRAVON_SERVER_HOST_ISOLATION_CHILD_PLUGIN_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "loader/plugin-api.h"
#include "routing/routing.h"
#include "server/host/isolation/ring.h"

namespace Dravon {
namespace Server {

struct tIsolation {
  bool Isolated = false;
  uint64_t MemoryLimit = 0;  // the process's address space (RLIMIT_AS) at most; 0: no limit
};

// What the process does through the server.
struct tChildCallbacks {
  std::function<bool(const std::string& Text)> Send;                        // SendMessage
  std::function<bool(const std::string& To, const std::string& Text)> SendTo;  // SendMessageTo
  std::function<void(int Level, const std::string& Text)> Log;                // the plugin's own log line
  // Interface 5: typed channels (answered on the reader thread, in order).
  std::function<uint32_t(const Plugins::tChannelAdvert& Advert, std::string* Error)> Advertise;
  std::function<bool(uint32_t Channel, std::string Data, uint64_t TimeNs)> Publish;
  std::function<bool(const std::string& Topic, std::string* Error)> Subscribe;
};

class cChildPlugin {
 public:
  // Helper: the dravon-plugin-host program.
  cChildPlugin(std::string ID, std::string Path, std::string Arguments, tIsolation Isolation, std::string Helper,
               Messages::cMessagesBox* Box, tChildCallbacks Callbacks);
  // Ends the process (as Stop) and the reader thread.
  ~cChildPlugin();
  cChildPlugin(const cChildPlugin&) = delete;
  cChildPlugin& operator=(const cChildPlugin&) = delete;

  // Starts the process, which opens the file, creates the instance and runs
  // ProcessArguments. False, with *Error worded as in the server ("cannot be
  // loaded: ...", "refused its arguments \"...\" (result 3)", or why the
  // process could not start or ended), when the plugin is not loaded.
  bool Load(std::string* Error);
  const std::string& GetName() const { return Name; }
  const std::string& GetAuthor() const { return Author; }
  unsigned int GetVersion() const { return Version; }
  unsigned int GetInterfaceVersion() const { return Interface; }
  uint32_t GetTraits() const { return Traits; }  // the file's PluginTrait_... flags

  // Runs Main in the process and hands it the box's messages until the
  // process ends, and says how it ended: Main's result when it returned
  // (Failure empty); else Failure names how ("killed by signal 11
  // (SIGSEGV)", "exited with status 3", "closed its link to the server, and
  // was killed with SIGKILL", or the text of Main's exception). After Stop,
  // Result 0 and no Failure.
  //
  // The process's end is seen from the process, not from its link: a
  // helper that the plugin forked and that holds the link or the output
  // open neither hides a crash nor delays it. When the process ends, its
  // process group is killed, so that nothing the plugin started outlives it
  // (a helper that left the group with setsid is not reached). A link that
  // ends while the process runs on fails the plugin within 2 s.
  struct tEnding {
    int Result = 0;
    std::string Failure;  // empty: Main returned Result
  };
  tEnding Run();
  // Tells the process to stop (its Main is cancelled), waits up to GraceMs
  // for it to end, then kills its process group with SIGKILL and waits up to
  // 5 s more. True when it ended in time. Later calls return at once.
  bool Stop(int GraceMs);
  bool WasStopped() const { return StopAsked.load(); }

  pid_t GetPid() const { return Pid; }
  bool HasEnded() const {
    std::lock_guard<std::mutex> Lock(Mutex);
    return Ended;
  }
  // From /proc: resident bytes and CPU seconds (user and system) of the
  // process; 0 once it has ended.
  uint64_t GetResidentBytes() const;
  double GetCpuSeconds() const;
  // Messages the process had taken when it died, never handled.
  unsigned long GetLost() const { return Lost.load(); }

 private:
  void Read();  // the reader thread
  // Into the ring to the process, waiting for room at most TimeoutMs (-1:
  // while the process is there). False when it could not go.
  bool WriteFrames(const std::string& Frames, int TimeoutMs = -1);
  // How the process ended, from its wait status.
  static std::string Ending(int Status);
  // Waits for the process to end, up to TimeoutMs (-1: without limit).
  bool WaitForEnd(int TimeoutMs);

  const std::string ID, Path, Arguments;
  const tIsolation Isolation;
  const std::string Helper;
  Messages::cMessagesBox* const Box;
  const tChildCallbacks Callbacks;

  pid_t Pid = -1;
  int LinkFd = -1, OutFd = -1, ErrFd = -1;
  void* Mapping = nullptr;                       // the rings' (ring.h)
  std::unique_ptr<Link::cRingWriter> ToChild;    // under WriteMutex
  std::unique_ptr<Link::cRingReader> FromChild;  // the reader thread's
  std::atomic<bool> LinkDown{false};             // the process has ended, or its link

  std::thread Reader;
  std::mutex WriteMutex;  // one writer of frames at a time

  mutable std::mutex Mutex;  // guards what follows
  std::condition_variable Changed;
  bool Loaded = false, LoadAnswered = false, Wanted = false, Ended = false;
  int LoadResult = 0, MainResult = 0, Status = 0;
  bool MainEnded = false;  // Ended or Failed came
  std::string LoadError, MainFailure;
  std::string LinkFailure;  // why the link failed while the process ran ("": it did not)
  unsigned long InFlight = 0;  // messages of the last batch, not yet taken

  std::atomic<bool> WantedFlag{false};  // Wanted, read without the lock
  std::string Name, Author;
  unsigned int Version = 0, Interface = 0;
  uint32_t Traits = 0;
  std::atomic<bool> StopAsked{false};
  std::atomic<unsigned long> Lost{0};
};

}  // namespace Server
}  // namespace Dravon

#endif
