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

namespace Dravon {
namespace Server {

namespace {

using tClock = std::chrono::steady_clock;

// Drops from full boxes are logged at most this often.
const int DropReportMs = 1000;

long MillisecondsBetween(tClock::time_point From, tClock::time_point To) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(To - From).count());
}

bool Alive(tPluginState State) { return State != PluginState_Ended && State != PluginState_Failed; }

}  // namespace

std::string StateText(tPluginState State, int Result) {
  switch (State) {
    case PluginState_Loaded:
      return "loaded";
    case PluginState_Running:
      return "running";
    case PluginState_Ended:
      return "ended " + std::to_string(Result);
    case PluginState_Failed:
      return "failed";
    case PluginState_Restarting:
      return "restarting";
    case PluginState_Replaying:
      return "replaying";
    case PluginState_Paused:
      return "paused";
    case PluginState_Replayed:
      return "ended";
  }
  return "unknown";
}

struct cPluginHost::tLoaded {
  explicit tLoaded(cRestartSchedule aSchedule) : Schedule(aSchedule) {}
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
  std::string LastTryError;  // guarded by ChildMutex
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
    // Set before the thread started, replaced only after it ended.
    const std::shared_ptr<cChildPlugin> Child = Plugin.Child;
    try {
      if (Child) {
        // An isolated plugin's end is a state its process reports.
        const cChildPlugin::tEnding Ending = Child->Run();
        Result = Ending.Result;
        Failure = Ending.Failure;
      } else {
        Result = Plugin.Instance->Main();
        Failure.clear();
      }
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
    if (Child && Child->WasStopped()) return Result;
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

cPluginHost* cPluginHost::Current = nullptr;

namespace {

// Changes whenever a subscriber comes or goes, in any host, always under
// the router's write lock: a thread's remembered box lookup holds while it
// is unchanged.
std::atomic<unsigned long> SubscribersChanged{0};

// The box a thread looked up last, by identifier: a plugin's thread asks
// for its own box with every host call.
struct tLastLookup {
  unsigned long Generation = 0;
  bool Valid = false;
  std::string ID;
  cMessagesBox* Box = nullptr;
};
thread_local tLastLookup LastLookup;

}  // namespace

cPluginHost::cPluginHost(cLog& aLog, tHostSettings aSettings) : Log(aLog), Settings(aSettings) {
  assert(Current == nullptr);
  Current = this;
  SubscribersChanged.fetch_add(1, std::memory_order_acq_rel);  // a new host at an old one's address
}

cPluginHost::~cPluginHost() {
  std::string Stuck;
  StopAll(0, &Stuck);
  Current = nullptr;
}

std::string cPluginHost::ResolvePath(const std::string& Path, const std::string& PluginsDir) {
  if (Path.find('/') != std::string::npos) return Path;
  if (PluginsDir.empty() || PluginsDir.back() == '/') return PluginsDir + Path;
  return PluginsDir + "/" + Path;
}

std::unique_ptr<cPluginHost::tLoaded> cPluginHost::NewEntry(const tSubscriberID& ID, const std::string& Path) const {
  std::unique_ptr<tLoaded> Entry(
      new tLoaded(cRestartSchedule(Settings.FirstRestartDelayMs, Settings.LongestRestartDelayMs, Settings.ResetAfterMs)));
  Entry->ID = ID;
  Entry->Path = Path;
  return Entry;
}

bool cPluginHost::LoadPlugin(const std::string& ID, const std::string& Path, const std::string& Arguments,
                             std::string* Error, tRestartPolicy Restart, tIsolation Isolation) {
  std::unique_ptr<tLoaded> Plugin = NewEntry(ID, Path);
  Plugin->Arguments = Arguments;
  Plugin->Restart = Restart;
  Plugin->Isolation = Isolation;
  auto Fail = [&](const std::string& Cause) {
    *Error = "Plugin " + ID + " (" + Path + "): " + Cause;
    Unload(*Plugin);
    return false;
  };
  Log.Info("Loading plugin " + ID + " from " + Path + (Isolation.Isolated ? " in a process of its own" : ""));
  if (!Isolation.Isolated) {
    std::string Warning;
    const std::string Cause = OpenPluginFile(Plugin->File, ID, Path, &Warning);
    if (!Warning.empty()) Log.Warning(Warning);
    if (Plugin->File.IsOpened())
      Log.Info("Plugin " + ID + ": " + Plugin->File.GetPluginName() + " version " +
               std::to_string(Plugin->File.GetPluginVersion()) + ", interface " +
               std::to_string(Plugin->File.GetPluginAPIVersion()) + ", by " + Plugin->File.GetPluginAuthor());
    if (!Cause.empty()) return Fail(Cause);
    Plugin->Traits = Plugin->File.GetPluginTraits();
  }
  {
    Threads::cReadMostlyWriteLock Lock(&RouterLock);
    SubscribersChanged.fetch_add(1, std::memory_order_acq_rel);
    if (Router.NewSubscriber(ID) == Messages::NewSubscriber_Success) {
      Router.GetMessagesBoxPtr(ID, &Plugin->Box);
      Plugin->Registered = true;
    }
  }
  if (!Plugin->Registered) return Fail("the identifier is in use");
  Plugin->Box->SetLimit(Settings.BoxLimit);
  std::string Refusal;
  if (!Instantiate(*Plugin, &Refusal)) return Fail(Refusal);
  const bool Relays = (Plugin->Traits & Plugins::PluginTrait_DoesNotRelay) == 0;
  if (!Relays) Log.Info("Plugin " + ID + " says it does not relay: routes may lead both ways through it");
  // Under the lock: the threads of plugins loaded before (and this one's,
  // started by its ProcessArguments) look plugins up as they send.
  Threads::cReadMostlyWriteLock Lock(&RouterLock);
  if (!Relays) NotRelaying.insert(ID);
  Plugins.push_back(std::move(Plugin));
  return true;
}

std::string cPluginHost::OpenPluginFile(Plugins::cPluginFile& File, const std::string& ID, const std::string& Path,
                                        std::string* Warning) {
  if (!File.Open(Path)) return "cannot be loaded: " + File.GetError();
  if (!File.HasBuildStamp())
    *Warning = "Plugin " + ID + " (" + Path + "): no build stamp; built against another Dravon it would crash the server";
  const unsigned int Interface = File.GetPluginAPIVersion();
  if (Interface < Plugins::OldestPluginAPIVersion || Interface > Plugins::PluginAPIVersion)
    return "interface version " + std::to_string(Interface) + ", this server needs " +
           std::to_string(Plugins::OldestPluginAPIVersion) + " to " + std::to_string(Plugins::PluginAPIVersion);
  return "";
}

bool cPluginHost::CheckPlugin(const std::string& ID, const std::string& Path, std::string* Error, std::string* Warning,
                              bool* Relays) {
  Plugins::cPluginFile File;
  const std::string Cause = OpenPluginFile(File, ID, Path, Warning);
  if (Relays != nullptr) *Relays = (File.GetPluginTraits() & Plugins::PluginTrait_DoesNotRelay) == 0;
  if (Cause.empty()) return true;
  *Error = "Plugin " + ID + " (" + Path + "): " + Cause;
  return false;
}

bool cPluginHost::StartChild(tLoaded& Plugin, std::string* Error) {
  const std::string ID = Plugin.ID;
  tChildCallbacks Callbacks;
  Callbacks.Send = [ID](const std::string& Text) { return HostSendMessage(tMessageData{ID, Text}); };
  Callbacks.SendTo = [ID](const std::string& To, const std::string& Text) {
    return HostSendMessageTo(To, tMessageData{ID, Text});
  };
  Callbacks.Log = [ID](int Level, const std::string& Text) { HostLog(ID, Level, Text); };
  std::shared_ptr<cChildPlugin> Child(new cChildPlugin(ID, Plugin.Path, Plugin.Arguments, Plugin.Isolation,
                                                       Settings.PluginHostProgram, Plugin.Box, Callbacks));
  if (!Child->Load(Error)) return false;
  Log.Info("Plugin " + ID + ": " + Child->GetName() + " version " + std::to_string(Child->GetVersion()) +
           ", interface " + std::to_string(Child->GetInterfaceVersion()) + ", by " + Child->GetAuthor() +
           ", in process " + std::to_string(Child->GetPid()));
  std::lock_guard<std::mutex> Lock(Plugin.ChildMutex);
  Plugin.Child = std::move(Child);
  Plugin.Name = Plugin.Child->GetName();
  Plugin.Author = Plugin.Child->GetAuthor();
  Plugin.Version = Plugin.Child->GetVersion();
  Plugin.InterfaceVersion = Plugin.Child->GetInterfaceVersion();
  Plugin.Traits = Plugin.Child->GetTraits();
  return true;
}

// Ends an isolated plugin's process (whose thread has ended or never
// started), keeping what it lost.
static void EndChild(std::mutex& ChildMutex, std::shared_ptr<cChildPlugin>& Child, std::atomic<unsigned long>& Lost) {
  std::shared_ptr<cChildPlugin> Ending;
  {
    std::lock_guard<std::mutex> Lock(ChildMutex);
    Ending.swap(Child);
  }
  if (Ending) Lost.fetch_add(Ending->GetLost());
}

bool cPluginHost::Instantiate(tLoaded& Plugin, std::string* Error) {
  if (Plugin.Isolation.Isolated) return StartChild(Plugin, Error);
  if (!Plugin.File.CreatePlugin(&Plugin.Instance, Plugin.ID)) {
    *Error = "no instance was created";
    return false;
  }
  Plugin.Instance->SetWaitForMessage(&cPluginHost::HostWaitForMessage);
  Plugin.Instance->SetGetMessage(&cPluginHost::HostGetMessage);
  Plugin.Instance->SetSendMessage(&cPluginHost::HostSendMessage);
  // An object of an older version has no room for the later functions.
  if (Plugin.File.GetPluginAPIVersion() >= 2) Plugin.Instance->SetWaitForMessageTimed(&HostWaitForMessageTimed);
  if (Plugin.File.GetPluginAPIVersion() >= 3) Plugin.Instance->SetSendMessageTo(&HostSendMessageTo);
  if (Plugin.File.GetPluginAPIVersion() >= 4) Plugin.Instance->SetLog(&HostLog);
  const std::string Refused = "refused its arguments \"" + Plugin.Arguments + "\"";
  try {
    int Result = Plugin.Instance->ProcessArguments(Plugin.Arguments);
    if (Result == 0) return true;
    *Error = Refused + " (result " + std::to_string(Result) + ")";
  } catch (const std::exception& Exception) {
    *Error = Refused + ": " + Exception.what();
  } catch (...) {
    *Error = Refused + ": unknown exception";
  }
  Plugin.File.DestroyPlugin(&Plugin.Instance);
  return false;
}

bool cPluginHost::StartThread(tLoaded& Plugin, std::string* Error) {
  Plugin.Thread.reset(new cPluginThread(*this, Plugin));
  Plugin.StartedAt = tClock::now();
  Plugin.State = PluginState_Running;
  Threads::tThreadStartResult Started = Plugin.Thread->Start();
  if (Started == Threads::Start_OK) return true;
  Plugin.Thread.reset();
  Plugin.State = PluginState_Loaded;
  *Error = "Plugin " + Plugin.ID + " (" + Plugin.Path + "): its thread cannot be started (" +
           (Started == Threads::Start_EAGAIN ? std::string("out of threads") : "error " + std::to_string(Started)) +
           ")";
  return false;
}

bool cPluginHost::StartPlugins(std::string* Error) {
  // The restart thread first: a plugin may stop as soon as it starts, and
  // Restarter must not change while plugin threads run.
  if (!Restarter && std::any_of(Plugins.begin(), Plugins.end(), [](const std::unique_ptr<tLoaded>& Plugin) {
        return !Plugin->Replayed;
      })) {
    Restarter.reset(new cRestartThread(*this));
    if (Restarter->Start() != Threads::Start_OK) {
      Restarter.reset();
      *Error = "the restart thread cannot be started";
      return false;
    }
  }
  for (auto& Plugin : Plugins) {
    if (Plugin->Thread || Plugin->Replayed) continue;
    if (!StartThread(*Plugin, Error)) return false;
    Log.Info("Plugin " + Plugin->ID + ": running");
  }
  return true;
}

void cPluginHost::Stopped(tLoaded& Plugin) {
  const std::string& Failure = Plugin.Thread->Failure;
  const bool Failed = !Failure.empty();
  if (Failed) {
    Plugin.Crashes.fetch_add(1);
    Log.Error("Plugin " + Plugin.ID + " failed: " + Failure);
  }
  else
    Log.Warning("Plugin " + Plugin.ID + " ended with result " + std::to_string(Plugin.Result));
  const bool Again = Plugin.Restart == Restart_Always || (Plugin.Restart == Restart_OnFailure && Failed);
  Plugin.State = Again ? PluginState_Restarting : (Failed ? PluginState_Failed : PluginState_Ended);
  if (Again && Restarter) Restarter->Poke();
}

int cPluginHost::RestartDue() {
  long Next = 0;
  for (auto& Owned : Plugins) {
    tLoaded& Plugin = *Owned;
    // A plugin that does not keep up loses its oldest messages: say so, once
    // per pass (a pass comes at most every DropReportMs).
    unsigned long Dropped = Plugin.Box->GetDroppedCount();
    if (Dropped != Plugin.DroppedReported) {
      Log.Warning("Plugin " + Plugin.ID + ": " + std::to_string(Dropped - Plugin.DroppedReported) +
                  " messages dropped, its box was full (" + std::to_string(Settings.BoxLimit) + " at most)");
      Plugin.DroppedReported = Dropped;
    }
    // A plugin whose run ended waits to be picked up here; one whose last
    // try was refused already has its next try scheduled.
    const bool Asked = Plugin.RestartNow.exchange(false);
    if (!Plugin.RestartScheduled && Plugin.State != PluginState_Restarting) continue;
    auto Now = tClock::now();
    auto Schedule = [&](long RanMs) {
      int Delay = Plugin.Schedule.Next(RanMs);
      Plugin.RestartAt = Now + std::chrono::milliseconds(Delay);
      Plugin.RestartScheduled = true;
      Log.Warning("Plugin " + Plugin.ID + ": restarting in " + std::to_string(Delay) + " ms");
    };
    if (!Plugin.RestartScheduled) {
      Plugin.DroppedBefore = Plugin.Box->GetDroppedCount();
      if (Asked) {
        Plugin.RestartAt = Now;
        Plugin.RestartScheduled = true;
        Log.Warning("Plugin " + Plugin.ID + ": restarting, as asked");
      } else {
        Schedule(MillisecondsBetween(Plugin.StartedAt, Now));
      }
    } else if (Asked) {
      Plugin.RestartAt = Now;  // RESTART does not wait for the back-off
    }
    long Left = MillisecondsBetween(Now, Plugin.RestartAt);
    if (Left <= 0) {
      Plugin.RestartScheduled = false;
      if (Plugin.Thread) {
        Plugin.Thread->Join();  // it has left Main; this waits for the thread itself
        Plugin.Thread.reset();
      }
      if (Plugin.Instance != nullptr) Plugin.File.DestroyPlugin(&Plugin.Instance);
      EndChild(Plugin.ChildMutex, Plugin.Child, Plugin.Lost);
      std::string Error;
      if (Instantiate(Plugin, &Error) && StartThread(Plugin, &Error)) {
        Log.Warning("Plugin " + Plugin.ID + ": restarted; " + std::to_string(Plugin.Box->MessagesCount()) +
                    " messages waiting, " + std::to_string(Plugin.Box->GetDroppedCount() - Plugin.DroppedBefore) +
                    " dropped meanwhile");
        Plugin.Tries.fetch_add(1);
        continue;
      }
      {
        std::lock_guard<std::mutex> Lock(Plugin.ChildMutex);
        Plugin.LastTryError = Error;
      }
      // A device that went away: the plugin is down until a later try
      // succeeds, and that try backs off further.
      if (Plugin.Instance != nullptr) Plugin.File.DestroyPlugin(&Plugin.Instance);
      Plugin.State = PluginState_Failed;
      Log.Error("Plugin " + Plugin.ID + " cannot be restarted: " + Error);
      Plugin.Tries.fetch_add(1);
      Now = tClock::now();
      Schedule(0);
      Left = MillisecondsBetween(Now, Plugin.RestartAt);
    }
    Next = Next == 0 ? Left : std::min(Next, Left);
  }
  return static_cast<int>(Next);
}

bool cPluginHost::StopAll(int StopTimeoutMs, std::string* Stuck) {
  // No restart from here on. The object stays until every plugin thread has
  // ended: one that stops now still pokes it.
  if (Restarter) Restarter->Stop();
  while (!Plugins.empty()) {
    tLoaded& Plugin = *Plugins.back();
    if (Plugin.Thread) {
      Log.Info("Stopping plugin " + Plugin.ID);
      // An isolated plugin's process is told, and killed if it does not end.
      if (Plugin.Child)
        Plugin.Child->Stop(Settings.IsolatedStopGraceMs);
      else
        Plugin.Thread->Cancel();
      if (StopTimeoutMs > 0 && !Plugin.Thread->Ended.WaitForSetFlag(StopTimeoutMs)) {
        *Stuck = Plugin.ID;
        return false;
      }
      Plugin.Thread->Join();
      Plugin.Thread.reset();
    }
    Unload(Plugin);
    Plugins.pop_back();
  }
  Restarter.reset();
  return true;
}

void cPluginHost::Unload(tLoaded& Plugin) {
  if (Plugin.Instance != nullptr) Plugin.File.DestroyPlugin(&Plugin.Instance);
  EndChild(Plugin.ChildMutex, Plugin.Child, Plugin.Lost);
  if (Plugin.Registered) {
    Threads::cReadMostlyWriteLock Lock(&RouterLock);
    SubscribersChanged.fetch_add(1, std::memory_order_acq_rel);
    Router.DeleteSubscriber(Plugin.ID);
    NotRelaying.erase(Plugin.ID);
    Plugin.Registered = false;
    Plugin.Box = nullptr;
  }
  Plugin.File.Close();
}

bool cPluginHost::AddReplaySender(const tSubscriberID& ID, const std::string& Name, unsigned int Version,
                                  unsigned int InterfaceVersion, const std::string& Recording, std::string* Error) {
  std::unique_ptr<tLoaded> Sender = NewEntry(ID, Recording);
  Sender->Replayed = true;
  Sender->Name = Name;
  Sender->Version = Version;
  Sender->InterfaceVersion = InterfaceVersion;
  Sender->State = PluginState_Paused;
  Threads::cReadMostlyWriteLock Lock(&RouterLock);
  SubscribersChanged.fetch_add(1, std::memory_order_acq_rel);
  if (Router.NewSubscriber(ID) != Messages::NewSubscriber_Success) {
    *Error = "the identifier " + ID + " is in use";
    return false;
  }
  Router.GetMessagesBoxPtr(ID, &Sender->Box);
  Sender->Registered = true;
  Sender->Box->SetLimit(1);  // nothing reaches it; the limit holds should anything try
  // It never sends on what it hears: a route from it closes no loop.
  NotRelaying.insert(ID);
  Plugins.push_back(std::move(Sender));
  return true;
}

void cPluginHost::SetReplayState(tPluginState State) {
  for (auto& Plugin : Plugins)
    if (Plugin->Replayed) Plugin->State = State;
}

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

bool cPluginHost::RestartPlugin(const tSubscriberID& ID, std::string* Error) {
  tLoaded* Plugin = Find(ID);
  if (Plugin == nullptr || Plugin->Replayed) {
    *Error = Plugin == nullptr ? "no plugin " + ID : ID + " is replayed";
    return false;
  }
  if (Restarter == nullptr || Plugin->RestartPending.exchange(true)) {
    *Error = ID + " is restarting already";
    return false;
  }
  struct cPending {
    std::atomic<bool>& Flag;
    ~cPending() { Flag = false; }
  } Pending{Plugin->RestartPending};
  if (Plugin->State == PluginState_Running && Plugin->Thread) {
    // The restart thread leaves a running plugin alone: its thread is this
    // call's to stop.
    std::shared_ptr<cChildPlugin> Child;
    {
      std::lock_guard<std::mutex> Lock(Plugin->ChildMutex);
      Child = Plugin->Child;
    }
    Log.Info("Stopping plugin " + ID + " to restart it");
    if (Child)
      Child->Stop(Settings.IsolatedStopGraceMs);
    else
      Plugin->Thread->Cancel();
    if (!Plugin->Thread->Ended.WaitForSetFlag(5000)) {
      *Error = ID + " did not stop within 5 s";
      return false;
    }
  }
  const unsigned long Before = Plugin->Tries.load();
  Plugin->State = PluginState_Restarting;
  Plugin->RestartNow = true;
  Restarter->Poke();
  for (int Waited = 0; Plugin->Tries.load() == Before && Waited < 30000; Waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (Plugin->State == PluginState_Running) return true;
  std::lock_guard<std::mutex> Lock(Plugin->ChildMutex);
  *Error = ID + " did not start again" + (Plugin->LastTryError.empty() ? "" : ": " + Plugin->LastTryError);
  return false;
}

std::vector<tPluginInfo> cPluginHost::GetPlugins() const {
  std::vector<tPluginInfo> List;
  for (const auto& Plugin : Plugins) {
    Plugins::cPluginFile& File = const_cast<Plugins::cPluginFile&>(Plugin->File);
    tPluginInfo Info{Plugin->ID, File.GetPluginName(), File.GetPluginAuthor(), File.GetPluginVersion(),
                     File.GetPluginAPIVersion(), File.GetPath(), static_cast<tPluginState>(Plugin->State.load()),
                     Plugin->Result.load()};
    Info.Crashes = Plugin->Crashes.load();
    Info.Lost = Plugin->Lost.load();
    // Neither an isolated plugin nor a replay's sender has a file open here:
    // what it is comes from its entry.
    if (Plugin->Isolation.Isolated || Plugin->Replayed) {
      std::shared_ptr<cChildPlugin> Child;
      {
        std::lock_guard<std::mutex> Lock(Plugin->ChildMutex);
        Child = Plugin->Child;
        Info.Name = Plugin->Name;
        Info.Author = Plugin->Author;
        Info.Version = Plugin->Version;
        Info.InterfaceVersion = Plugin->InterfaceVersion;
      }
      Info.Path = Plugin->Path;
      Info.Isolated = Plugin->Isolation.Isolated;
      Info.Replayed = Plugin->Replayed;
      if (Child) {
        Info.Pid = Child->HasEnded() ? 0 : static_cast<int>(Child->GetPid());
        Info.ResidentBytes = Child->GetResidentBytes();
        Info.CpuSeconds = Child->GetCpuSeconds();
        Info.Lost += Child->GetLost();
      }
    }
    Info.Sent = Plugin->Sent.load(std::memory_order_relaxed);
    if (Plugin->Box != nullptr) {
      Info.Delivered = Plugin->Box->GetInsertedCount();
      Info.Waiting = Plugin->Box->GetWaiting();
      Info.MostWaiting = Plugin->Box->GetMostWaiting();
      Info.Dropped = Plugin->Box->GetDroppedCount();
    }
    List.push_back(Info);
  }
  return List;
}

cPluginHost::tLoaded* cPluginHost::Find(const tSubscriberID& ID) const {
  for (const auto& Plugin : Plugins)
    if (Plugin->ID == ID) return Plugin.get();
  return nullptr;
}

bool cPluginHost::IsPlugin(const tSubscriberID& ID) const { return Find(ID) != nullptr; }

bool cPluginHost::AttachSubscriber(const tSubscriberID& ID, cMessagesBox** Box) {
  Threads::cReadMostlyWriteLock Lock(&RouterLock);
  SubscribersChanged.fetch_add(1, std::memory_order_acq_rel);
  if (Router.NewSubscriber(ID) != Messages::NewSubscriber_Success) return false;
  Router.GetMessagesBoxPtr(ID, Box);
  return true;
}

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
  if (!Router.ExistsSubscriber(A) || !Router.ExistsSubscriber(B)) return false;
  // A replay's sender hears nothing: only it is heard.
  const tLoaded* PluginA = Find(A);
  const tLoaded* PluginB = Find(B);
  if (PluginB == nullptr || !PluginB->Replayed) Router.Subscribe(A, B);  // B hears A
  if (PluginA == nullptr || !PluginA->Replayed) Router.Subscribe(B, A);
  return true;
}

bool cPluginHost::UnsubscribeBothWays(const tSubscriberID& A, const tSubscriberID& B) {
  Threads::cReadMostlyWriteLock Lock(&RouterLock);
  bool Forward = Router.Unsubscribe(A, B) == Messages::Unsubscribe_Success;
  bool Backward = Router.Unsubscribe(B, A) == Messages::Unsubscribe_Success;
  return Forward || Backward;
}

bool cPluginHost::Send(tMessageData Message) {
  Threads::cReadMostlyReadLock Lock(&RouterLock);
  return Router.SendMessage(std::move(Message)) == Messages::SendMessage_Success;
}

tSendOutcome cPluginHost::SendFromClient(tMessageData Message) {
  tSubscriberID From = Message.From;
  // Offered before it is delivered: what a recipient answers comes after it.
  Offer(tObserved::Kind_Client, From, "", Message.Message);
  tSendOutcome Outcome = SendOutcome_NoneRunning;
  {
    Threads::cReadMostlyReadLock Lock(&RouterLock);
    if (Router.SendMessage(std::move(Message)) != Messages::SendMessage_Success) {
      Outcome = SendOutcome_NoSubscribers;
    } else {
      // Clients hear only plugins, so the recipients are plugins.
      for (const auto& Plugin : Plugins)
        if (Alive(static_cast<tPluginState>(Plugin->State.load())) && Router.ExistsSubscribtion(From, Plugin->ID)) {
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
  if (Plugin->Replayed) return SendOutcome_NoneRunning;
  Offer(tObserved::Kind_Client, Message.From, To, Message.Message);
  // A plugin's box lives as long as the plugin is loaded.
  Plugin->Box->Insert(std::move(Message));
  return Alive(static_cast<tPluginState>(Plugin->State.load())) ? SendOutcome_Delivered : SendOutcome_NoneRunning;
}

bool cPluginHost::SendToSubscriber(const tSubscriberID& To, tMessageData Message) {
  Threads::cReadMostlyReadLock Lock(&RouterLock);
  return DeliverTo(To, std::move(Message));
}

bool cPluginHost::AddRoute(const tSubscriberID& From, const tSubscriberID& To, std::string* Error,
                           tRouteFault* Kind) {
  auto Refuse = [&](tRouteFault Fault, const std::string& Text) {
    *Error = Text;
    if (Kind != nullptr) *Kind = Fault;
    return false;
  };
  for (const auto& End : {From, To})
    if (!IsPlugin(End)) return Refuse(RouteFault_NoPlugin, "no plugin " + End);
  if (From == To) return Refuse(RouteFault_ToItself, "a plugin cannot be routed to itself");
  if (Find(To)->Replayed) return Refuse(RouteFault_Replayed, To + " is replayed and hears nothing");
  Threads::cReadMostlyWriteLock Lock(&RouterLock);
  if (Router.ExistsSubscribtion(From, To)) return Refuse(RouteFault_Exists, "route exists");
  if (WouldCloseLoop(RoutesLocked(), NotRelaying, From, To))
    return Refuse(RouteFault_Loop, "route " + From + " -> " + To + " would close a loop");
  Router.Subscribe(From, To);
  if (Kind != nullptr) *Kind = RouteFault_None;
  return true;
}

void cPluginHost::SetRelaying(const tSubscriberID& ID, bool Relays) {
  Threads::cReadMostlyWriteLock Lock(&RouterLock);
  if (Relays)
    NotRelaying.erase(ID);
  else
    NotRelaying.insert(ID);
}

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
    if (NotRelaying.count(At) != 0) continue;
    if (At == From) return true;
    for (const auto& Route : Routes)
      if (Route.first == At && Reached.insert(Route.second).second) Open.push_back(Route.second);
  }
  return false;
}

bool cPluginHost::RemoveRoute(const tSubscriberID& From, const tSubscriberID& To, std::string* Error) {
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

std::vector<std::pair<tSubscriberID, tSubscriberID>> cPluginHost::GetRoutes() const {
  Threads::cReadMostlyReadLock Lock(&RouterLock);
  return RoutesLocked();
}

std::vector<std::pair<tSubscriberID, tSubscriberID>> cPluginHost::RoutesLocked() const {
  std::vector<std::pair<tSubscriberID, tSubscriberID>> Routes;
  for (const auto& From : Plugins)
    for (const auto& To : Plugins)
      if (Router.ExistsSubscribtion(From->ID, To->ID)) Routes.emplace_back(From->ID, To->ID);
  return Routes;
}

cMessagesBox* cPluginHost::FindBox(const tSubscriberID& ID) {
  // Read before the lookup: a change after it makes the next call look again.
  const unsigned long Generation = SubscribersChanged.load(std::memory_order_acquire);
  tLastLookup& Last = LastLookup;
  if (Last.Valid && Last.Generation == Generation && Last.ID == ID) return Last.Box;
  cMessagesBox* Box = nullptr;
  {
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
  if (Box != nullptr) Box->WaitForMessage();
}

bool cPluginHost::HostWaitForMessageTimed(Plugins::tPluginID ID, unsigned int TimeoutMs) {
  cMessagesBox* Box = Current->FindBox(ID);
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
  Current->CountSent(Message.From);
  return Current->Router.SendMessage(std::move(Message)) == Messages::SendMessage_Success;
}

bool cPluginHost::HostSendMessageTo(Plugins::tPluginID To, tMessageData Message) {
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
    default:
      return Log.Debug(Line);
  }
}

void cPluginHost::CountSent(const tSubscriberID& From) {
  if (tLoaded* Plugin = Find(From)) Plugin->Sent.fetch_add(1, std::memory_order_relaxed);
}

uint64_t WallClockNs() {
  timespec Now{};
  clock_gettime(CLOCK_REALTIME, &Now);
  return static_cast<uint64_t>(Now.tv_sec) * 1000000000ull + static_cast<uint64_t>(Now.tv_nsec);
}

void cPluginHost::Offer(tObserved::tKind Kind, const tSubscriberID& From, const tSubscriberID& To,
                        const std::string& Text) const {
  cMessageObserver* Observing = Observer.load(std::memory_order_acquire);
  if (Observing != nullptr) Observing->Observe(tObserved{Kind, From, To, Text, WallClockNs()});
}

bool cPluginHost::OffersTo(const tSubscriberID& To) {
  if (Observer.load(std::memory_order_acquire) == nullptr) return false;
  Threads::cReadMostlyReadLock Lock(&RouterLock);
  return Accepts(To);
}

bool cPluginHost::Accepts(const tSubscriberID& To) const {
  if (const tLoaded* Plugin = Find(To)) return !Plugin->Replayed;
  cMessagesBox* Box = nullptr;
  return Router.GetMessagesBoxPtr(To, &Box) == Messages::GetMessagesBoxPtr_Success && Box != nullptr;
}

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
