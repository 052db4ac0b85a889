// Inside the plugin host: its entries and their threads, shared by the
// host's own files (plugin-host.cpp, the face; supervisor.cpp, the
// lifecycles and restarts; message-path.cpp, the router under its lock, the
// sends and the plugins' host functions). No other file includes it.
#ifndef DRAVON_SERVER_HOST_PLUGIN_HOST_INTERNAL_H
#define DRAVON_SERVER_HOST_PLUGIN_HOST_INTERNAL_H

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "server/host/plugin-host.h"
#include "server/host/restart-schedule.h"

namespace Dravon {
namespace Server {

namespace HostParts {

using tClock = std::chrono::steady_clock;

// Drops from full boxes are logged at most this often.
const int DropReportMs = 1000;

inline long MillisecondsBetween(tClock::time_point From, tClock::time_point To) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(To - From).count());
}

inline bool Alive(tPluginState State) { return State != PluginState_Ended && State != PluginState_Failed; }

// Changes whenever a subscriber comes or goes, in any host, always under
// the router's write lock: a thread's remembered box lookup holds while it
// is unchanged.
extern std::atomic<unsigned long> SubscribersChanged;

}  // namespace HostParts

using namespace HostParts;

// How one entry's code runs: the one interface the supervisor drives, for
// each of the three kinds of entry (a plugin in this process, a plugin in a
// process of its own, a replay's sender, which runs nothing). Create,
// AskToStop and Destroy come from the thread that owns the entry's life
// then (the main thread while loading and stopping; the restart thread, or
// RESTART's caller for AskToStop, while it restarts); Run and WasStopped
// from the entry's own thread; Describe from any.
class cPluginHost::cRunner {
 public:
  virtual ~cRunner() = default;
  // Makes the instance or the process and hands it its arguments. False,
  // with *Error, when it refuses (nothing of it stays then).
  virtual bool Create(cPluginHost& Host, tLoaded& Entry, std::string* Error) = 0;
  // Whether the entry has code that runs on a thread of its own.
  virtual bool HasThread() const { return true; }
  // On the entry's thread: runs the code until it ends, and says what ended
  // it. A plugin in this process may throw (its thread catches it).
  virtual cChildPlugin::tEnding Run(tLoaded& Entry) = 0;
  // After Run: whether it ended because it was asked to stop.
  virtual bool WasStopped() const { return false; }
  // Asks the running code to stop: its thread is cancelled, or its process
  // told (and killed after Settings.IsolatedStopGraceMs).
  virtual void AskToStop(cPluginHost& Host, tLoaded& Entry) = 0;
  // Destroys the instance or ends the process, once its thread has ended or
  // never started.
  virtual void Destroy(tLoaded& Entry) = 0;
  // What the entry is when no file of it is open here, and its process.
  virtual void Describe(const tLoaded& Entry, tPluginInfo* Info) const {
    (void)Entry;
    (void)Info;
  }
};

struct cPluginHost::tLoaded {
  explicit tLoaded(cRestartSchedule aSchedule) : Schedule(aSchedule) {}
  std::unique_ptr<cRunner> Runner;  // the entry's kind; set when it is made
  std::string ID, Path, Arguments;
  tRestartPolicy Restart = Restart_No;
  bool Replayed = false;  // a replay's sender: no file, no instance, no thread
  // A replay sender's recorded name and versions; an isolated plugin's, as
  // its process said them (under ChildMutex then).
  std::string Name, Author;
  unsigned int Version = 0, InterfaceVersion = 0;
  uint32_t Traits = 0;  // what the file says of itself (PluginTrait_...)
  tIsolation Isolation;
  // An isolated plugin's process: replaced by the thread that (re)starts
  // the plugin while the plugin's thread has ended; read by others.
  mutable std::mutex ChildMutex;
  std::shared_ptr<cChildPlugin> Child;  // guarded by ChildMutex
  std::atomic<unsigned long> Lost{0};   // by processes that are gone
  std::atomic<unsigned long> Crashes{0};
  // RESTART: one at a time; the restart thread starts it without a back-off
  // (RestartNow) and counts its tries, saying why the last one failed.
  std::atomic<bool> RestartPending{false}, RestartNow{false};
  std::atomic<unsigned long> Tries{0};
  std::string LastTryError;     // guarded by ChildMutex
  std::condition_variable TryDone;  // with ChildMutex: Tries has changed
  Plugins::cPluginFile File;
  // Changed by the main thread before the plugins start and after they
  // stopped, and by the restart thread while the plugin's thread has ended.
  Plugins::PluginAPI* Instance = nullptr;
  bool Registered = false;
  cMessagesBox* Box = nullptr;  // valid while Registered
  std::unique_ptr<cPluginThread> Thread;
  std::atomic<int> State{PluginState_Loaded};  // a tPluginState
  std::atomic<int> Result{0};
  // Restart thread only (StartedAt also where the thread is started).
  tClock::time_point StartedAt;
  tClock::time_point RestartAt;
  bool RestartScheduled = false;  // a try is due at RestartAt
  cRestartSchedule Schedule;
  unsigned long DroppedBefore = 0;
  unsigned long DroppedReported = 0;
  std::atomic<unsigned long> Sent{0};  // by the plugin's threads, any of them
};

