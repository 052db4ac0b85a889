// dravon: a client of a Dravon server's line protocol, for operators and
// scripts.
//
//   dravon [-H host] [-t port] [--token-file <file>] [<command>]
//
// Commands: plugins (a table), routes, send <text>, to <id> <text>,
// listen [<id>...] [--count <n>], help; with no command an interactive
// shell that takes the same commands (line editing, history and completion
// of commands and plugin identifiers where the build has libedit). A text is
// the rest of the words, joined by single spaces. Each command waits for its
// reply before the next one.
//
// The token comes from --token-file or $DRAVON_TOKEN_FILE (a file of mode
// 0600), never from the command line, where ps would show it.
//
// Exit status: 0 when the server answered OK, 1 when it answered ERROR (its
// text on the error stream) or the command was wrong, 2 when the server
// cannot be reached or the token was refused.
//
// The client speaks the protocol alone: it links the protocol's codec
// (lineprotocol/), never the server.
#include <getopt.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "application/printable.h"
#include "application/secret-file.h"
#include "lineprotocol/lineprotocol.h"

#if defined(DRAVON_HAVE_EDITLINE)
#include <editline/readline.h>
#endif

namespace {

using Dravon::Printable;

const int ExitOK = 0, ExitError = 1, ExitUnreachable = 2;

// A line from the server longer than this ends the connection: no reply or
// delivery comes near it, and a server that sends without end must not make
// the client grow without end.
const size_t MostLineBytes = 16 * 1024 * 1024;

volatile sig_atomic_t Interrupted = 0;

// Inside the shell, its own words for help ("help", not "dravon help").
bool InShell = false;
const char* HelpHint() { return InShell ? "'help' lists them" : "'dravon help' lists them"; }

// The protocol's escaping of a text, both ways: the server's own codec.
std::string Escaped(const std::string& Text) {
  std::string Out;
  Dravon::LineProtocol::AppendEscaped(&Out, Text);
  return Out;
}
using Dravon::LineProtocol::Unescape;

// One connection, line by line.
class cConnection {
 public:
  ~cConnection() {
    if (Fd >= 0) close(Fd);
  }
  // False, with *Error, when no address of Host answers on Port.
  bool Open(const std::string& Host, const std::string& Port, std::string* Error) {
    addrinfo Hints{};
    Hints.ai_socktype = SOCK_STREAM;
    addrinfo* Found = nullptr;
    if (int Result = getaddrinfo(Host.c_str(), Port.c_str(), &Hints, &Found)) {
      *Error = "cannot find " + Host + ": " + gai_strerror(Result);
      return false;
    }
    std::string Why = "no address";
    for (addrinfo* Address = Found; Address != nullptr && Fd < 0; Address = Address->ai_next) {
      Fd = socket(Address->ai_family, Address->ai_socktype | SOCK_CLOEXEC, Address->ai_protocol);
      if (Fd >= 0 && connect(Fd, Address->ai_addr, Address->ai_addrlen) != 0) {
        Why = std::strerror(errno);
        close(Fd);
        Fd = -1;
      }
    }
    freeaddrinfo(Found);
    if (Fd < 0) *Error = "cannot connect to " + Host + ":" + Port + ": " + Why;
    return Fd >= 0;
  }
  bool Write(const std::string& Line) {
    const std::string Text = Line + "\n";
    size_t Done = 0;
    while (Done < Text.size()) {
      ssize_t Sent = send(Fd, Text.data() + Done, Text.size() - Done, MSG_NOSIGNAL);
      if (Sent < 0 && errno == EINTR) continue;
      if (Sent <= 0) return false;
      Done += static_cast<size_t>(Sent);
    }
    return true;
  }
  // The next line, without its end; false at the end of the connection, on
  // an interruption (Ctrl-C) or past MostLineBytes (IsTooLong then).
  bool ReadLine(std::string* Line) {
    for (;;) {
      // Only what came since the last look is searched.
      size_t End = Buffered.find('\n', Searched);
      if (End != std::string::npos) {
        *Line = Buffered.substr(0, End);
        Buffered.erase(0, End + 1);
        Searched = 0;
        return true;
      }
      Searched = Buffered.size();
      if (Buffered.size() > MostLineBytes) {
        TooLong = true;
        return false;
      }
      char Chunk[65536];
      ssize_t Got = recv(Fd, Chunk, sizeof(Chunk), 0);
      if (Got < 0 && errno == EINTR && !Interrupted) continue;
      if (Got <= 0) return false;
      Buffered.append(Chunk, static_cast<size_t>(Got));
    }
  }
  bool IsTooLong() const { return TooLong; }

