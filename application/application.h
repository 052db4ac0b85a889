// Command-line front end of the server: the parsed command line with its
// table of plugin calls, and the console output (warnings, fatal errors, the
// help screen, the version text, the program directory).
//
// Ownership: cProgramArguments owns its cPluginsCallStorage, which owns its
// cPluginCall values; pointers handed out by the storage stay valid for the
// life of the storage (calls are never removed).
//
// Concurrency: none of these classes locks. cProgramArguments parses with
// getopt_long, whose scanning position is process-global: construct it once,
// from the main thread, before other threads start. After construction the
// object is read-only and may be read from any thread.
#ifndef DRAVON_APPLICATION_APPLICATION_H
#define DRAVON_APPLICATION_APPLICATION_H

#include <getopt.h>

#include <map>
#include <string>
#include <vector>

#include "loader/plugin-api-version.h"

namespace Dravon {

const unsigned int AplicationVersion = 0;

// Plugins::PluginAPIVersion: the plugin interface's own header gives it.

namespace Network {
const unsigned int NetworkProtocolVersion = 1;
}

// One plugin invocation from the command line: identifier, shared-object path
// and argument string. Empty when all three are empty; complete when the
// identifier and the path are set (the argument string is optional).
class cPluginCall {
 public:
  cPluginCall(std::string ID = "", std::string Path = "", std::string Arguments = "");
  cPluginCall(const cPluginCall& Other) = default;
  cPluginCall& operator=(const cPluginCall& Other) = default;

  void SetPluginID(std::string ID);
  void SetPluginPath(std::string Path);
  void SetPluginArguments(std::string Arguments);
  std::string GetPluginID() const;
  std::string GetPluginPath() const;
  std::string GetPluginArguments() const;

  void Clear();
  bool IsPluginIDEmpty() const;
  bool IsPluginPathEmpty() const;
  bool IsPluginArgumentsEmpty() const;
  bool IsEmpty() const;
  bool IsComplete() const;

 private:
  std::string PluginID;
  std::string PluginPath;
  std::string PluginArguments;
};

// The table of plugin calls, ordered by identifier (byte-wise); each
// identifier occurs at most once.
class cPluginsCallStorage {
 public:
  // Stores a copy under the call's identifier. False, and nothing changes,
  // when that identifier is stored already.
  bool Add(cPluginCall Call);
  // The call stored under ID; an empty call is inserted under ID when there is
  // none. Never null.
  cPluginCall* operator[](std::string ID);
  // The call at zero-based position Index in identifier order. Index must be
  // below Size(); it is not checked.
  cPluginCall* operator[](unsigned int Index);
  bool CheckIfKeyExists(std::string ID) const;
  unsigned int Size() const;

 private:
  std::map<std::string, cPluginCall> PluginsCallTable;
};


// Scanning tables for getopt_long.
extern const char* const ShortOptions;
extern const struct option LongOptions[17];

// The parsed command line. The whole line is parsed by the constructor; a
// wrong port number or an incomplete plugin call ends the process through
// PrintError (exit status 1). An unrecognised option or a missing argument
// stops the parsing after the scanner's own diagnostic; GetParseResult then
// reports false and the object holds the defaults plus what came before.
class cProgramArguments {
 public:
  cProgramArguments(int argc, char** argv);

