// The supervisor: every entry's life (start, stop, failure, restart) and
// the restart thread.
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

// ---- the three kinds of entry ----

// A plugin in this process: its instance, made through its file.
class cPluginHost::cInProcess final : public cRunner {
 public:
  bool Create(cPluginHost&, tLoaded& Plugin, std::string* Error) override {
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
    if (Plugin.File.GetPluginAPIVersion() >= 5) {
      Plugin.Instance->SetWaitForMessage(&HostWaitForMessage5);
      Plugin.Instance->SetWaitForMessageTimed(&HostWaitForMessageTimed5);
      Plugin.Instance->SetGetMessage(&HostGetMessage5);
      Plugin.Instance->SetAdvertiseChannel(&HostAdvertiseChannel);
      Plugin.Instance->SetPublish(&HostPublish);
      Plugin.Instance->SetSubscribeChannel(&HostSubscribeChannel);
      Plugin.Instance->SetGetChannelMessage(&HostGetChannelMessage);
    }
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
  cChildPlugin::tEnding Run(tLoaded& Plugin) override { return {Plugin.Instance->Main(), ""}; }
  void AskToStop(cPluginHost&, tLoaded& Plugin) override { Plugin.Thread->Cancel(); }
  void Destroy(tLoaded& Plugin) override {
    if (Plugin.Instance != nullptr) Plugin.File.DestroyPlugin(&Plugin.Instance);
  }
};

// A plugin in a process of its own (cChildPlugin): the file is opened
// there, and its end is a state the process reports.
class cPluginHost::cIsolated final : public cRunner {
 public:
  bool Create(cPluginHost& Host, tLoaded& Plugin, std::string* Error) override {
    const std::string ID = Plugin.ID;
    tChildCallbacks Callbacks;
    Callbacks.Send = [ID](const std::string& Text) { return HostSendMessage(tMessageData{ID, Text}); };
    Callbacks.SendTo = [ID](const std::string& To, const std::string& Text) {
      return HostSendMessageTo(To, tMessageData{ID, Text});
    };
    Callbacks.Log = [ID](int Level, const std::string& Text) { HostLog(ID, Level, Text); };
    Callbacks.Advertise = [ID](const Plugins::tChannelAdvert& Advert, std::string* Why) {
      return Current->AdvertiseChannel(ID, Advert, Why);
    };
    Callbacks.Publish = [ID](uint32_t Channel, std::string Data, uint64_t TimeNs) {
      return Current->Publish(ID, Channel, std::move(Data), TimeNs);
    };
    Callbacks.Subscribe = [ID](const std::string& Topic, std::string* Why) {
      return Current->Subscribe(ID, Topic, false, Why);  // its process says it is of interface 5
    };
    std::shared_ptr<cChildPlugin> Child(new cChildPlugin(ID, Plugin.Path, Plugin.Arguments, Plugin.Isolation,
                                                         Host.Settings.PluginHostProgram, Plugin.Box, Callbacks));
    if (!Child->Load(Error)) return false;
    Host.Log.Info("Plugin " + ID + ": " + Child->GetName() + " version " + std::to_string(Child->GetVersion()) +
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
  cChildPlugin::tEnding Run(tLoaded& Plugin) override {
    // Set before the thread started, replaced only after it ended.
    Running = Plugin.Child;
    return Running->Run();
  }
  bool WasStopped() const override { return Running && Running->WasStopped(); }
  void AskToStop(cPluginHost& Host, tLoaded& Plugin) override {
    std::shared_ptr<cChildPlugin> Child;
    {
      std::lock_guard<std::mutex> Lock(Plugin.ChildMutex);
      Child = Plugin.Child;
    }
    if (Child) Child->Stop(Host.Settings.IsolatedStopGraceMs);
  }
  // Ends the process, keeping what it lost.
  void Destroy(tLoaded& Plugin) override {
    std::shared_ptr<cChildPlugin> Ending;
    {
      std::lock_guard<std::mutex> Lock(Plugin.ChildMutex);
      Ending.swap(Plugin.Child);
    }
    if (Ending) Plugin.Lost.fetch_add(Ending->GetLost());
  }
  void Describe(const tLoaded& Plugin, tPluginInfo* Info) const override {
    std::shared_ptr<cChildPlugin> Child;
    {
      std::lock_guard<std::mutex> Lock(Plugin.ChildMutex);
      Child = Plugin.Child;
      DescribeEntry(Plugin, Info);
    }
    Info->Isolated = true;
    if (Child) {
      Info->Pid = Child->HasEnded() ? 0 : static_cast<int>(Child->GetPid());
      Info->ResidentBytes = Child->GetResidentBytes();
      Info->CpuSeconds = Child->GetCpuSeconds();
      Info->Lost += Child->GetLost();
    }
  }

  // What the entry says of itself when no file is open here. Under its
  // ChildMutex.
  static void DescribeEntry(const tLoaded& Plugin, tPluginInfo* Info) {
    Info->Name = Plugin.Name;
    Info->Author = Plugin.Author;
    Info->Version = Plugin.Version;
    Info->InterfaceVersion = Plugin.InterfaceVersion;
    Info->Path = Plugin.Path;
  }

 private:
  std::shared_ptr<cChildPlugin> Running;  // the entry's thread's
};

// A replay's sender: no file, no instance, no thread; the replay speaks for it.
class cPluginHost::cReplaySender final : public cRunner {
 public:
  bool Create(cPluginHost&, tLoaded&, std::string*) override { return true; }
  bool HasThread() const override { return false; }
  cChildPlugin::tEnding Run(tLoaded&) override { return {}; }
  void AskToStop(cPluginHost&, tLoaded&) override {}
  void Destroy(tLoaded&) override {}
  void Describe(const tLoaded& Plugin, tPluginInfo* Info) const override {
    std::lock_guard<std::mutex> Lock(Plugin.ChildMutex);
    cIsolated::DescribeEntry(Plugin, Info);
    Info->Replayed = true;
  }
};

std::unique_ptr<cPluginHost::cRunner> cPluginHost::NewRunner(tEntryKind Kind) {
  switch (Kind) {
    case Entry_InProcess:
      return std::unique_ptr<cRunner>(new cInProcess);
    case Entry_Isolated:
      return std::unique_ptr<cRunner>(new cIsolated);
    case Entry_ReplaySender:
      break;
  }
  return std::unique_ptr<cRunner>(new cReplaySender);
}

// ---- lives ----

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
        return Plugin->Runner->HasThread();
      })) {
    Restarter.reset(new cRestartThread(*this));
    if (Restarter->Start() != Threads::Start_OK) {
      Restarter.reset();
      *Error = "the restart thread cannot be started";
      return false;
    }
  }
  for (auto& Plugin : Plugins) {
    if (Plugin->Thread || !Plugin->Runner->HasThread()) continue;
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
      Plugin.Runner->Destroy(Plugin);
      std::string Error;
      if (Plugin.Runner->Create(*this, Plugin, &Error) && StartThread(Plugin, &Error)) {
        Log.Warning("Plugin " + Plugin.ID + ": restarted; " + std::to_string(Plugin.Box->MessagesCount()) +
                    " messages waiting, " + std::to_string(Plugin.Box->GetDroppedCount() - Plugin.DroppedBefore) +
                    " dropped meanwhile");
        Tried(Plugin, "");
        continue;
      }
      // A device that went away: the plugin is down until a later try
      // succeeds, and that try backs off further.
      Plugin.Runner->Destroy(Plugin);
      Plugin.State = PluginState_Failed;
      Log.Error("Plugin " + Plugin.ID + " cannot be restarted: " + Error);
      Tried(Plugin, Error);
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
      Plugin.Runner->AskToStop(*this, Plugin);
      if (StopTimeoutMs > 0 && !Plugin.Thread->Ended.WaitForSetFlag(StopTimeoutMs)) {
        *Stuck = Plugin.ID;
        return false;
      }
      Plugin.Thread->Join();
      Plugin.Thread.reset();
    }
    Unload(Plugin);
    // Out of the list under the router lock, which other plugins' threads
    // look it up under; destroyed after.
    std::unique_ptr<tLoaded> Gone;
    {
      Threads::cReadMostlyWriteLock Lock(&RouterLock);
      Gone = std::move(Plugins.back());
      Plugins.pop_back();
    }
  }
  Restarter.reset();
  return true;
}