// A plugin of interface 5 in this process that subscribes typed channels:
// its reads go through the split inbox, which keeps what each kind passed
// over (across restarts, as the box does).
struct cPluginHost::tInbox {
  explicit tInbox(size_t Limit) : Split(Limit) {}
  std::mutex Mutex;
  cSplitInbox Split;  // guarded by Mutex
};

// Runs a plugin's Main and catches what escapes it: the plugin fails, the
// server does not. Ended is set when the thread leaves, whether Main returned,
// threw or was cancelled (the guard's destructor runs during the unwind), so
// that the host can wait for the end with a time limit.
class cPluginHost::cPluginThread final : public Threads::cThread {
 public:
  cPluginThread(cPluginHost& aHost, tLoaded& aPlugin) : Host(aHost), Plugin(aPlugin) {}
  int Main() override {
    struct cEndGuard {
      Threads::cCondWait& Ended;
      ~cEndGuard() { Ended.SetFlag(); }
    } Guard{Ended};
    int Result = 0;
    try {
      const cChildPlugin::tEnding Ending = Plugin.Runner->Run(Plugin);
      Result = Ending.Result;
      Failure = Ending.Failure;
      if (Failure.empty()) Plugin.Result = Result;
    } catch (const std::exception& Exception) {
      Failure = Exception.what();
      if (Failure.empty()) Failure = "an exception without a text";
    } catch (...) {
      // A cancellation unwinds as a foreign exception without a C++ type: it
      // is the host stopping the plugin, not a failure, and must go on.
      if (abi::__cxa_current_exception_type() == nullptr) throw;
      Failure = "unknown exception";
    }
    // A process that was stopped has not ended by itself.
    if (Plugin.Runner->WasStopped()) return Result;
    // What follows must not be cut short by a cancellation.
    int Previous = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &Previous);
    Host.Stopped(Plugin);
    pthread_setcancelstate(Previous, nullptr);
    return Result;
  }
  Threads::cCondWait Ended;
  std::string Failure;  // empty when Main returned; the plugin's thread only

 private:
  cPluginHost& Host;
  tLoaded& Plugin;
};

// Starts plugins again whose policy asks for it, once their back-off has
// passed, and reports boxes that drop messages (at most once a second). It
// runs plugin code (constructors, ProcessArguments), so it is never
// cancelled: Stop sets a flag and wakes it.
class cPluginHost::cRestartThread final : public Threads::cThread {
 public:
  explicit cRestartThread(cPluginHost& aHost) : Host(aHost) {}
  int Main() override {
    while (!Stopping) {
      Wake.ResetFlag();
      int Next = Host.RestartDue();
      if (Stopping) break;
      Wake.WaitForSetFlag(Next > 0 && Next < DropReportMs ? Next : DropReportMs);
    }
    return 0;
  }
  void Poke() { Wake.SetFlag(); }
  // Once; later calls return at once.
  void Stop() {
    if (Stopping.exchange(true)) return;
    Wake.SetFlag();
    Join();
  }

 private:
  cPluginHost& Host;
  Threads::cCondWait Wake;
  std::atomic<bool> Stopping{false};
};


}  // namespace Server
}  // namespace Dravon

#endif
