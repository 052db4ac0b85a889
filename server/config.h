// The configuration file of dravon-server (TOML, read with toml++). Every key
// is optional except each plugin's id and file:
//
//   [server]
//   tcp_port = 8684          # as -t; 0 lets the system choose
//   udp_port = 8684          # as -u
//   web_port = 8686          # as -w: the web console and metrics; 0 lets the system choose; "off"
//   listen = ["::"]          # addresses to listen on ("::" all, IPv4 included)
//   plugins_dir = "..."      # as -d
//   verbose = false          # as -v
//   clients = "all"          # "all": new clients hear every plugin; "none": only what they SUBSCRIBE
//   token_file = "..."       # clients must AUTH with the token in this file (mode 0600 or stricter)
//   box_limit = 10000        # messages waiting in a plugin's box at most; the oldest go first
//   web_origins = ["http://dashboard:3000"]   # pages elsewhere whose WebSocket upgrades are taken
//   web_hosts = ["robot1.lab.example"]        # names the web port answers for beyond addresses and its own
//   isolate_plugins = false  # true: every plugin runs in a process of its own unless it says isolate = false
//   live_buffer = 4194304    # bytes waiting for one live-view client at most; beyond them the oldest are dropped
//
//   [[plugin]]               # one per plugin, loaded in file order
//   id = "board"
//   file = "serial.so"
//   args = "device=/dev/ttyUSB0"
//   restart = "no"           # "no", "on-failure" or "always": start it again when Main throws (or ends)
//   relays = true            # false: it never sends on what it hears, so routes may lead both ways through it
//                            # (unset: as the plugin says; the MQTT bridge says it does not relay)
//   isolate = false          # true: in a process of its own, so that a crash ends that process alone
//   memory_limit = 0         # an isolated plugin's address space at most, in bytes (0: no limit)
//
//   [[route]]                # messages sent by "from" are delivered to "to"
//   from = "joystick"
//   to = "board"
//
//   [record]                 # the black box: every message into MCAP files
//   path = "/var/lib/dravon/recordings"   # a directory; files named by their UTC start
//   compression = "zstd"     # "zstd", "lz4" or "none"
//   chunk_bytes = 1048576    # a chunk is written once its records pass this
//   flush_ms = 1000          # ... or once it is this old: what a kill can lose
//   split_bytes = 0          # a new file past this many bytes (0: never)
//   split_seconds = 0        # ... or past this many seconds
//   max_bytes = 0            # the directory's recordings at most: the oldest go (0: no limit)
//   senders = ["board"]      # whose messages (default: everyone's)
//   queue = 100000           # messages waiting for the disk at most; beyond it they are dropped and counted
//
//   [replay]                 # a recording's plugins speak again
//   file = "dravon-20261225T105628.123Z.mcap"
//   rate = 1.0               # 2.0: twice as fast
//   loop = false             # start again at the end
//   paused = false           # wait for REPLAY PLAY
//   senders = ["board"]      # which recorded plugins (default: all of them)
//
// Relative paths (plugins_dir, a plugin file with a "/", token_file, the
// record path, the replay file) are
// taken relative to the directory of the configuration file. Unknown keys and
// values of the wrong type are errors.
//
// No state and no locking: ReadConfiguration may run on any thread.
#ifndef DRAVON_SERVER_CONFIG_H
#define DRAVON_SERVER_CONFIG_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Dravon {
namespace Server {

struct tPluginSetting {
  std::string ID;
  std::string File;
  std::string Arguments;
  std::string Restart = "no";  // "no", "on-failure" or "always"
  std::optional<bool> Relays;  // false: it never sends on what it hears; unset: as the plugin says
  std::optional<bool> Isolate;  // unset: as isolate_plugins says
  uint64_t MemoryLimit = 0;
  std::string MemoryLimitWhere;  // "file:line:column" of memory_limit
  std::string Where;           // "file:line:column" of its [[plugin]], for messages
};

struct tRouteSetting {
  std::string From;
  std::string To;
  std::string Where;
};

struct tRecordSetting {
  std::string Path;  // the directory
  std::string Compression = "zstd";  // "none" where the build has no zstd
  size_t ChunkBytes = 1024 * 1024;
  int FlushMs = 1000;
  uint64_t SplitBytes = 0, SplitSeconds = 0, MaxBytes = 0;
  std::vector<std::string> Senders;
  size_t Queue = 100000;
  int LogLevel = 2;  // log_level: the log lines recorded (foxglove.Log's level and above; 0 none)
  std::string Where;  // "file:line:column" of [record]
};

struct tReplaySetting {
  std::string File;  // empty: none given (-R names it)
  double Rate = 1.0;
  bool Loop = false, Paused = false;
  std::vector<std::string> Senders;  // empty: all
  std::string Where;                 // "file:line:column" of [replay]
};

struct tConfiguration {
  std::optional<unsigned int> TcpPort;
  std::optional<unsigned int> UdpPort;
  std::optional<int> WebPort;  // -1: off
  std::optional<std::vector<std::string>> Listen;
  std::optional<std::string> PluginsDir;
  std::optional<bool> Verbose;
  std::optional<bool> ClientsHearAll;  // clients = "all" (true) or "none"
  std::optional<std::string> TokenFile;
  std::string TokenFileWhere;  // "file:line:column" of token_file
  std::optional<unsigned int> BoxLimit;
  std::optional<std::vector<std::string>> WebOrigins;
  std::optional<std::vector<std::string>> WebHosts;
  std::optional<bool> IsolatePlugins;
  std::optional<uint64_t> LiveBuffer;
  std::vector<tPluginSetting> Plugins;
  std::vector<tRouteSetting> Routes;
  std::optional<tRecordSetting> Record;
  std::optional<tReplaySetting> Replay;
};

// The largest configuration file read: a robot's is a few kilobytes.
constexpr size_t MostConfigurationBytes = 1024 * 1024;

// Reads and checks the file, which must be a regular file of at most
// MostConfigurationBytes. False, with *Error as "file:line:column: what is
// wrong" (or "file: reason" when it cannot be read), on the first fault;
// *Configuration is then unspecified.
bool ReadConfiguration(const std::string& Path, tConfiguration* Configuration, std::string* Error);

// Reads a token file: it must be a regular file that neither group nor others
// may read or write (mode 0600 or stricter) and hold one non-empty line.
// False, with *Error saying why (without the token), otherwise.
bool ReadTokenFile(const std::string& Path, std::string* Token, std::string* Error);

}  // namespace Server
}  // namespace Dravon

#endif
