/*
 * Turns a TOML file into a checked tConfiguration, stopping at the first fault it meets.
 * ReadConfiguration loads the text whole, parses it, resets the result and passes the root table
 * to a cReader, which hands each section to a Read method of its own. A bad value is thrown as a
 * cFault with its position in the text, and ReadConfiguration turns it, like a syntax error, into
 * *Error. A key absent from the file leaves its optional field unset, so a caller can tell "not
 * given" from a value that equals the default.
 */
#include "server/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

// Header-only: the parser is compiled into this file alone, so no other file
// pays for it and no shared library is needed (the 32-bit build too).
#define TOML_HEADER_ONLY 1
// Both macros must stand before the include, since toml++ reads them while it is being included.
// The formatters write TOML out, and this code only reads it.
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include "application/secret-file.h"
#include "recording/compression.h"
#include "server/observe/recorder.h"
#include "server/observe/replayer.h"

namespace Dravon {
namespace Server {

namespace {

// Thrown by cReader::Fail and caught in ReadConfiguration. Text is the finished message, position
// included, so the handler copies it as it is.
struct cFault {
  std::string Text;
};

class cReader {
 public:
  // Keeps the directory part with its slash: "conf/a.toml" gives "conf/", and "a.toml" gives
  // nothing, which leaves relative paths to the working directory. The body must use Path, because
  // aPath has been moved from.
  cReader(std::string aPath) : Path(std::move(aPath)) {
    std::string::size_type Slash = Path.rfind('/');
    Directory = Slash == std::string::npos ? "" : Path.substr(0, Slash + 1);
  }

  std::string Where(const toml::source_region& Region) const {
    return Path + ":" + std::to_string(Region.begin.line) + ":" + std::to_string(Region.begin.column);
  }
  // Never returns, which is why the typed getters below can end with a call to it and need no
  // value to return after a mismatch.
  [[noreturn]] void Fail(const toml::source_region& Region, const std::string& What) const {
    throw cFault{Where(Region) + ": " + What};
  }

  // A path from the file: relative ones are taken from the file's directory.
  std::string FromFile(const std::string& Value) const {
    // An empty value stays empty instead of becoming the directory itself; the checks for an empty
    // path in ReadRecord and ReadReplay depend on that.
    if (Value.empty() || Value[0] == '/') return Value;
    return Directory + Value;
  }

  // The result refers into the parsed tree, so it is valid only while the root table in
  // ReadConfiguration lives.
  const toml::table& Table(const toml::node& Node, const std::string& Name) const {
    if (const toml::table* Result = Node.as_table()) return *Result;
    Fail(Node.source(), Name + " must be a table");
  }
  std::string String(const toml::node& Node, const std::string& Name) const {
    if (const auto* Value = Node.as_string()) return Value->get();
    Fail(Node.source(), Name + " must be a string");
  }
  bool Boolean(const toml::node& Node, const std::string& Name) const {
    if (const auto* Value = Node.as_boolean()) return Value->get();
    Fail(Node.source(), Name + " must be true or false");
  }
  // A list of strings; NotAList says what it must be, Each names an element.
  std::vector<std::string> Strings(const toml::node& Node, const std::string& NotAList, const std::string& Each) const {
    const toml::array* List = Node.as_array();
    if (List == nullptr) Fail(Node.source(), NotAList);
    std::vector<std::string> Values;
    for (const toml::node& Element : *List) Values.push_back(String(Element, Each));
    return Values;
  }
  unsigned int Port(const toml::node& Node, const std::string& Name) const {
    const auto* Value = Node.as_integer();
    // The range is tested on the 64-bit value before the cast, so 65536 is refused instead of
    // being cut down to a smaller number.
    if (Value == nullptr || Value->get() < 0 || Value->get() > 65535)
      Fail(Node.source(), Name + " must be a port number from 0 to 65535");
    return static_cast<unsigned int>(Value->get());
  }

