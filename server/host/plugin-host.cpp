/*
 * Builds the host's list of entries and reads it back. LoadPlugin and AddReplaySender each take an
 * entry from NewEntry, register its identifier with the router, which refuses a duplicate, and
 * append it to Plugins; GetPlugins and Find then walk that list in loading order. Registration
 * happens under the write side of RouterLock and changes SubscribersChanged, so that no thread
 * goes on using a box it remembered. OpenPluginFile holds the file tests that a real load and
 * CheckPlugin share.
 */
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

// Result counts only for PluginState_Ended: with Result 3 it gives "ended 3". A replay's sender
// has no Main and so no result, and its end reads plain "ended".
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
  // Reached only by a value that is none of the enumerators; an entry keeps its state as an int
  // that is cast back.
  return "unknown";
}

cPluginHost* cPluginHost::Current = nullptr;

cPluginHost::cPluginHost(cLog& aLog, tHostSettings aSettings) : Log(aLog), Settings(aSettings) {
  assert(Current == nullptr);
  Current = this;
  SubscribersChanged.fetch_add(1, std::memory_order_acq_rel);  // a new host at an old one's address
}

cPluginHost::~cPluginHost() {
  std::string Stuck;
  // A limit of 0 waits for each plugin's thread without end. Current is cleared only afterwards,
  // since plugins that are still stopping reach the host through it.
  StopAll(0, &Stuck);
  Current = nullptr;
}

// With PluginsDir "/opt/p" or "/opt/p/", "echo.so" becomes "/opt/p/echo.so", while "./echo.so"
// stays as it is. An empty PluginsDir leaves the bare name, with no "/" put before it.
std::string cPluginHost::ResolvePath(const std::string& Path, const std::string& PluginsDir) {
  if (Path.find('/') != std::string::npos) return Path;
  if (PluginsDir.empty() || PluginsDir.back() == '/') return PluginsDir + Path;
  return PluginsDir + "/" + Path;
}

// The entry is neither registered nor listed yet: that is the caller's part, and until then the
// caller alone owns it. Each entry gets a restart schedule of its own, so one plugin's back-off
// does not lengthen another's.
std::unique_ptr<cPluginHost::tLoaded> cPluginHost::NewEntry(const tSubscriberID& ID, const std::string& Path,
                                                            tEntryKind Kind) const {
  std::unique_ptr<tLoaded> Entry(
      new tLoaded(cRestartSchedule(Settings.FirstRestartDelayMs, Settings.LongestRestartDelayMs, Settings.ResetAfterMs)));
  Entry->ID = ID;
  Entry->Path = Path;
  Entry->Runner = NewRunner(Kind);
  return Entry;
}