  unsigned int GetTcpPort() const;
  unsigned int GetUdpPort() const;
  // The port of the web console and metrics (option w): 8686 by default, 0
  // for one the system chooses, -1 for "off".
  int GetWebPort() const;
  bool GetVerboseFlag() const;
  bool GetPrintVersionFlag() const;
  bool GetPrintHelpFlag() const;
  bool GetListPluginsFlag() const;
  // --check: check the settings and the plugin files, bind and run nothing.
  bool GetCheckFlag() const;
  // How often -v was given (-vv: 2, debug lines too).
  unsigned int GetVerboseCount() const;
  std::string GetPluginsDir() const;
  // The configuration file of option c; empty without it.
  std::string GetConfigFile() const;
  // The directory of option r (record into it), the file of option R
  // (replay it); empty without them.
  std::string GetRecordDirectory() const;
  std::string GetReplayFile() const;
  // --paused: the replay waits for REPLAY PLAY (clients connect first).
  bool GetReplayPausedFlag() const;
  unsigned int GetPluginsCallSize() const;
  cPluginCall* operator[](unsigned int Index);
  // Whether the whole command line was scanned (false after an unrecognised
  // option or a missing option argument).
  bool GetParseResult() const;
  // Whether the option with short letter Option was on the command line (so
  // that it wins over a configuration file even where it repeats a default).
  bool IsOptionGiven(char Option) const;
  // Identifiers of plugin calls that were dropped because a call with the
  // same identifier was stored already, in command-line order.
  const std::vector<std::string>& GetDroppedPluginIDs() const;
  // The identifiers of the plugin calls kept, in the order the command line
  // gave them (the storage itself is in identifier order).
  const std::vector<std::string>& GetGivenPluginIDs() const;

 protected:
  bool Parse(int argc, char** argv);
  void SetTcpPort(unsigned int Port);
  void SetUdpPort(unsigned int Port);
  void SetVerboseFlag(bool Flag);
  void SetPrintVersionFlag(bool Flag);
  void SetPrintHelpFlag(bool Flag);
  void SetPluginsDir(std::string Dir);
  void SetListPluginsFlag(bool Flag);
  void SetConfigFile(std::string File);
  bool AddPluginID(cPluginCall* PC, std::string ID);
  bool AddPluginPath(cPluginCall* PC, std::string Path);
  bool AddPluginArguments(cPluginCall* PC, std::string Arguments);
  // Ends the call under construction: an incomplete one ends the process
  // with PrintError, a complete one is stored and PC cleared.
  void FinishPluginCall(cPluginCall* PC);
  // Converts a decimal text as a 32-bit strtoul does: leading white space and
  // one sign are accepted, "-1" gives 4294967295, anything above 4294967295
  // gives 4294967295, an empty text gives 0. The value is stored even on
  // failure; true when the whole text was consumed.
  bool StringToUnsignedInt(const char* Text, unsigned int* Value);

 private:
  unsigned int TcpPort;
  unsigned int UdpPort;
  int WebPort;
  bool VerboseFlag;
  bool PrintVersionFlag;
  bool PrintHelpFlag;
  bool ListPluginsFlag;
  bool CheckFlag = false;
  bool ReplayPausedFlag = false;
  unsigned int VerboseCount = 0;
  std::string PluginsDir;
  std::string ConfigFile;
  std::string RecordDirectory, ReplayFile;
  cPluginsCallStorage PluginsCall;
  bool ParseResult;
  std::string GivenOptions;
  std::vector<std::string> DroppedPluginIDs;
  std::vector<std::string> GivenPluginIDs;
};

// "Warning: " + Message + newline on the error stream.
void PrintWarning(std::string Message);
// "Error: " + Message + newline on the error stream, then exit status 1.
[[noreturn]] void PrintError(std::string Message);
// "a.bb.cc": a in decimal, b and c at least two digits wide, zero-filled; a -1
// in second place stops after a, a -1 in third place stops after b.
std::string GetFormatedProgramVersion(int a, int b, int c);
// The version text of this build ("0.05.01": AplicationVersion, the
// plugin interface version and the line protocol's version), as the version
// screen shows it.
std::string GetVersionText();
// Base name of argv[0], "-" and the version text, without a newline. argv is
// not modified.
void PrintVersion(char** argv);
// The help screen on standard output. argv is not modified.
void PrintHelp(char** argv);
// Directory of the running executable, ending in "/", however long its path.
// When /proc/self/exe cannot be read, "./" (the current directory), so that
// the default plugins directory still names a usable relative path.
std::string GetProgramDirectoryPath();

}  // namespace Dravon

// One line of the help screen, newline included: four spaces, the option
// names padded to 25 characters, the value name right-aligned in 25, " : ",
// the help text. Longer texts push the rest of the line right; nothing is cut.
std::string GetFormatedOptionHelp(std::string ShortArgument, std::string LongArgument, std::string Value,
                                  std::string HelpText);

#endif