  void ReadServer(const toml::table& Server, tConfiguration* Out) const {
    // A toml++ table is walked in the order of its sorted keys, not in file order, so no branch
    // may count on another key having been read already.
    for (auto&& [Key, Node] : Server) {
      const std::string Name(Key.str());
      if (Name == "tcp_port") {
        Out->TcpPort = Port(Node, Name);
      } else if (Name == "udp_port") {
        Out->UdpPort = Port(Node, Name);
      } else if (Name == "web_port") {
        // The type of the value picks the meaning: a string can only be "off", anything else goes
        // through Port. As Port refuses negative numbers, -1 in WebPort can come from "off" alone.
        if (const auto* Text = Node.as_string()) {
          if (Text->get() != "off") Fail(Node.source(), "web_port must be a port number from 0 to 65535 or \"off\"");
          Out->WebPort = -1;
        } else {
          Out->WebPort = static_cast<int>(Port(Node, Name));
        }
      } else if (Name == "listen") {
        const toml::array* List = Node.as_array();
        // An empty list is an error here, unlike web_origins and web_hosts, where an empty list is
        // stored and differs from a key that is absent.
        if (List == nullptr || List->empty()) Fail(Node.source(), "listen must be a list of addresses");
        std::vector<std::string> Addresses;
        for (const toml::node& Element : *List) {
          Addresses.push_back(String(Element, "each listen address"));
          if (!IsAddress(Addresses.back()))
            Fail(Element.source(), "listen address \"" + Addresses.back() + "\" is not an IP address");
        }
        Out->Listen = Addresses;
      } else if (Name == "web_origins") {
        Out->WebOrigins = Strings(Node, "web_origins must be a list of origins (\"http://host:port\")", "each web origin");
      } else if (Name == "web_hosts") {
        Out->WebHosts = Strings(Node, "web_hosts must be a list of host names", "each web host");
      } else if (Name == "isolate_plugins") {
        Out->IsolatePlugins = Boolean(Node, Name);
      } else if (Name == "live_buffer") {
        // The bounds are 64 KiB and 1 GiB, both included.
        Out->LiveBuffer = Count(Node, "live_buffer (bytes)", 65536, 1024ll * 1024 * 1024);
      } else if (Name == "plugins_dir") {
        Out->PluginsDir = FromFile(String(Node, Name));
      } else if (Name == "verbose") {
        Out->Verbose = Boolean(Node, Name);
      } else if (Name == "clients") {
        std::string Value = String(Node, Name);
        if (Value != "all" && Value != "none") Fail(Node.source(), "clients must be \"all\" or \"none\"");
        Out->ClientsHearAll = Value == "all";
      } else if (Name == "token_file") {
        // Only the path is stored and the token is not read here. The position goes with it, so
        // that a later message about the file can still point at this key.
        Out->TokenFile = FromFile(String(Node, Name));
        Out->TokenFileWhere = Where(Node.source());
      } else if (Name == "box_limit") {
        const auto* Value = Node.as_integer();
        if (Value == nullptr || Value->get() < 1 || Value->get() > 100000000)
          Fail(Node.source(), "box_limit must be a number of messages from 1 to 100000000");
        Out->BoxLimit = static_cast<unsigned int>(Value->get());
      } else {
        Fail(Key.source(), "unknown key " + Name + " in [server]");
      }
    }
  }

  // Both bounds are included. Every caller passes a Least of 0 or more, so the cast to unsigned
  // cannot wrap; the callers that narrow the result further pass a Most that fits their type, such
  // as 600000 for an int.
  uint64_t Count(const toml::node& Node, const std::string& Name, int64_t Least, int64_t Most) const {
    const auto* Value = Node.as_integer();
    if (Value == nullptr || Value->get() < Least || Value->get() > Most)
      Fail(Node.source(), Name + " must be a number from " + std::to_string(Least) + " to " + std::to_string(Most));
    return static_cast<uint64_t>(Value->get());
  }