 private:
  int Fd = -1;
  std::string Buffered;
  size_t Searched = 0;  // Buffered holds no line end before this
  bool TooLong = false;
};

// Why the connection ended, on the error stream.
int Lost(const cConnection& Server) {
  if (Server.IsTooLong())
    std::cerr << "dravon: the server sent a line of more than " << MostLineBytes << " bytes; the connection was ended"
              << std::endl;
  else
    std::cerr << "dravon: the connection was lost" << std::endl;
  return ExitUnreachable;
}

// Sends Command and reads up to its closing OK or ERROR; the lines before it
// (other than deliveries, which may come at any time) go into *Lines. The
// exit status it stands for.
int Exchange(cConnection& Server, const std::string& Command, std::vector<std::string>* Lines = nullptr) {
  if (!Server.Write(Command)) {
    std::cerr << "dravon: the connection was lost" << std::endl;
    return ExitUnreachable;
  }
  std::string Line;
  while (Server.ReadLine(&Line)) {
    if (Line == "OK") return ExitOK;
    if (Line.compare(0, 6, "ERROR ") == 0) {
      const std::string Text = Unescape(Line.substr(6));
      std::cerr << "dravon: " << Printable(Text)
                << (Text == "not authenticated"
                        ? ": this server needs its token: --token-file <file>, or $DRAVON_TOKEN_FILE naming a file of "
                          "mode 0600"
                        : "")
                << std::endl;
      return ExitError;
    }
    if (Line.compare(0, 8, "MESSAGE ") == 0) continue;
    if (Lines != nullptr) Lines->push_back(Line);
  }
  return Lost(Server);
}

// Words after the first Skip joined by single spaces.
std::string Rest(const std::vector<std::string>& Words, size_t Skip) {
  std::string Text;
  for (size_t Index = Skip; Index < Words.size(); ++Index) Text += (Index > Skip ? " " : "") + Words[Index];
  return Text;
}

// The table of PLUGINS: identifier, name, version, interface, state.
int Plugins(cConnection& Server) {
  std::vector<std::string> Lines;
  int Status = Exchange(Server, "PLUGINS", &Lines);
  if (Status != ExitOK) return Status;
  std::vector<std::vector<std::string>> Rows = {{"ID", "NAME", "VERSION", "INTERFACE", "STATE"}};
  for (const auto& Line : Lines) {
    std::istringstream In(Line);
    std::vector<std::string> Row(5);
    std::string Kind;
    In >> Kind >> Row[0] >> Row[1] >> Row[2] >> Row[3];
    std::getline(In >> std::ws, Row[4]);  // "ended 5" is two words
    for (auto& Field : Row) Field = Printable(Unescape(Field));
    Rows.push_back(Row);
  }
  std::vector<size_t> Widths(5, 0);
  for (const auto& Row : Rows)
    for (size_t Column = 0; Column < 5; ++Column) Widths[Column] = std::max(Widths[Column], Row[Column].size());
  for (const auto& Row : Rows) {
    std::string Text;
    for (size_t Column = 0; Column < 5; ++Column)
      Text += Column < 4 ? Row[Column] + std::string(Widths[Column] - Row[Column].size() + 2, ' ') : Row[Column];
    std::cout << Text << "\n";
  }
  std::cout << std::flush;
  return ExitOK;
}

int Routes(cConnection& Server) {
  std::vector<std::string> Lines;
  int Status = Exchange(Server, "ROUTES", &Lines);
  for (const auto& Line : Lines) {
    std::istringstream In(Line);
    std::string Kind, From, To;
    In >> Kind >> From >> To;
    std::cout << Printable(From) << " -> " << Printable(To) << "\n";
  }
  std::cout << std::flush;
  return Status;
}

// Prints "<from> <text>" per delivery (from the plugins named, or any) until
// Count have come (0: without end) or Ctrl-C.
int Listen(cConnection& Server, const std::vector<std::string>& From, unsigned long Count) {
  for (const auto& ID : From)
    if (int Status = Exchange(Server, "SUBSCRIBE " + ID)) return Status;
  unsigned long Heard = 0;
  std::string Line;
  while ((Count == 0 || Heard < Count) && Server.ReadLine(&Line)) {
    if (Line.compare(0, 8, "MESSAGE ") != 0) continue;
    const size_t Space = Line.find(' ', 8);
    const std::string Sender = Line.substr(8, Space == std::string::npos ? std::string::npos : Space - 8);
    if (!From.empty() && std::find(From.begin(), From.end(), Sender) == From.end()) continue;
    // What reaches the terminal has its control characters written out: a
    // sender cannot retitle the window, clear the screen or forge a line.
    std::cout << Printable(Sender) << " "
              << (Space == std::string::npos ? "" : Printable(Unescape(Line.substr(Space + 1)))) << std::endl;
    ++Heard;
  }
  if (Interrupted || Count == 0 || Heard == Count) return ExitOK;
  return Lost(Server);
}

const char* const Usage =
    "usage: dravon [-H host] [-t port] [--token-file <file>] [<command>]\n"
    "commands:\n"
    "  plugins                        the plugins and their states\n"
    "  routes                         the routes between plugins\n"
    "  send <text>                    the text to whoever hears this client\n"
    "  to <id> <text>                 the text to plugin <id> alone\n"
    "  listen [<id>...] [--count <n>] print what the plugins (or those named) send\n"
    "  restart <id>                   stop plugin <id> and start it again\n"
    "  record [start|stop]            the recorder's state, or start or stop it\n"
    "  replay [play|pause|seek <s>|rate <r>]\n"
    "                                 the replay's state, or play, pause, seek or set its rate\n"
    "  help                           this text\n"
    "with no command: a shell that takes the same commands ('quit' ends it)\n"
    "the token: --token-file <file> or $DRAVON_TOKEN_FILE, never on the command line\n"
    "exit status: 0 OK, 1 ERROR (its text on the error stream), 2 no connection or a refused token\n";

// The shell's own help: the same commands, without the command line's words.
const char* const ShellUsage =
    "commands:\n"
    "  plugins                        the plugins and their states\n"
    "  routes                         the routes between plugins\n"
    "  send <text>                    the text to whoever hears this client\n"
    "  to <id> <text>                 the text to plugin <id> alone\n"
    "  listen [<id>...] [--count <n>] print what the plugins (or those named) send (Ctrl-C ends it)\n"
    "  restart <id>                   stop plugin <id> and start it again\n"
    "  record [start|stop]            the recorder's state, or start or stop it\n"
    "  replay [play|pause|seek <s>|rate <r>]\n"
    "                                 the replay's state, or play, pause, seek or set its rate\n"
    "  help                           this text\n"
    "  quit                           the end (as the end of input is)\n";

// Runs one command of words; its exit status.
int Run(cConnection& Server, const std::vector<std::string>& Words) {
  const std::string& Command = Words[0];
  if (Command == "plugins" && Words.size() == 1) return Plugins(Server);
  if (Command == "routes" && Words.size() == 1) return Routes(Server);
  // A command's words that are missing, said with its usage.
  auto Needs = [](const std::string& What) {
    std::cerr << "dravon: " << What << std::endl;
    return ExitError;
  };
  if (Command == "send")
    return Words.size() >= 2 ? Exchange(Server, "SEND " + Escaped(Rest(Words, 1))) : Needs("send needs a text: send <text>");
  if (Command == "restart")
    return Words.size() == 2 ? Exchange(Server, "RESTART " + Words[1]) : Needs("restart needs one plugin: restart <id>");
  if (Command == "to")
    return Words.size() >= 3 ? Exchange(Server, "TO " + Words[1] + " " + Escaped(Rest(Words, 2)))
                             : Needs("to needs a plugin and a text: to <id> <text>");
  // record and replay: the state without its command word, or a change.
  auto StateOrChange = [&](const std::string& Asked) {
    std::vector<std::string> Lines;
    const int Status = Exchange(Server, Asked, &Lines);
    const std::string Word = Asked.substr(0, Asked.find(' ')) + " ";
    for (const auto& Line : Lines) {
      const std::string State = Unescape(Line.compare(0, Word.size(), Word) == 0 ? Line.substr(Word.size()) : Line);
      // A bare "off": the server has none (a stopped one says its counts).
      std::cout << Printable(State)
                << (State != "off"               ? ""
                    : Word == "RECORD "          ? " (no recorder: the server was started without -r <dir> or a [record] path)"
                                                 : " (no replay: the server was started without -R <file> or a [replay] file)")
                << "\n";
    }
    std::cout << std::flush;
    return Status;
  };
  if (Command == "record" && (Words.size() == 1 || (Words.size() == 2 && (Words[1] == "start" || Words[1] == "stop"))))
    return StateOrChange(Words.size() == 1 ? "RECORD" : Words[1] == "start" ? "RECORD START" : "RECORD STOP");
  if (Command == "replay" && (Words.size() == 1 || (Words.size() == 2 && (Words[1] == "play" || Words[1] == "pause")) ||
                              (Words.size() == 3 && (Words[1] == "seek" || Words[1] == "rate")))) {
    std::string Asked = "REPLAY";
    for (size_t Index = 1; Index < Words.size(); ++Index) {
      std::string Word = Words[Index];
      if (Index == 1) std::transform(Word.begin(), Word.end(), Word.begin(), ::toupper);
      Asked += " " + Word;
    }
    return StateOrChange(Asked);
  }
  if (Command == "help" && Words.size() == 1) {
    std::cout << (InShell ? ShellUsage : Usage) << std::flush;
    return ExitOK;
  }
  if (Command == "listen") {
    std::vector<std::string> From;
    unsigned long Count = 0;
    for (size_t Index = 1; Index < Words.size(); ++Index) {
      if (Words[Index] == "--count" && Index + 1 < Words.size()) {
        char* End = nullptr;
        Count = std::strtoul(Words[++Index].c_str(), &End, 10);
        if (*End != '\0' || Count == 0) {
          std::cerr << "dravon: --count needs a number above 0" << std::endl;
          return ExitError;
        }
      } else {
        From.push_back(Words[Index]);
      }
    }
    return Listen(Server, From, Count);
  }
  std::cerr << "dravon: unknown command '" << Printable(Rest(Words, 0)) << "'; " << HelpHint() << std::endl;
  return ExitError;
}

std::vector<std::string> Split(const std::string& Line) {
  std::istringstream In(Line);
  std::vector<std::string> Words;
  for (std::string Word; In >> Word;) Words.push_back(Word);
  return Words;
}

#if defined(DRAVON_HAVE_EDITLINE)
// Completion: a command as the first word, a plugin identifier after it.
const std::vector<std::string> Commands = {"plugins", "routes", "send", "to", "listen", "restart", "record", "replay", "help", "quit"};
std::vector<std::string> PluginIDs;
const std::vector<std::string>* Candidates = &Commands;
char* NextCandidate(const char* Text, int State) {
  static size_t Index;
  if (State == 0) Index = 0;
  const size_t Length = std::strlen(Text);
  while (Index < Candidates->size()) {
    const std::string& Candidate = (*Candidates)[Index++];
    if (Candidate.compare(0, Length, Text) == 0) return strdup(Candidate.c_str());
  }
  return nullptr;
}
char** Complete(const char* Text, int Start, int) {
  rl_attempted_completion_over = 1;
  Candidates = Start == 0 ? &Commands : &PluginIDs;
  return rl_completion_matches(Text, NextCandidate);
}
#endif

// The shell: one command per line until quit or the end of input.
int Shell(cConnection& Server) {
  InShell = true;
#if defined(DRAVON_HAVE_EDITLINE)
  {
    std::vector<std::string> Lines;
    if (Exchange(Server, "PLUGINS", &Lines) == ExitOK)
      for (const auto& Line : Lines)
        if (Split(Line).size() > 1) PluginIDs.push_back(Split(Line)[1]);
  }
  rl_attempted_completion_function = Complete;
#endif
  int Status = ExitOK;
  for (;;) {
    std::string Line;
#if defined(DRAVON_HAVE_EDITLINE)
    char* Read = readline("dravon> ");
    if (Read == nullptr) break;
    Line = Read;
    std::free(Read);
    if (!Line.empty()) add_history(Line.c_str());
#else
    if (isatty(0)) std::cout << "dravon> " << std::flush;  // a script that pipes commands gets no prompts
    if (!std::getline(std::cin, Line)) break;
#endif
    std::vector<std::string> Words = Split(Line);
    if (Words.empty()) continue;
    if (Words[0] == "quit" || Words[0] == "exit") break;
    Interrupted = 0;
    Status = Run(Server, Words);
    if (Status == ExitUnreachable) return Status;
  }
  return Status;
}

}  // namespace