void cPluginHost::Tried(tLoaded& Plugin, const std::string& Error) {
  {
    std::lock_guard<std::mutex> Lock(Plugin.ChildMutex);
    if (!Error.empty()) Plugin.LastTryError = Error;
    Plugin.Tries.fetch_add(1);
  }
  Plugin.TryDone.notify_all();
}

void cPluginHost::Unload(tLoaded& Plugin) {
  if (Plugin.Runner) Plugin.Runner->Destroy(Plugin);
  Channels.Forget(Plugin.ID);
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
    Log.Info("Stopping plugin " + ID + " to restart it");
    Plugin->Runner->AskToStop(*this, *Plugin);
    if (!Plugin->Thread->Ended.WaitForSetFlag(5000)) {
      *Error = ID + " did not stop within 5 s";
      return false;
    }
  }
  const unsigned long Before = Plugin->Tries.load();
  Plugin->State = PluginState_Restarting;
  Plugin->RestartNow = true;
  Restarter->Poke();
  // The restart thread says when its try is done (Tried): no polling.
  std::unique_lock<std::mutex> Lock(Plugin->ChildMutex);
  Plugin->TryDone.wait_for(Lock, std::chrono::seconds(30), [&] { return Plugin->Tries.load() != Before; });
  if (Plugin->State == PluginState_Running) return true;
  *Error = ID + " did not start again" + (Plugin->LastTryError.empty() ? "" : ": " + Plugin->LastTryError);
  return false;
}

}  // namespace Server
}  // namespace Dravon