  void ReadRecord(const toml::table& Record, tConfiguration* Out) const {
    tRecordSetting Setting;
    Setting.Where = Where(Record.source());
    // This changes the default before any key is read. In a build without zstd an absent key
    // therefore means "none", while an explicit compression = "zstd" still fails in the loop
    // below.
    if (!Recording::IsAvailable(Setting.Compression)) Setting.Compression = "none";  // a build without zstd
    bool HasPath = false;
    for (auto&& [Key, Node] : Record) {
      const std::string Name(Key.str());
      if (Name == "path") {
        Setting.Path = FromFile(String(Node, Name));
        if (Setting.Path.empty()) Fail(Node.source(), "path must name a directory");
        HasPath = true;
      } else if (Name == "compression") {
        Setting.Compression = String(Node, Name);
        if (Setting.Compression != "zstd" && Setting.Compression != "lz4" && Setting.Compression != "none")
          Fail(Node.source(), "compression must be \"zstd\", \"lz4\" or \"none\"");
        // The spelling was checked just above, so a failure here means a known method that this
        // build lacks, and the two cases get different messages.
        if (!Recording::IsAvailable(Setting.Compression == "none" ? "" : Setting.Compression))
          Fail(Node.source(), "compression " + Setting.Compression + " is not in this build");
      } else if (Name == "chunk_bytes") {
        Setting.ChunkBytes = static_cast<size_t>(Count(Node, Name, 4096, 256 * 1024 * 1024));
      } else if (Name == "flush_ms") {
        Setting.FlushMs = static_cast<int>(Count(Node, Name, 10, 600000));
      } else if (Name == "split_bytes") {
        Setting.SplitBytes = Count(Node, Name, 0, INT64_MAX);
      } else if (Name == "split_seconds") {
        // The upper bound is 9223372036 seconds; multiplied by 1000000000 it still fits a signed
        // 64-bit integer.
        Setting.SplitSeconds = Count(Node, Name, 0, INT64_MAX / 1000000000);
      } else if (Name == "max_bytes") {
        Setting.MaxBytes = Count(Node, Name, 0, INT64_MAX);
      } else if (Name == "senders") {
        Setting.Senders = Strings(Node, "senders must be a list of identifiers", "each sender");
      } else if (Name == "queue") {
        Setting.Queue = static_cast<size_t>(Count(Node, Name, 1, 100000000));
      } else if (Name == "log_level") {
        // String first makes sure of the type; RecordLogLevel then maps the word to the number and
        // returns false for one it does not know.
        if (!RecordLogLevel(String(Node, Name), &Setting.LogLevel))
          Fail(Node.source(), "log_level must be \"debug\", \"info\", \"warning\", \"error\" or \"none\"");
      } else {
        Fail(Key.source(), "unknown key " + Name + " in [record]");
      }
    }
    // Can only be tested after the loop, once all the keys have been seen. The position is that of
    // the table, as there is no key to point at.
    if (!HasPath) Fail(Record.source(), "[record] has no path");
    // Set only when the whole section has passed, so a filled Record means that [record] was
    // present and has a path.
    Out->Record = Setting;
  }

  void ReadReplay(const toml::table& Replay, tConfiguration* Out) const {
    tReplaySetting Setting;
    Setting.Where = Where(Replay.source());
    for (auto&& [Key, Node] : Replay) {
      const std::string Name(Key.str());
      if (Name == "file") {
        Setting.File = FromFile(String(Node, Name));
        if (Setting.File.empty()) Fail(Node.source(), "file must name a recording");
      } else if (Name == "rate") {
        const auto Value = Node.value<double>();  // an integer too
        // Written as a negated "inside the range" because TOML allows nan: both comparisons are
        // false for it, so it is refused, where a test for "below or above" would let it through.
        if (!Value || !(*Value >= MinReplayRate && *Value <= MaxReplayRate))
          Fail(Node.source(), "rate must be a number from " + RateText(MinReplayRate) + " to " + RateText(MaxReplayRate));
        Setting.Rate = *Value;
      } else if (Name == "loop") {
        Setting.Loop = Boolean(Node, Name);
      } else if (Name == "paused") {
        Setting.Paused = Boolean(Node, Name);
      } else if (Name == "senders") {
        Setting.Senders = Strings(Node, "senders must be a list of identifiers", "each sender");
      } else {
        Fail(Key.source(), "unknown key " + Name + " in [replay]");
      }
    }
    // No check for a missing file key, unlike path in [record]: File may stay empty here, since
    // the recording can be named by -R instead.
    Out->Replay = Setting;
  }