int main(int argc, char** argv) {
  std::string Host = "localhost", Port = "8684";
  const char* TokenFile = std::getenv("DRAVON_TOKEN_FILE");
  std::string Token;
  const option Options[] = {{"host", required_argument, nullptr, 'H'},
                            {"tcp-port", required_argument, nullptr, 't'},
                            {"token-file", required_argument, nullptr, 'k'},
                            {"help", no_argument, nullptr, 'h'},
                            {nullptr, 0, nullptr, 0}};
  // "+": options end at the command, whose own words may begin with "-".
  for (int Option; (Option = getopt_long(argc, argv, "+H:t:h", Options, nullptr)) != -1;) {
    if (Option == 'H') Host = optarg;
    if (Option == 't') {
      Port = optarg;
      char* End = nullptr;
      const unsigned long Number = std::strtoul(optarg, &End, 10);
      if (*optarg < '0' || *optarg > '9' || *End != '\0' || Number == 0 || Number > 65535) {
        std::cerr << "dravon: -t needs a port number from 1 to 65535, not '" << Printable(optarg) << "'" << std::endl;
        return ExitError;
      }
    }
    if (Option == 'k') TokenFile = optarg;
    if (Option == 'h') {
      std::cout << Usage << std::flush;
      return ExitOK;
    }
    if (Option == '?') {
      std::cerr << Usage;
      return ExitError;
    }
  }
  std::vector<std::string> Words(argv + optind, argv + argc);
  if (!Words.empty() && Words[0] == "help" && Words.size() == 1) {
    std::cout << Usage << std::flush;
    return ExitOK;
  }
  std::string Error;
  if (TokenFile != nullptr && *TokenFile != '\0' && !Dravon::ReadSecretFile(TokenFile, "token file", &Token, &Error)) {
    std::cerr << "dravon: " << Error << std::endl;
    return ExitUnreachable;
  }
  // Ctrl-C ends a listen (and a wait) instead of the process, without a
  // restart of the read.
  struct sigaction Stop {};
  Stop.sa_handler = [](int) { Interrupted = 1; };
  sigaction(SIGINT, &Stop, nullptr);

  cConnection Server;
  if (!Server.Open(Host, Port, &Error)) {
    std::cerr << "dravon: " << Error << std::endl;
    return ExitUnreachable;
  }
  if (!Token.empty()) {
    int Status = Exchange(Server, "AUTH " + Token);
    if (Status != ExitOK) return ExitUnreachable;
  }
  return Words.empty() ? Shell(Server) : Run(Server, Words);
}
