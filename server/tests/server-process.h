// The real dravon-server as a child process with a line client, and a
// scratch directory for configuration files: what the program-level tests
// share.
#ifndef DRAVON_SERVER_TESTS_SERVER_PROCESS_H
#define DRAVON_SERVER_TESTS_SERVER_PROCESS_H

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "server/tests/child-process.h"
#include "server/tests/line-client.h"

namespace TestSupport {

// A directory under /tmp, removed with everything in it at destruction.
class cScratchDirectory {
 public:
  cScratchDirectory() {
    char Template[] = "/tmp/dravon-test-XXXXXX";
    if (mkdtemp(Template) != nullptr) Path = Template;
  }
  ~cScratchDirectory() {
    if (!Path.empty()) std::system(("rm -rf '" + Path + "'").c_str());
  }
  cScratchDirectory(const cScratchDirectory&) = delete;
  cScratchDirectory& operator=(const cScratchDirectory&) = delete;

  // Writes a file and returns its path.
  std::string Write(const std::string& Name, const std::string& Text, mode_t Mode = 0644) const {
    std::string File = Path + "/" + Name;
    std::ofstream(File) << Text;
    chmod(File.c_str(), Mode);
    return File;
  }

  std::string Path;
};

// Whether this run isolates the plugins that tests start (DRAVON_TEST_ISOLATE=1):
// the shipped plugins' tests run once in the server's process and once with
// each plugin in a process of its own.
inline bool IsolatedRun() {
  const char* Isolate = std::getenv("DRAVON_TEST_ISOLATE");
  return Isolate != nullptr && std::string(Isolate) == "1";
}

// A configuration file that isolates every plugin, written once per test
// program and removed at its end.
inline const std::string& IsolatingConfiguration() {
  static const struct cFile {
    cFile() {
      char Template[] = "/tmp/dravon-isolate-XXXXXX.toml";
      const int Fd = mkstemps(Template, 5);
      if (Fd >= 0) {
        const std::string Text = "[server]\nisolate_plugins = true\n";
        if (write(Fd, Text.data(), Text.size()) == static_cast<ssize_t>(Text.size())) Path = Template;
        close(Fd);
      }
    }
    ~cFile() {
      if (!Path.empty()) unlink(Path.c_str());
    }
    std::string Path;
  } File;
  return File.Path;
}

// The server started with -v, -w 0 and Arguments (and, in a run that
// isolates plugins, a file that isolates them unless Arguments name one);
// Port is the TCP port it reports (0 when it did not come up).
class cServer {
 public:
  explicit cServer(const std::string& Program, std::vector<std::string> Arguments)
      : Child(Program, With(std::move(Arguments))) {
    if (!Child.WaitForErr("Running")) return;
    Port = Reported("TCP");
  }
  // The same, started through Wrapper (a program and its arguments, such as
  // prlimit with a limit), which runs Program with the arguments.
  cServer(const std::vector<std::string>& Wrapper, const std::string& Program, std::vector<std::string> Arguments)
      : Child(Wrapper.front(), Wrapped(Wrapper, Program, std::move(Arguments))) {
    if (!Child.WaitForErr("Running")) return;
    Port = Reported("TCP");
  }
  // The port of kind "TCP" or "UDP" from the log.
  unsigned short Reported(const std::string& Kind) const {
    std::smatch Match;
    const std::string& Err = Child.Result().Err;
    if (!std::regex_search(Err, Match, std::regex("Listening on " + Kind + " [^\\n]*port ([0-9]+)"))) return 0;
    return static_cast<unsigned short>(std::stoi(Match[1]));
  }
  cChild Child;
  unsigned short Port = 0;

 private:
  // -v, and a web port of the system's choosing unless the test names one:
  // tests run side by side.
  static std::vector<std::string> Wrapped(const std::vector<std::string>& Wrapper, const std::string& Program,
                                          std::vector<std::string> Arguments) {
    std::vector<std::string> Line(Wrapper.begin() + 1, Wrapper.end());
    Line.push_back(Program);
    for (auto& Argument : With(std::move(Arguments))) Line.push_back(std::move(Argument));
    return Line;
  }
  static std::vector<std::string> With(std::vector<std::string> Arguments) {
    if (std::find(Arguments.begin(), Arguments.end(), "-w") == Arguments.end())
      Arguments.insert(Arguments.begin(), {"-w", "0"});
    // A run that isolates plugins gives a server without a file of its own
    // one that says so.
    if (IsolatedRun() && std::find(Arguments.begin(), Arguments.end(), "-c") == Arguments.end())
      Arguments.insert(Arguments.begin(), {"-c", IsolatingConfiguration()});
    Arguments.insert(Arguments.begin(), "-v");
    return Arguments;
  }
};

// Reads until every line of Expected has come; the lines read, in order.
inline std::vector<std::string> ReadAll(cLineClient& Client, std::multiset<std::string> Expected,
                                        int TimeoutMs = 3000) {
  std::vector<std::string> Seen;
  std::string Line;
  while (!Expected.empty() && Client.ReadLine(&Line, TimeoutMs)) {
    Seen.push_back(Line);
    auto Found = Expected.find(Line);
    if (Found != Expected.end()) Expected.erase(Found);
  }
  return Seen;
}

// Writes Lines and reads until every line of Expected has come (replies and
// deliveries may arrive in either order); all the lines read, as a multiset,
// so that a line beyond Expected shows in the comparison.
inline std::multiset<std::string> Exchange(cLineClient& Client, const std::string& Lines,
                                           const std::multiset<std::string>& Expected, int TimeoutMs = 3000) {
  Client.Write(Lines);
  std::vector<std::string> Seen = ReadAll(Client, Expected, TimeoutMs);
  return std::multiset<std::string>(Seen.begin(), Seen.end());
}

}  // namespace TestSupport

#endif
