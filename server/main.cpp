// dravon-server: the hardware server's entry point. Parses the command line,
// loads the plugins it names, serves network clients, and shuts down on
// SIGINT or SIGTERM.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <thread>
#include <vector>

#include "application/application.h"
#include "loader/loader.h"
#include "server/network.h"
#include "server/notify.h"
#include "server/plugin-host.h"

namespace {

using Dravon::Server::cPluginHost;

// A plugin that has not ended this long after its cancellation is given up.
const int PluginStopTimeoutMs = 5000;

bool IsDirectory(const std::string& Path) {
  struct stat Status;
  return stat(Path.c_str(), &Status) == 0 && S_ISDIR(Status.st_mode);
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
    Dravon::PrintError("Cannot read the plugins directory " + Directory);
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

// Waits for SIGINT or SIGTERM (blocked in every thread), then arms a watcher:
// a second signal ends the process at once.
void WaitForStopSignal(const sigset_t& Signals) {
  int Signal = 0;
  sigwait(&Signals, &Signal);
  std::thread([Signals] {
    int Second = 0;
    sigwait(&Signals, &Second);
    static const char Message[] = "Second signal: exiting at once\n";
    ssize_t Ignored = write(2, Message, sizeof(Message) - 1);
    (void)Ignored;
    _exit(1);
  }).detach();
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
  const std::string PluginsDir = PluginsDirectory(Arguments);
  if (Arguments.GetListPluginsFlag()) return ListPlugins(PluginsDir);
  if (Arguments.GetTcpPort() > 65535) Dravon::PrintError("Wrong TCP port number option!");
  if (Arguments.GetUdpPort() > 65535) Dravon::PrintError("Wrong UDP port number option!");

  // Every thread started from here on inherits the blocked signals; only
  // sigwait receives them.
  sigset_t Signals;
  sigemptyset(&Signals);
  sigaddset(&Signals, SIGINT);
  sigaddset(&Signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &Signals, nullptr);

  const bool Verbose = Arguments.GetVerboseFlag();
  cPluginHost Host(Verbose, std::cerr);
  for (unsigned int Index = 0; Index < Arguments.GetPluginsCallSize(); ++Index) {
    Dravon::cPluginCall* Call = Arguments[Index];
    std::string Error;
    std::string Path = cPluginHost::ResolvePath(Call->GetPluginPath(), PluginsDir);
    if (!Host.LoadPlugin(Call->GetPluginID(), Path, Call->GetPluginArguments(), &Error)) {
      std::string Stuck;
      if (!Host.StopAll(PluginStopTimeoutMs, &Stuck)) {
        std::cerr << "Error: plugin " << Stuck << " did not stop" << std::endl;
        _exit(1);
      }
      Dravon::PrintError(Error);
    }
  }

  Dravon::Server::tNetworkSettings Settings;
  Settings.TcpPort = static_cast<unsigned short>(Arguments.GetTcpPort());
  Settings.UdpPort = static_cast<unsigned short>(Arguments.GetUdpPort());
  Dravon::Server::cNetworkService Network(Host, Settings, Verbose, std::cerr);
  std::string NetworkError;
  if (!Network.Start(&NetworkError)) {
    std::string Stuck;
    if (!Host.StopAll(PluginStopTimeoutMs, &Stuck)) _exit(1);
    Dravon::PrintError(NetworkError);
  }
  if (Verbose) std::cerr << "Running; SIGINT or SIGTERM stops the server" << std::endl;
  Notify("READY=1");

  WaitForStopSignal(Signals);
  Notify("STOPPING=1");
  if (Verbose) std::cerr << "Stopping" << std::endl;
  Network.Stop();
  std::string Stuck;
  if (!Host.StopAll(PluginStopTimeoutMs, &Stuck)) {
    std::cerr << "Error: plugin " << Stuck << " did not stop within " << PluginStopTimeoutMs / 1000 << " seconds"
              << std::endl;
    _exit(1);
  }
  if (Verbose) std::cerr << "Stopped" << std::endl;
  return 0;
}