  // An IPv4 or IPv6 literal (an IPv6 one may name its interface: fe80::1%eth0).
  static bool IsAddress(const std::string& Text) {
    // Sixteen bytes hold an IPv6 address, the larger of the two; the bytes themselves are not
    // used, only whether the text parses.
    unsigned char Binary[16];
    if (inet_pton(AF_INET, Text.c_str(), Binary) == 1) return true;
    // inet_pton takes no interface name, so "fe80::1%eth0" is tested as "fe80::1"; the name after
    // the '%' is not checked. Without a '%' find gives npos and the whole text is tested.
    return inet_pton(AF_INET6, Text.substr(0, Text.find('%')).c_str(), Binary) == 1;
  }

  // The elements of an array of tables ([[plugin]], [[route]]).
  template <typename tEach>
  void ForEachTable(const toml::node& Node, const std::string& Name, tEach Each) const {
    // A single [plugin] table is not an array and is refused with a hint at the right spelling.
    // Arrays keep file order, which is what keeps the plugins in their load order; an empty array
    // calls Each not once.
    const toml::array* List = Node.as_array();
    if (List == nullptr) Fail(Node.source(), Name + " must be written as [[" + Name + "]] tables");
    for (const toml::node& Element : *List) Each(Table(Element, Name));
  }

  void ReadPlugin(const toml::table& Plugin, tConfiguration* Out) const {
    tPluginSetting Setting;
    Setting.Where = Where(Plugin.source());
    bool HasID = false, HasFile = false;
    for (auto&& [Key, Node] : Plugin) {
      const std::string Name(Key.str());
      if (Name == "id") {
        Setting.ID = String(Node, Name);
        HasID = true;
      } else if (Name == "file") {
        Setting.File = String(Node, Name);
        if (Setting.File.empty()) Fail(Node.source(), "file must not be empty");
        // A bare name such as "serial.so" is kept as written; only one with a '/' is a path and is
        // taken from the file's directory, so "lib/serial.so" in "conf/a.toml" becomes
        // "conf/lib/serial.so".
        if (Setting.File.find('/') != std::string::npos) Setting.File = FromFile(Setting.File);
        HasFile = true;
      } else if (Name == "args") {
        Setting.Arguments = String(Node, Name);
      } else if (Name == "relays") {
        Setting.Relays = Boolean(Node, Name);
      } else if (Name == "isolate") {
        Setting.Isolate = Boolean(Node, Name);
      } else if (Name == "memory_limit") {
        Setting.MemoryLimit = Count(Node, Name, 0, INT64_MAX);
        Setting.MemoryLimitWhere = Where(Node.source());
      } else if (Name == "restart") {
        Setting.Restart = String(Node, Name);
        if (Setting.Restart != "no" && Setting.Restart != "on-failure" && Setting.Restart != "always")
          Fail(Node.source(), "restart must be \"no\", \"on-failure\" or \"always\"");
      } else {
        Fail(Key.source(), "unknown key " + Name + " in [[plugin]]");
      }
    }
    // The id is tested before the file so that the next message can name the plugin. The flags
    // record that a key was present, not what it held.
    if (!HasID) Fail(Plugin.source(), "plugin has no id");
    if (!HasFile) Fail(Plugin.source(), "plugin " + Setting.ID + " has no file");
    Out->Plugins.push_back(Setting);
  }

  // Checks only that both ends are given. Whether they match the id of some plugin is not looked
  // at here.
  void ReadRoute(const toml::table& Route, tConfiguration* Out) const {
    tRouteSetting Setting;
    Setting.Where = Where(Route.source());
    bool HasFrom = false, HasTo = false;
    for (auto&& [Key, Node] : Route) {
      const std::string Name(Key.str());
      if (Name == "from") {
        Setting.From = String(Node, Name);
        HasFrom = true;
      } else if (Name == "to") {
        Setting.To = String(Node, Name);
        HasTo = true;
      } else {
        Fail(Key.source(), "unknown key " + Name + " in [[route]]");
      }
    }
    if (!HasFrom) Fail(Route.source(), "route has no from");
    if (!HasTo) Fail(Route.source(), "route has no to");
    Out->Routes.push_back(Setting);
  }

