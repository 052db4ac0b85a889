// dravon-server: the hardware server's entry point. Parses the command line,
// loads the plugins it names, serves network clients, and shuts down on
// SIGINT or SIGTERM.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "application/application.h"
#include "application/printable.h"
#include "loader/loader.h"
#include "server/config.h"
#include "server/net/live-view.h"
#include "server/net/network.h"
#include "server/notify.h"
#include "server/host/plugin-host.h"
#include "lineprotocol/lineprotocol.h"
#include "server/observe/observers.h"
#include "server/observe/recorder.h"
#include "server/observe/replayer.h"
#include "recording/compression.h"

namespace {

using Dravon::Server::cLog;
using Dravon::Server::cPluginHost;
using Dravon::Server::Restart_Always;
using Dravon::Server::Restart_No;
using Dravon::Server::Restart_OnFailure;

// A plugin that has not ended this long after its cancellation is given up.
const int PluginStopTimeoutMs = 5000;
// A shorter token could be guessed, even at the pace that wrong ones are answered.
const size_t ShortestToken = 16;

// Ends the process with "Error: " and Text, whose parts from a file or the
// command line are written out (control characters as \xNN).
[[noreturn]] void Fail(const std::string& Text) { Dravon::PrintError(Dravon::Printable(Text)); }

bool IsDirectory(const std::string& Path) {
  struct stat Status;
  return stat(Path.c_str(), &Status) == 0 && S_ISDIR(Status.st_mode);
}

// The program that runs isolated plugins: beside this one (a build), else
// where the packages install it.
std::string PluginHostProgram() {
  const std::string Beside = Dravon::GetProgramDirectoryPath() + "dravon-plugin-host";
  if (access(Beside.c_str(), X_OK) == 0) return Beside;
  return Dravon::GetProgramDirectoryPath() + DRAVON_INSTALLED_PLUGIN_HOST_FROM_PROGRAM;
}

// The plugins directory: -d, else plugins/lib/ beside the program, else (an
// installed server, whose program sits in bin/) the installed plugins
// directory relative to the program's directory.
std::string PluginsDirectory(const Dravon::cProgramArguments& Arguments) {
  const std::string Default = Dravon::GetProgramDirectoryPath() + "plugins/lib/";
  const std::string Given = Arguments.GetPluginsDir();
  if (Given != Default || IsDirectory(Default)) return Given;
  const std::string Installed = Dravon::GetProgramDirectoryPath() + DRAVON_INSTALLED_PLUGINS_FROM_PROGRAM;
  return IsDirectory(Installed) ? Installed : Given;
}

void Notify(const std::string& State) {
  std::string Error = Dravon::Server::NotifyServiceManager(State);
  if (!Error.empty()) Dravon::PrintWarning(Error);
}

// Prints the plugins found in Directory, one line each, sorted by file name.
int ListPlugins(const std::string& Directory) {
  std::vector<std::string> Files;
  if (DIR* Handle = opendir(Directory.c_str())) {
    while (dirent* Entry = readdir(Handle)) {
      std::string Name = Entry->d_name;
      if (Name.size() > 3 && Name.compare(Name.size() - 3, 3, ".so") == 0) Files.push_back(Name);
    }
    closedir(Handle);
  } else {
    Fail("Cannot read the plugins directory " + Directory);
  }
  std::sort(Files.begin(), Files.end());
  std::cout << "Plugins in " << Directory << ":" << std::endl;
  for (const auto& Name : Files) {
    Dravon::Plugins::cPluginFile File;
    if (!File.Open(cPluginHost::ResolvePath(Name, Directory))) continue;
    std::cout << "  " << File.GetPluginName() << "  version " << File.GetPluginVersion() << "  interface "
              << File.GetPluginAPIVersion() << "  author " << File.GetPluginAuthor() << "  file " << Name << std::endl;
  }
  return 0;
}

// Whether a stop signal is pending (they are blocked in every thread); takes
// it when one is.
bool StopSignalPending(const sigset_t& Signals) {
  timespec Now{0, 0};
  return sigtimedwait(&Signals, nullptr, &Now) > 0;
}

// Arms a watcher after the first stop signal: a second one ends the process
// at once.
void WatchForSecondSignal(const sigset_t& Signals) {
  std::thread([Signals] {
    int Second = 0;
    sigwait(&Signals, &Second);
    static const char Message[] = "Second signal: exiting at once\n";
    ssize_t Ignored = write(2, Message, sizeof(Message) - 1);
    (void)Ignored;
    _exit(1);
  }).detach();
}

// Waits for SIGINT, SIGTERM or SIGHUP, then arms the watcher.
void WaitForStopSignal(const sigset_t& Signals) {
  int Signal = 0;
  sigwait(&Signals, &Signal);
  WatchForSecondSignal(Signals);
}

// One plugin to load, from the command line or the configuration file.
struct tPluginToLoad {
  std::string ID, Path, Arguments;
  std::string Where;  // "file:line:column: " for one from the file, else ""
  Dravon::Server::tRestartPolicy Restart = Dravon::Server::Restart_No;
  std::optional<bool> Relays;  // unset: as the plugin says
  Dravon::Server::tIsolation Isolation;
};

// Why a plugin identifier cannot be used in the line protocol, or "".
std::string IdentifierFault(const std::string& ID) {
  if (ID.empty()) return "plugin identifier is empty";
  if (!Dravon::LineProtocol::IsAddressable(ID))
    return "plugin identifier \"" + ID + "\" holds a space or control character, which clients cannot address";
  return "";
}

// Everything the server runs with: the command line over the file.
struct tSettings {
  Dravon::Server::tNetworkSettings Network;
  Dravon::Server::tHostSettings Host;
  bool Verbose = false;
  std::string PluginsDir;
  std::vector<tPluginToLoad> Plugins;
  std::vector<Dravon::Server::tRouteSetting> Routes;
  Dravon::Server::tRecordSettings Record;  // Directory empty: no recorder
  Dravon::Server::tReplaySettings Replay;  // File empty: no replay
  Dravon::Server::tReplayPlan ReplayPlan;
  std::string ConfigFile;
};

// Merges the command line and the configuration file and checks what can be
// checked before anything is touched; a fault ends the process with
// "Error: ...", exit status 1.
tSettings Settle(Dravon::cProgramArguments& Arguments) {
  Dravon::Server::tConfiguration File;
  const std::string ConfigFile = Arguments.GetConfigFile();
  std::string Error;
  if (!ConfigFile.empty() && !Dravon::Server::ReadConfiguration(ConfigFile, &File, &Error)) Fail(Error);

  tSettings Settings;
  unsigned int Tcp = Arguments.IsOptionGiven('t') ? Arguments.GetTcpPort() : File.TcpPort.value_or(Arguments.GetTcpPort());
  unsigned int Udp = Arguments.IsOptionGiven('u') ? Arguments.GetUdpPort() : File.UdpPort.value_or(Arguments.GetUdpPort());
  if (Tcp > 65535) Fail("Wrong TCP port number option!");
  if (Udp > 65535) Fail("Wrong UDP port number option!");
  Settings.Network.WebPort =
      Arguments.IsOptionGiven('w') ? Arguments.GetWebPort() : File.WebPort.value_or(Arguments.GetWebPort());
  Settings.Network.TcpPort = static_cast<unsigned short>(Tcp);
  Settings.Network.UdpPort = static_cast<unsigned short>(Udp);
  if (File.Listen) Settings.Network.Listen = *File.Listen;
  Settings.Network.ClientsHearAll = File.ClientsHearAll.value_or(true);
  if (File.BoxLimit) Settings.Host.BoxLimit = *File.BoxLimit;
  if (File.WebOrigins) Settings.Network.WebOrigins = *File.WebOrigins;
  if (File.WebHosts) Settings.Network.WebHosts = *File.WebHosts;
  if (File.LiveBuffer) Settings.Network.LiveBufferBytes = static_cast<size_t>(*File.LiveBuffer);
  Settings.Verbose = Arguments.GetVerboseFlag() || File.Verbose.value_or(false);
  Settings.PluginsDir =
      !Arguments.IsOptionGiven('d') && File.PluginsDir ? *File.PluginsDir : PluginsDirectory(Arguments);
  if (File.TokenFile && !Dravon::Server::ReadTokenFile(*File.TokenFile, &Settings.Network.Token, &Error))
    Fail(File.TokenFileWhere + ": " + Error);
  if (File.TokenFile && Settings.Network.Token.size() < ShortestToken)
    Fail(File.TokenFileWhere + ": the token in " + *File.TokenFile + " has " +
               std::to_string(Settings.Network.Token.size()) + " characters: it needs at least " +
               std::to_string(ShortestToken) + " (a new one: head -c 18 /dev/urandom | base64 > " +
               *File.TokenFile + ")");

  // The command line's calls (in the order it gives them), then the file's
  // (in file order): the loading order. An identifier may be used once.
  for (const std::string& ID : Arguments.GetDroppedPluginIDs())
    Fail("plugin identifier " + ID + " is given twice on the command line");
  std::map<std::string, Dravon::cPluginCall*> Calls;
  for (unsigned int Index = 0; Index < Arguments.GetPluginsCallSize(); ++Index)
    Calls[Arguments[Index]->GetPluginID()] = Arguments[Index];
  // The command line's plugins are isolated when the file says every plugin is.
  const bool IsolateAll = File.IsolatePlugins.value_or(false);
  for (const std::string& ID : Arguments.GetGivenPluginIDs()) {
    const Dravon::cPluginCall* Call = Calls.at(ID);
    Settings.Plugins.push_back(tPluginToLoad{Call->GetPluginID(), Call->GetPluginPath(), Call->GetPluginArguments(),
                                             "", Restart_No, std::nullopt, {IsolateAll, 0}});
  }
  for (const auto& Plugin : File.Plugins) {
    const Dravon::Server::tIsolation Isolation{Plugin.Isolate.value_or(IsolateAll), Plugin.MemoryLimit};
    if (Isolation.MemoryLimit != 0 && !Isolation.Isolated)
      Fail(Plugin.MemoryLimitWhere + ": memory_limit holds for an isolated plugin only (isolate = true)");
    Settings.Plugins.push_back(tPluginToLoad{
        Plugin.ID, Plugin.File, Plugin.Arguments, Plugin.Where + ": ",
        Plugin.Restart == "always" ? Restart_Always : Plugin.Restart == "on-failure" ? Restart_OnFailure : Restart_No,
        Plugin.Relays, Isolation});
  }
  const bool AnyIsolated = std::any_of(Settings.Plugins.begin(), Settings.Plugins.end(),
                                       [](const tPluginToLoad& Plugin) { return Plugin.Isolation.Isolated; });
  if (AnyIsolated) {
    Settings.Host.PluginHostProgram = PluginHostProgram();
    if (access(Settings.Host.PluginHostProgram.c_str(), X_OK) != 0)
      Fail("isolated plugins need " + Settings.Host.PluginHostProgram + ": " + std::strerror(errno));
  }
  std::set<std::string> IDs;
  for (const auto& Plugin : Settings.Plugins) {
    std::string Fault = IdentifierFault(Plugin.ID);
    if (!Fault.empty()) Fail(Plugin.Where + Fault);
    if (!IDs.insert(Plugin.ID).second)
      Fail(Plugin.Where + "plugin identifier " + Plugin.ID +
                 (Plugin.Where.empty() ? " is given twice" : " is used already"));
  }
  // The replay's senders are plugins to the routes; a live plugin with the
  // same identifier wins over the recorded one.
  std::optional<Dravon::Server::tReplaySetting> Replay = File.Replay;
  if (!Arguments.GetReplayFile().empty()) {
    if (!Replay) Replay = Dravon::Server::tReplaySetting();
    Replay->File = Arguments.GetReplayFile();
  }
  if (Arguments.GetReplayPausedFlag()) {
    if (!Replay) Fail("--paused goes with a replay: -R <file> or a [replay] file");
    Replay->Paused = true;
  }
  if (Replay) {
    if (Replay->File.empty()) Fail(Replay->Where + ": [replay] has no file (nor was -R given)");
    Settings.Replay.File = Replay->File;
    Settings.Replay.Rate = Replay->Rate;
    Settings.Replay.Loop = Replay->Loop;
    Settings.Replay.Paused = Replay->Paused;
    Settings.Replay.Senders = Replay->Senders;
    if (!Dravon::Server::PlanReplay(Settings.Replay, &Settings.ReplayPlan, &Error)) Fail(Error);
  }
  std::set<std::string> Replayed;
  for (const auto& Sender : Settings.ReplayPlan.Senders)
    if (IDs.count(Sender.ID) == 0) Replayed.insert(Sender.ID);
  for (const auto& Route : File.Routes) {
    for (const std::string& End : {Route.From, Route.To})
      if (IDs.count(End) == 0 && Replayed.count(End) == 0)
        Fail(Route.Where + ": route " + Route.From + " -> " + Route.To + ": no plugin " + End);
    if (Replayed.count(Route.To) != 0)
      Fail(Route.Where + ": route " + Route.From + " -> " + Route.To + ": " + Route.To + " is replayed and hears nothing");
  }
  Settings.Routes = File.Routes;
  Settings.ConfigFile = ConfigFile;
  // -r records into its directory with the file's other [record] settings.
  std::optional<Dravon::Server::tRecordSetting> Recording = File.Record;
  if (!Arguments.GetRecordDirectory().empty()) {
    if (!Recording) {
      Recording = Dravon::Server::tRecordSetting();
      if (!Dravon::Recording::IsAvailable(Recording->Compression)) Recording->Compression = "none";
    }
    Recording->Path = Arguments.GetRecordDirectory();
    Recording->Where.clear();
  }
  if (Recording) {
    const auto& Record = *Recording;
    const std::string Where = Record.Where.empty() ? "record directory " : Record.Where + ": record path ";
    struct stat Status;
    if (stat(Record.Path.c_str(), &Status) != 0) Fail(Where + Record.Path + ": " + std::strerror(errno));
    if (!S_ISDIR(Status.st_mode)) Fail(Where + Record.Path + " is not a directory");
    if (access(Record.Path.c_str(), W_OK | X_OK) != 0)
      Fail(Where + Record.Path + " cannot be written: " + std::strerror(errno));
    Settings.Record.Directory = Record.Path;
    Settings.Record.Compression = Record.Compression;
    Settings.Record.ChunkBytes = Record.ChunkBytes;
    Settings.Record.FlushMs = Record.FlushMs;
    Settings.Record.SplitBytes = Record.SplitBytes;
    Settings.Record.SplitSeconds = Record.SplitSeconds;
    Settings.Record.MaxBytes = Record.MaxBytes;
    Settings.Record.Senders = Record.Senders;
    Settings.Record.QueueLimit = Record.Queue;
    Settings.Record.LogLevel = Record.LogLevel;
  }
  return Settings;
}

// A route's fault, placed in the configuration; a loop's text names the
// route itself.
std::string RouteFault(const Dravon::Server::tRouteSetting& Route, const std::string& Error,
                       cPluginHost::tRouteFault Kind) {
  if (Kind == cPluginHost::RouteFault_Loop) return Route.Where + ": " + Error;
  return Route.Where + ": route " + Route.From + " -> " + Route.To + ": " + Error;
}

// --check: what start-up checks before it touches a device (the settings,
// each plugin file as a plugin, the routes), binding no port and running no
// plugin. A fault ends the process as at start-up, with the same text.
int Check(const tSettings& Settings, const std::string& ConfigFile) {
  std::set<std::string> NotRelaying;
  for (const auto& Plugin : Settings.Plugins) {
    std::string Error, Warning;
    bool Relays = true;
    if (!cPluginHost::CheckPlugin(Plugin.ID, cPluginHost::ResolvePath(Plugin.Path, Settings.PluginsDir), &Error,
                                  &Warning, &Relays))
      Fail(Plugin.Where + Error);
    if (!Warning.empty()) Dravon::PrintWarning(Warning);
    if (!Plugin.Relays.value_or(Relays)) NotRelaying.insert(Plugin.ID);
  }
  std::vector<std::pair<std::string, std::string>> Routes;
  for (const auto& Sender : Settings.ReplayPlan.Senders) NotRelaying.insert(Sender.ID);  // they hear nothing
  for (const auto& Route : Settings.Routes) {
    std::string Error;
    const cPluginHost::tRouteFault Kind =
        cPluginHost::CheckNewRoute(Routes, NotRelaying, Route.From, Route.To, &Error);
    if (Kind != cPluginHost::RouteFault_None) Fail(RouteFault(Route, Error, Kind));
    Routes.emplace_back(Route.From, Route.To);
  }
  // What was checked, so that an empty command line does not pass for a
  // robot's configuration.
  const auto Counted = [](size_t Count, const char* One, const char* Many) {
    return std::to_string(Count) + " " + (Count == 1 ? One : Many);
  };
  std::cout << (ConfigFile.empty() ? std::string("the command line") : ConfigFile) << ": OK ("
            << Counted(Settings.Plugins.size(), "plugin", "plugins") << ", "
            << Counted(Settings.Routes.size(), "route", "routes") << " checked)" << std::endl;
  return 0;
}

// Stops what runs and ends the process with Error.
[[noreturn]] void Abandon(cPluginHost& Host, const std::string& Error) {
  std::string Stuck;
  if (!Host.StopAll(PluginStopTimeoutMs, &Stuck)) {
    std::cerr << "Error: plugin " << Stuck << " did not stop" << std::endl;
    _exit(1);
  }
  Fail(Error);
}

}  // namespace