bool cPluginHost::LoadPlugin(const std::string& ID, const std::string& Path, const std::string& Arguments,
                             std::string* Error, tRestartPolicy Restart, tIsolation Isolation) {
  std::unique_ptr<tLoaded> Plugin = NewEntry(ID, Path, Isolation.Isolated ? Entry_Isolated : Entry_InProcess);
  Plugin->Arguments = Arguments;
  Plugin->Restart = Restart;
  Plugin->Isolation = Isolation;
  // Serves every refusal below, whatever step was reached, so Unload has to cope with an entry
  // that has no open file, box or instance. It uses Plugin by reference and so must not be called
  // once Plugin has been moved into the list.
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
    // Logged before Cause is looked at, so that a file refused for its interface version still
    // shows in the log what it is.
    if (Plugin->File.IsOpened())
      Log.Info("Plugin " + ID + ": " + Plugin->File.GetPluginName() + " version " +
               std::to_string(Plugin->File.GetPluginVersion()) + ", interface " +
               std::to_string(Plugin->File.GetPluginAPIVersion()) + ", by " + Plugin->File.GetPluginAuthor());
    if (!Cause.empty()) return Fail(Cause);
    Plugin->Traits = Plugin->File.GetPluginTraits();
  }
  {
    // The lock ends with this block, before Create runs the plugin's constructor and
    // ProcessArguments: these may send, which takes the same lock.
    Threads::cReadMostlyWriteLock Lock(&RouterLock);
    SubscribersChanged.fetch_add(1, std::memory_order_acq_rel);
    if (Router.NewSubscriber(ID) == Messages::NewSubscriber_Success) {
      Router.GetMessagesBoxPtr(ID, &Plugin->Box);
      Plugin->Registered = true;
    }
  }
  if (!Plugin->Registered) return Fail("the identifier is in use");
  // Set before Create, so that the limit already holds when the plugin's own code first runs.
  Plugin->Box->SetLimit(Settings.BoxLimit);
  std::string Refusal;
  if (!Plugin->Runner->Create(*this, *Plugin, &Refusal)) return Fail(Refusal);
  // Read after Create, because for an isolated plugin nothing above has set Traits. A clear bit
  // means that the plugin relays.
  const bool Relays = (Plugin->Traits & Plugins::PluginTrait_DoesNotRelay) == 0;
  if (!Relays) Log.Info("Plugin " + ID + " says it does not relay: routes may lead both ways through it");
  // Under the lock: the threads of plugins loaded before (and this one's,
  // started by its ProcessArguments) look plugins up as they send.
  Threads::cReadMostlyWriteLock Lock(&RouterLock);
  // Nothing can fail from here on, so a refused plugin never leaves its identifier in NotRelaying.
  if (!Relays) NotRelaying.insert(ID);
  Plugins.push_back(std::move(Plugin));
  return true;
}

// A missing stamp only warns, and the version is still checked; both ends of the version range are
// accepted. File stays open when the version is refused, so that the caller can still ask it for
// its name.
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

// Error and Warning are written only when there is something to say, so a caller that tests them
// for text must pass them in empty.
bool cPluginHost::CheckPlugin(const std::string& ID, const std::string& Path, std::string* Error, std::string* Warning,
                              bool* Relays) {
  Plugins::cPluginFile File;
  const std::string Cause = OpenPluginFile(File, ID, Path, Warning);
  if (Relays != nullptr) *Relays = (File.GetPluginTraits() & Plugins::PluginTrait_DoesNotRelay) == 0;
  if (Cause.empty()) return true;
  *Error = "Plugin " + ID + " (" + Path + "): " + Cause;
  return false;
}

// No code of the sender's runs, so one lock can cover registration and listing alike. When the
// identifier is taken, nothing has been registered and dropping the entry is enough, without
// Unload.
bool cPluginHost::AddReplaySender(const tSubscriberID& ID, const std::string& Name, unsigned int Version,
                                  unsigned int InterfaceVersion, const std::string& Recording, std::string* Error) {
  std::unique_ptr<tLoaded> Sender = NewEntry(ID, Recording, Entry_ReplaySender);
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

// Needs no lock, as the list does not change while the service runs and State is atomic. The
// senders change one after another, so a concurrent GetPlugins may see some in the old state and
// some in the new.
void cPluginHost::SetReplayState(tPluginState State) {
  for (auto& Plugin : Plugins)
    if (Plugin->Replayed) Plugin->State = State;
}

// Each counter is read by itself while messages flow, so the figures are not one snapshot: a
// message that arrives between two reads can be missing from Delivered and yet count in Waiting.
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
    Plugin->Runner->Describe(*Plugin, &Info);
    // Relaxed is enough: this is a plain count, and no other data is read on the strength of it.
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

// A linear search that also finds replay senders and plugins that have ended or failed, since
// their entries stay listed. The list keeps ownership of what is returned.
cPluginHost::tLoaded* cPluginHost::Find(const tSubscriberID& ID) const {
  for (const auto& Plugin : Plugins)
    if (Plugin->ID == ID) return Plugin.get();
  return nullptr;
}

// True says that the identifier is listed, not that its code runs.
bool cPluginHost::IsPlugin(const tSubscriberID& ID) const { return Find(ID) != nullptr; }

}  // namespace Server
}  // namespace Dravon
