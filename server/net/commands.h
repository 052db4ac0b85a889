// What a client's line means: the commands of the line protocol, one row
// each in cCommands' table (name, usage and shape, read by
// lineprotocol/lineprotocol.h, and the handler), their replies, and the
// state each client's session keeps. Every transport (TCP, UDP, WebSocket) hands each line it splits off
// to cCommands::Run and carries the reply back; nothing here knows a socket.
//
// A session starts unauthenticated when the service has a token: every
// command but AUTH and HELP is then answered "ERROR not authenticated". A right AUTH
// authenticates it and, when clients hear all, subscribes it to every plugin
// (Welcome); a wrong one ends it (the token offered is never logged, and
// the log sums wrong tokens up at most once every 5 s) and slows down AUTH
// from that address (cAuthGuard: the transport asks AuthDelayMs). BYE
// ends it after its "OK". Replies that echo what a client sent are escaped,
// so that no text can make a line of its own.
//
// Threads: Run is called on the client's own network thread, one line at a
// time per session (a command that RunsApart, on a thread of the network
// service's apart runner, while the session's other lines wait); sessions of different clients may run at once (the host
// serialises what they change). Authenticated is read by other threads too.
#ifndef DRAVON_SERVER_NET_COMMANDS_H
#define DRAVON_SERVER_NET_COMMANDS_H

#include <atomic>
#include <mutex>
#include <string>

#include "lineprotocol/lineprotocol.h"
#include "application/log-limit.h"
#include "server/net/auth-guard.h"
#include "server/log/log.h"
#include "server/observe/recorder.h"
#include "server/observe/replayer.h"
#include "server/host/plugin-host.h"

namespace Dravon {
namespace Server {

// One client's session.
struct tSession {
  explicit tSession(std::string aID) : ID(std::move(aID)) {}
  std::string ID;  // the client's subscriber identifier
  std::string Address;  // where it connects from, as the AUTH guard counts it
  std::atomic<bool> Authenticated{false};
  bool Ending = false;                 // BYE or a cut: no command runs after it; the client's thread
  std::atomic<unsigned long> Sent{0};  // SENDs and TOs, read by the console and the metrics
};

// What a line asks of its transport.
struct tReply {
  std::string Text;             // zero or more whole lines, to be written out
  const char* Close = nullptr;  // when set: end the client once Text is written, for this reason
};

class cCommands {
 public:
  // Token empty: no authentication. Host and Log must outlive the commands.
  cCommands(cPluginHost& Host, std::string Token, bool ClientsHearAll, cLog& Log);

  // Runs one line of Session's client, as Parse read it (the transport
  // reads each line once and asks the calls below of the same reading);
  // sets Session.Ending when the reply ends the client.
  tReply Run(tSession& Session, const LineProtocol::tParsed& Line);
  // A client that may use the router from now on: subscribed both ways to
  // every plugin when clients hear all.
  void Welcome(const std::string& ID);
  // How long the line must wait before it runs: an AUTH of a session not yet
  // authenticated, from an address that gave wrong tokens lately; else 0.
  int AuthDelayMs(const tSession& Session, const LineProtocol::tParsed& Line);
  unsigned long GetWrongTokens() const { return WrongTokens.load(std::memory_order_relaxed); }
  bool NeedsToken() const { return !Token.empty(); }
  // A token offered another way than AUTH (a bearer token, ?token= on the
  // web port): checked, counted and logged as AUTH's are, Who naming the
  // client in the log. While wrong tokens from Address lately make it wait,
  // it is not checked: Token_Later, with *WaitMs the time left. Any thread.
  enum tTokenCheck { Token_Right, Token_Wrong, Token_Later };
  tTokenCheck CheckToken(const std::string& Address, const std::string& Who, const std::string& Offered, int* WaitMs);
  // The recorder RECORD speaks to (null: none); before any client comes.
  void SetRecorder(cRecorder* aRecorder) { Recorder = aRecorder; }
  // The replay REPLAY speaks to (null: none); before any client comes.
  void SetReplayer(cReplayer* aReplayer) { Replayer = aReplayer; }

  // Whether Line (of an authenticated session) may take seconds (RESTART
  // waits for the plugin to run again): the transport then runs it apart
  // from its own thread, holding the client's further lines until it is
  // done, so that other clients are served meanwhile.
  bool RunsApart(const tSession& Session, const LineProtocol::tParsed& Line) const;
  // A line (its line end removed) read against the command table: its row
  // (or LineProtocol::Row_Empty, Row_Unknown) and its arguments. Pure.
  static LineProtocol::tParsed Parse(const std::string& Line);
  // The name of a row of the table; null for none.
  static const char* NameOf(int Row);

 private:
  // A command: its syntax, whether it runs before the session is
  // authenticated, and its handler (on the client's thread).
  struct tRow {
    LineProtocol::tSyntax Syntax;
    bool BeforeAuth;
    bool Apart;  // may take seconds: runs on a thread of its own, not the transport's
    tReply (*Run)(cCommands& Commands, tSession& Session, const LineProtocol::tParsed& Line);
  };
  static const tRow Rows[];
  static tReply Help(const std::string& Asked);

  tReply Authenticate(tSession& Session, const std::string& Offered);
  // Whether Offered is the token; a wrong one slows Address down, is counted
  // and said in the log (at most once in 5 s). Any thread.
  bool TokenRight(const std::string& Address, const std::string& Who, const std::string& Offered);
  tReply Record(const std::string& What);
  tReply Replay(const std::string& What, const std::string& Number);

  cAuthGuard Guard;
  cRecorder* Recorder = nullptr;
  cReplayer* Replayer = nullptr;
  std::atomic<unsigned long> WrongTokens{0};
  std::mutex WrongTokenLogMutex;
  cLogLimit WrongTokenLog{std::chrono::seconds(5)};  // guarded by WrongTokenLogMutex

  cPluginHost& Host;
  const std::string Token;
  const bool ClientsHearAll;
  cLog& Log;
};

}  // namespace Server
}  // namespace Dravon

#endif