  // A key written above the first section header lands in the root table, so a tcp_port outside
  // [server] ends as an unknown key instead of being passed over.
  void Read(const toml::table& Root, tConfiguration* Out) const {
    for (auto&& [Key, Node] : Root) {
      const std::string Name(Key.str());
      if (Name == "server")
        ReadServer(Table(Node, Name), Out);
      else if (Name == "plugin")
        ForEachTable(Node, Name, [&](const toml::table& Plugin) { ReadPlugin(Plugin, Out); });
      else if (Name == "route")
        ForEachTable(Node, Name, [&](const toml::table& Route) { ReadRoute(Route, Out); });
      else if (Name == "record")
        ReadRecord(Table(Node, Name), Out);
      else if (Name == "replay")
        ReadReplay(Table(Node, Name), Out);
      else
        Fail(Key.source(), "unknown key " + Name);
    }
  }

  const std::string Path;

 private:
  // Either empty or ending in '/', which is why FromFile can simply put the value behind it.
  std::string Directory;
};

}  // namespace

namespace {

// The file's text; false, with *Error, when it is not a regular file of at
// most MostConfigurationBytes or cannot be read whole.
bool ReadWhole(const std::string& Path, std::string* Text, std::string* Error) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; its type is then refused
  // below. O_CLOEXEC keeps the descriptor out of programs started by another thread meanwhile.
  const int File = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (File < 0) {
    *Error = Path + ": cannot be read: " + std::strerror(errno);
    return false;
  }
  struct stat Status;
  // Asks about the open descriptor and not the path, so the file checked is the file read even if
  // the name is replaced in between. The branches set *Error instead of returning, so that close
  // is always reached.
  if (fstat(File, &Status) != 0) {
    *Error = Path + ": cannot be read: " + std::strerror(errno);
  } else if (S_ISDIR(Status.st_mode)) {
    *Error = Path + ": is a directory, not a configuration file";
  } else if (!S_ISREG(Status.st_mode)) {
    *Error = Path + ": is not a regular file";
  } else {
    // Read one byte past the limit, so a file that grows meanwhile is caught.
    Text->resize(MostConfigurationBytes + 1);
    size_t Have = 0;
    ssize_t Got = 0;
    // Ends at end of file (read gives 0), on an error, or when the buffer is full. A file of
    // exactly 1048576 bytes leaves one byte free and then reads 0; a larger one fills all 1048577
    // and is refused below.
    while (Have < Text->size() && (Got = read(File, &(*Text)[Have], Text->size() - Have)) != 0) {
      if (Got < 0 && errno == EINTR) continue;
      if (Got < 0) break;
      Have += static_cast<size_t>(Got);
    }
    if (Got < 0)
      *Error = Path + ": cannot be read: " + std::strerror(errno);
    else if (Have > MostConfigurationBytes)
      *Error = Path + ": is larger than " + std::to_string(MostConfigurationBytes) + " bytes";
    Text->resize(Have);
  }
  close(File);
  // Success is judged by *Error alone, so the caller must pass it in empty.
  return Error->empty();
}

}  // namespace

bool ReadConfiguration(const std::string& Path, tConfiguration* Configuration, std::string* Error) {
  std::string Text;
  // Needed for ReadWhole, which would take text left from an earlier call for a failure.
  Error->clear();
  if (!ReadWhole(Path, &Text, Error)) return false;
  // Made outside the try block because the handler for syntax errors needs it to format the
  // position.
  cReader Reader(Path);
  try {
    toml::table Root = toml::parse(Text, Path);
    *Configuration = tConfiguration{};
    // The reset just before matters because ReadPlugin and ReadRoute append: without it, a second
    // call with the same object would keep the old plugins and routes.
    Reader.Read(Root, Configuration);
    return true;
  } catch (const toml::parse_error& Failure) {
    *Error = Reader.Where(Failure.source()) + ": " + std::string(Failure.description());
  } catch (const cFault& Fault) {
    *Error = Fault.Text;
  }
  return false;
}

bool ReadTokenFile(const std::string& Path, std::string* Token, std::string* Error) {
  return ReadSecretFile(Path, "token file", Token, Error);
}

}  // namespace Server
}  // namespace Dravon
