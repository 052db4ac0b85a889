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

}  // namespace Server
}  // namespace Dravon
