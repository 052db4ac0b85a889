#include "server/net/commands.h"

#include <cstdio>
#include <cstdlib>

#include "lineprotocol/lineprotocol.h"

namespace Dravon {
namespace Server {

namespace {

// Prefix and Text as one reply line; Text, which may echo what a client
// sent, escaped like message texts so that it cannot make a line of its own.
std::string ReplyLine(const char* Prefix, const std::string& Text) {
  std::string Out = Prefix;
  LineProtocol::AppendEscaped(&Out, Text);
  Out.push_back('\n');
  return Out;
}

// The reply to SEND or TO: Otherwise when nobody could take the message.
std::string OutcomeReply(tSendOutcome Outcome, const std::string& Otherwise) {
  if (Outcome == SendOutcome_Delivered) return "OK\n";
  if (Outcome == SendOutcome_NoneRunning) return "ERROR no running subscriber\n";
  return Otherwise;
}

tReply Lines(std::string Text) { return tReply{std::move(Text), nullptr}; }

// Every command and its usage, in the order HELP lists them.
const struct {
  const char* Name;
  const char* Usage;
} Usages[] = {
    {"SEND", "SEND <text>"},
    {"TO", "TO <plugin-id> <text>"},
    {"SUBSCRIBE", "SUBSCRIBE <plugin-id>"},
    {"UNSUBSCRIBE", "UNSUBSCRIBE <plugin-id>"},
    {"ROUTE", "ROUTE <from-plugin-id> <to-plugin-id>"},
    {"UNROUTE", "UNROUTE <from-plugin-id> <to-plugin-id>"},
    {"ROUTES", "ROUTES"},
    {"PLUGINS", "PLUGINS"},
    {"RESTART", "RESTART <plugin-id>"},
    {"RECORD", "RECORD [START|STOP]"},
    {"REPLAY", "REPLAY [PLAY|PAUSE|SEEK <seconds>|RATE <rate>]"},
    {"AUTH", "AUTH <token>"},
    {"HELP", "HELP [<command>]"},
    {"BYE", "BYE"},
};

// "HELP <usage>" for every command, or for the one asked about.
tReply Help(const std::string& Asked) {
  std::string Reply;
  for (const auto& Command : Usages)
    if (Asked.empty() || Asked == Command.Name) Reply += std::string("HELP ") + Command.Usage + "\n";
  if (Reply.empty()) return Lines(ReplyLine("ERROR no command ", Asked));
  return Lines(Reply + "OK\n");
}

}  // namespace

cCommands::cCommands(cPluginHost& aHost, std::string aToken, bool aClientsHearAll, cLog& aLog)
    : Host(aHost), Token(std::move(aToken)), ClientsHearAll(aClientsHearAll), Log(aLog) {}

void cCommands::Welcome(const std::string& ID) {
  if (!ClientsHearAll) return;
  for (const auto& Plugin : Host.GetPlugins()) Host.SubscribeBothWays(ID, Plugin.ID);
}

bool cCommands::TokenRight(const std::string& Address, const std::string& Who, const std::string& Offered) {
  if (LineProtocol::TokensEqual(Offered, Token)) {
    Guard.Succeeded(Address);
    return true;
  }
  // The offered text is never logged: it may be a real token mistyped.
  Guard.Failed(Address);
  WrongTokens.fetch_add(1, std::memory_order_relaxed);
  std::string Text = Who + " gave a wrong token";
  bool Say;
  {
    std::lock_guard<std::mutex> Lock(WrongTokenLogMutex);
    Say = WrongTokenLog.Pass(&Text);
  }
  if (Say) Log.Warning(Text);
  return false;
}

cCommands::tTokenCheck cCommands::CheckToken(const std::string& Address, const std::string& Who,
                                             const std::string& Offered, int* WaitMs) {
  if (Token.empty()) return Token_Right;
  *WaitMs = Guard.RemainingMs(Address);
  if (*WaitMs > 0) return Token_Later;
  return TokenRight(Address, Who, Offered) ? Token_Right : Token_Wrong;
}

tReply cCommands::Authenticate(tSession& Session, const std::string& Offered) {
  if (Token.empty()) return Lines("OK\n");
  if (!TokenRight(Session.Address, "Client " + Session.ID, Offered)) {
    Session.Ending = true;
    return tReply{"ERROR bad token\n", "bad token"};
  }
  if (!Session.Authenticated) {
    Session.Authenticated = true;
    Log.Info("Client " + Session.ID + " authenticated");
    Welcome(Session.ID);
  }
  return Lines("OK\n");
}

tReply cCommands::Record(const std::string& What) {
  if (What.empty()) {
    if (Recorder == nullptr) return Lines("RECORD off\nOK\n");
    const tRecordStatus Status = Recorder->GetStatus();
    // "RECORD on <file>", "RECORD error <reason>" or "RECORD off", with
    // the counts of the file named (not when off), then the run's totals.
    std::string Reply = std::string("RECORD ") + Status.StateName();
    if (Status.State != tRecordStatus::State_Off) {
      Reply += ' ';
      LineProtocol::AppendEscaped(&Reply, Status.State == tRecordStatus::State_On ? Status.File : Status.Error);
      Reply += " messages=" + std::to_string(Status.FileMessages) + " bytes=" + std::to_string(Status.FileBytes) +
               " dropped=" + std::to_string(Status.FileDropped);
    }
    return Lines(Reply + " total_messages=" + std::to_string(Status.Messages) + " total_bytes=" +
                 std::to_string(Status.Bytes) + " total_dropped=" + std::to_string(Status.Dropped) + "\nOK\n");
  }
  if (Recorder == nullptr)
    return Lines("ERROR no recorder: start the server with -r <dir>, or give its configuration a [record] path\n");
  std::string Error;
  const bool Done = What == "START" ? Recorder->Start(&Error) : Recorder->Stop(&Error);
  return Lines(Done ? "OK\n" : ReplyLine("ERROR ", Error));
}

tReply cCommands::Replay(const std::string& What, const std::string& Number) {
  if (Replayer == nullptr) {
    if (What.empty()) return Lines("REPLAY off\nOK\n");
    return Lines("ERROR no replay: the server was started without -R or a [replay] file\n");
  }
  if (What.empty()) {
    const tReplayStatus Status = Replayer->GetStatus();
    char Times[64];
    std::snprintf(Times, sizeof(Times), " at=%.3f of=%.3f rate=", Status.AtSeconds, Status.OfSeconds);
    std::string Reply = std::string("REPLAY ") + Status.StateName() + " ";
    LineProtocol::AppendEscaped(&Reply, Status.File);
    return Lines(Reply + Times + RateText(Status.Rate) + "\nOK\n");
  }
  if (What == "PLAY") {
    Replayer->Play();
    return Lines("OK\n");
  }
  if (What == "PAUSE") {
    Replayer->Pause();
    return Lines("OK\n");
  }
  // A plain decimal number: no hexadecimal, no infinity, nothing after it.
  char* End = nullptr;
  const double Value = std::strtod(Number.c_str(), &End);
  const bool Plain = !Number.empty() && *End == '\0' && Number.find_first_not_of("0123456789.+-eE") == std::string::npos;
  std::string Error;
  if (What == "SEEK") {
    if (!Plain) return Lines(ReplyLine("ERROR not a number of seconds: ", Number));
    return Lines(Replayer->Seek(Value, &Error) ? "OK\n" : ReplyLine("ERROR ", Error));
  }
  if (!Plain) return Lines(ReplyLine("ERROR not a rate: ", Number));
  return Lines(Replayer->SetRate(Value, &Error) ? "OK\n" : ReplyLine("ERROR ", Error));
}

int cCommands::AuthDelayMs(const tSession& Session, const std::string& Line) {
  if (Token.empty() || Session.Authenticated) return 0;
  if (LineProtocol::Parse(Line).Kind != LineProtocol::Command_Auth) return 0;
  return Guard.DelayMs(Session.Address);
}

tReply cCommands::Run(tSession& Session, const std::string& Line) {
  LineProtocol::tCommand Command = LineProtocol::Parse(Line);
  // Before AUTH only what needs no access: AUTH itself and HELP.
  if (!Session.Authenticated && Command.Kind != LineProtocol::Command_Empty && Command.Kind != LineProtocol::Command_Auth &&
      Command.Kind != LineProtocol::Command_Help)
    return Lines("ERROR not authenticated\n");
  std::string Error;
  switch (Command.Kind) {
    case LineProtocol::Command_Empty:
      return Lines("");
    case LineProtocol::Command_Auth:
      return Authenticate(Session, Command.Argument);
    case LineProtocol::Command_Help:
      return Help(Command.Argument);
    case LineProtocol::Command_To:
      ++Session.Sent;
      return Lines(OutcomeReply(Host.SendTo(Command.Argument, Messages::tMessageData{Session.ID, Command.Text}),
                                ReplyLine("ERROR no plugin ", Command.Argument)));
    case LineProtocol::Command_Route:
      return Lines(Host.AddRoute(Command.Argument, Command.Text, &Error) ? "OK\n" : ReplyLine("ERROR ", Error));
    case LineProtocol::Command_Unroute:
      return Lines(Host.RemoveRoute(Command.Argument, Command.Text, &Error) ? "OK\n" : ReplyLine("ERROR ", Error));
    case LineProtocol::Command_Routes: {
      std::string Reply;
      for (const auto& Route : Host.GetRoutes()) Reply += "ROUTE " + Route.first + " " + Route.second + "\n";
      return Lines(Reply + "OK\n");
    }
    case LineProtocol::Command_Send:
      ++Session.Sent;
      return Lines(OutcomeReply(Host.SendFromClient(Messages::tMessageData{Session.ID, Command.Argument}),
                                "ERROR no subscribers\n"));
    case LineProtocol::Command_Subscribe:
      if (!Host.IsPlugin(Command.Argument)) return Lines(ReplyLine("ERROR no plugin ", Command.Argument));
      return Lines(Host.SubscribeBothWays(Session.ID, Command.Argument) ? "OK\n" : "ERROR cannot subscribe\n");
    case LineProtocol::Command_Unsubscribe:
      if (!Host.IsPlugin(Command.Argument)) return Lines(ReplyLine("ERROR no plugin ", Command.Argument));
      return Lines(Host.UnsubscribeBothWays(Session.ID, Command.Argument) ? "OK\n" : "ERROR not subscribed\n");
    case LineProtocol::Command_Plugins: {
      std::string Reply;
      // A plugin's name is the plugin's to say: escaped as message texts
      // are, so that it cannot make a line of its own.
      for (const auto& Plugin : Host.GetPlugins()) {
        Reply += "PLUGIN " + Plugin.ID + " ";
        LineProtocol::AppendEscaped(&Reply, Plugin.Replayed ? std::string("replay") : Plugin.Name);
        Reply += " " + std::to_string(Plugin.Version) + " " + std::to_string(Plugin.InterfaceVersion) + " " +
                 StateText(Plugin.State, Plugin.Result) + "\n";
      }
      return Lines(Reply + "OK\n");
    }
    case LineProtocol::Command_Record:
      return Record(Command.Argument);
    case LineProtocol::Command_Restart:
      return Lines(Host.RestartPlugin(Command.Argument, &Error) ? "OK\n" : ReplyLine("ERROR ", Error));
    case LineProtocol::Command_Replay:
      return Replay(Command.Argument, Command.Text);
    case LineProtocol::Command_Bye:
      Session.Ending = true;
      return tReply{"OK\n", "bye"};
    case LineProtocol::Command_Unknown:
      return Lines("ERROR unknown command\n");
  }
  return Lines("ERROR unknown command\n");
}

}  // namespace Server
}  // namespace Dravon