int main(int argc, char** argv) {
  Dravon::cProgramArguments Arguments(argc, argv);
  if (!Arguments.GetParseResult()) {
    std::cerr << "Try '" << argv[0] << " --help' for more information." << std::endl;
    return 1;
  }
  if (Arguments.GetPrintHelpFlag()) {
    Dravon::PrintHelp(argv);
    return 0;
  }
  if (Arguments.GetPrintVersionFlag()) {
    Dravon::PrintVersion(argv);
    std::cout << std::endl;
    return 0;
  }
  tSettings Settings = Settle(Arguments);
  if (Arguments.GetListPluginsFlag()) return ListPlugins(Settings.PluginsDir);
  if (Arguments.GetCheckFlag()) return Check(Settings, Arguments.GetConfigFile());

  // Every thread started from here on inherits the blocked signals; only
  // sigwait receives them. SIGHUP (a closed terminal) stops the server in
  // order too. Every socket write handles EPIPE, and a log line that cannot
  // be written is lost: SIGPIPE must not end the process.
  signal(SIGPIPE, SIG_IGN);
  // A file that reaches the size limit (ulimit -f) fails its write, which
  // the recorder reports, instead of ending the process.
  signal(SIGXFSZ, SIG_IGN);
  sigset_t Signals;
  sigemptyset(&Signals);
  sigaddset(&Signals, SIGINT);
  sigaddset(&Signals, SIGTERM);
  sigaddset(&Signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &Signals, nullptr);

  cLog Log(std::cerr, Settings.Verbose);
  Log.SetDebugging(Arguments.GetVerboseCount() >= 2);
  if (Log.IsVerbose() && Settings.Network.Token.empty())
    Log.Warning("no token_file: anyone who can reach the ports can drive the robot");
  cPluginHost Host(Log, Settings.Host);
  // The ports first: a busy port stops start-up before any device is touched.
  Dravon::Server::cNetworkService Network(Host, Settings.Network, Log);
  std::string Error;
  if (!Network.Bind(&Error)) Fail(Error);
  // A stop signal during start-up stops start-up: checked between its steps
  // (a plugin's own ProcessArguments is not interrupted).
  std::unique_ptr<Dravon::Server::cReplayer> Replayer;
  auto StopIfSignalled = [&] {
    if (!StopSignalPending(Signals)) return;
    WatchForSecondSignal(Signals);
    Log.Warning("Stop signal during start-up: stopping");
    Network.Stop();
    if (Replayer) Replayer->Stop();
    std::string Stuck;
    if (!Host.StopAll(PluginStopTimeoutMs, &Stuck)) _exit(1);
    Log.Info("Stopped");
    std::exit(0);
  };
  for (const auto& Plugin : Settings.Plugins) {
    StopIfSignalled();
    std::string Path = cPluginHost::ResolvePath(Plugin.Path, Settings.PluginsDir);
    if (!Host.LoadPlugin(Plugin.ID, Path, Plugin.Arguments, &Error, Plugin.Restart, Plugin.Isolation))
      Abandon(Host, Plugin.Where + Error);
    if (Plugin.Relays) Host.SetRelaying(Plugin.ID, *Plugin.Relays);
  }
  // The replay's senders join the plugins before the routes that name them.
  if (!Settings.Replay.File.empty()) {
    Replayer.reset(new Dravon::Server::cReplayer(Settings.Replay, Settings.ReplayPlan, Host, Log));
    Replayer->Register();
    Network.SetReplayer(Replayer.get());
  }
  // Routes before any Main runs, so that no early message goes astray.
  for (const auto& Route : Settings.Routes) {
    cPluginHost::tRouteFault Kind = cPluginHost::RouteFault_None;
    if (!Host.AddRoute(Route.From, Route.To, &Error, &Kind)) Abandon(Host, RouteFault(Route, Error, Kind));
  }
  // The recorder and the live view before any Main runs, so that they hear
  // the first message.
  char HostName[256] = "";
  gethostname(HostName, sizeof(HostName) - 1);
  const std::string Version = Dravon::GetVersionText(), ServerName = "dravon-server " + Version;
  std::unique_ptr<Dravon::Server::cLiveFeed> LiveFeed;
  if (Settings.Network.WebPort >= 0) {
    LiveFeed.reset(new Dravon::Server::cLiveFeed(Host, ServerName, {{"host", HostName}}));
    if (Replayer) LiveFeed->SetClock([&Replayer] { return Replayer->GetClockNs(); });
    Network.SetLiveFeed(LiveFeed.get());
  }
  std::unique_ptr<Dravon::Server::cRecorder> Recorder;
  if (!Settings.Record.Directory.empty()) {
    Recorder.reset(new Dravon::Server::cRecorder(Settings.Record, Host, Log, ServerName,
                                                 {{"host", HostName}, {"version", Version}, {"config", Settings.ConfigFile}}));
    Network.SetRecorder(Recorder.get());
    // A recording that cannot begin (a full disk) is said; the robot goes on.
    if (!Recorder->Start(&Error)) Log.Error("Recording cannot begin: " + Error + "; the robot goes on without it");
  }
  // Every message, typed message and log line, offered once to each: the
  // live view, then the recorder.
  Dravon::Server::cObserverList Observers;
  if (LiveFeed) Observers.Add(LiveFeed.get());
  if (Recorder) Observers.Add(Recorder.get());
  if (!Observers.IsEmpty()) {
    std::set<std::string> IDs;
    for (const auto& Plugin : Host.GetPlugins()) IDs.insert(Plugin.ID);
    Observers.SetPlugins(std::move(IDs));
    Host.SetObserver(&Observers);
    Log.SetListener(&Observers);
  }
  StopIfSignalled();
  if (!Host.StartPlugins(&Error)) Abandon(Host, Error);
  // The replay once the plugins run, so that they hear its first message.
  if (Replayer && !Replayer->Start(&Error)) Abandon(Host, Error);
  StopIfSignalled();
  Network.Serve();
  {
    // Without -v as well: that it runs, and where.
    std::string Where = "line protocol on TCP port " + std::to_string(Network.GetTcpPort()) + " and UDP port " +
                        std::to_string(Network.GetUdpPort());
    if (Network.GetWebPort() != 0)
      Where += ", web console on http://localhost:" + std::to_string(Network.GetWebPort()) + "/";
    if (Recorder && Recorder->GetStatus().State == Dravon::Server::tRecordStatus::State_On)
      Where += ", recording into " + Recorder->GetStatus().File;
    if (Replayer) Where += ", replaying " + Settings.Replay.File;
    Log.Notice("Running; " + Where + "; SIGINT, SIGTERM or SIGHUP stops the server");
  }
  Notify("READY=1");

  WaitForStopSignal(Signals);
  Notify("STOPPING=1");
  Log.Info("Stopping");
  Network.Stop();
  if (Replayer) Replayer->Stop();
  std::string Stuck;
  const bool AllStopped = Host.StopAll(PluginStopTimeoutMs, &Stuck);
  // What the plugins said last is in the recording, closed with its summary.
  if (Recorder) Recorder->Stop();
  if (!AllStopped) {
    std::cerr << "Error: plugin " << Stuck << " did not stop within " << PluginStopTimeoutMs / 1000 << " seconds"
              << std::endl;
    _exit(1);
  }
  Host.SetObserver(nullptr);
  Log.SetListener(nullptr);
  Log.Info("Stopped");
  return 0;
}
