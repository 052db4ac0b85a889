/*
 * Answers one line of a client at a time: Parse turns it into a row number with arguments, and Run
 * checks that number and the session's access before it calls the row's handler. The handlers in
 * Rows are lambdas without captures that build a short reply themselves or hand over to
 * Authenticate, Record, Replay or Help. Work on plugins, routes and messages goes to the host, and
 * its outcome comes back as "OK" or an "ERROR" line. The wrong-token state (Guard, the counter,
 * the log limit) is shared by all sessions, and both AUTH and CheckToken reach it through
 * TokenRight.
 */
#include "server/net/commands.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lineprotocol/lineprotocol.h"

namespace Dravon {
namespace Server {

namespace {

// Prefix and Text as one reply line; Text, which may echo what a client
// sent, escaped like message texts so that it cannot make a line of its own.
std::string ReplyLine(const char* Prefix, const std::string& Text) {
  // Prefix goes out as it is and must hold no client text; only Text passes through the escaping.
  // ReplyLine("ERROR no plugin ", "cam") gives "ERROR no plugin cam" and its line end.
  std::string Out = Prefix;
  LineProtocol::AppendEscaped(&Out, Text);
  Out.push_back('\n');
  return Out;
}

// The reply to SEND or TO: Otherwise when nobody could take the message.
std::string OutcomeReply(tSendOutcome Outcome, const std::string& Otherwise) {
  // The caller words the third case itself, because SEND and TO fail for different reasons: nobody
  // subscribed, or no plugin of that identifier.
  if (Outcome == SendOutcome_Delivered) return "OK\n";
  if (Outcome == SendOutcome_NoneRunning) return "ERROR no running subscriber\n";
  return Otherwise;
}

// Close stays null, so the client stays connected after the text. Handlers that end a client build
// their tReply by hand.
tReply Lines(std::string Text) { return tReply{std::move(Text), nullptr}; }

}  // namespace

cCommands::cCommands(cPluginHost& aHost, std::string aToken, bool aClientsHearAll, cLog& aLog)
    : Host(aHost), Token(std::move(aToken)), ClientsHearAll(aClientsHearAll), Log(aLog) {}

void cCommands::Welcome(const std::string& ID) {
  // When clients do not hear all, a new client starts with no subscription and has to ask with
  // SUBSCRIBE.
  if (!ClientsHearAll) return;
  for (const auto& Plugin : Host.GetPlugins()) Host.SubscribeBothWays(ID, Plugin.ID);
}

bool cCommands::TokenRight(const std::string& Address, const std::string& Who, const std::string& Offered) {
  if (LineProtocol::TokensEqual(Offered, Token)) {
    // Both outcomes are reported to Guard under the address and not the session, so a client that
    // reconnects from the same address meets the same count.
    Guard.Succeeded(Address);
    return true;
  }
  // The offered text is never logged: it may be a real token mistyped.
  Guard.Failed(Address);
  // Relaxed is enough: the number is only a count, and no other data is published through it.
  WrongTokens.fetch_add(1, std::memory_order_relaxed);
  std::string Text = Who + " gave a wrong token";
  bool Say;
  {
    // The mutex covers Pass alone. Pass gets a pointer to Text and may change it, so the line is
    // logged from Text afterwards, once the lock is released.
    std::lock_guard<std::mutex> Lock(WrongTokenLogMutex);
    Say = WrongTokenLog.Pass(&Text);
  }
  if (Say) Log.Warning(Text);
  return false;
}

cCommands::tTokenCheck cCommands::CheckToken(const std::string& Address, const std::string& Who,
                                             const std::string& Offered, int* WaitMs) {
  // With no token configured everything offered is right, and Guard is not asked at all.
  if (Token.empty()) return Token_Right;
  *WaitMs = Guard.RemainingMs(Address);
  // Returning here skips TokenRight, so an attempt made during the wait is neither compared nor
  // counted as another failure.
  if (*WaitMs > 0) return Token_Later;
  return TokenRight(Address, Who, Offered) ? Token_Right : Token_Wrong;
}

tReply cCommands::Authenticate(tSession& Session, const std::string& Offered) {
  // Without a token AUTH is a polite no-op: the session's flags stay as they are and Welcome is
  // not called.
  if (Token.empty()) return Lines("OK\n");
  if (!TokenRight(Session.Address, "Client " + Session.ID, Offered)) {
    // This also holds for a session that had authenticated before: a later AUTH with a wrong token
    // ends it. Ending and Close are set together, one for the session and one for the transport.
    Session.Ending = true;
    return tReply{"ERROR bad token\n", "bad token"};
  }
  // A repeated right AUTH gets its "OK" but does not subscribe again, which would bring back
  // plugins the client has unsubscribed from since.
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
    // One snapshot feeds the whole reply, so the figures of the line are taken from a single
    // GetStatus call.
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
    // With a file "a.rec" the first line reads "RECORD on a.rec messages=12 bytes=3400 dropped=0
    // total_messages=40 total_bytes=9000 total_dropped=0"; when off, the totals follow "RECORD
    // off" directly.
    return Lines(Reply + " total_messages=" + std::to_string(Status.Messages) + " total_bytes=" +
                 std::to_string(Status.Bytes) + " total_dropped=" + std::to_string(Status.Dropped) + "\nOK\n");
  }
  if (Recorder == nullptr)
    return Lines("ERROR no recorder: start the server with -r <dir>, or give its configuration a [record] path\n");
  std::string Error;
  // Whatever is not START stops the recorder. That relies on the table row, whose choices are
  // START and STOP alone; a third choice there needs its own case here.
  const bool Done = What == "START" ? Recorder->Start(&Error) : Recorder->Stop(&Error);
  return Lines(Done ? "OK\n" : ReplyLine("ERROR ", Error));
}

tReply cCommands::Replay(const std::string& What, const std::string& Number) {
  // The bare question still gets an "OK" without a replayer, so a client can ask for the state
  // without handling an error; only the orders are refused.
  if (Replayer == nullptr) {
    if (What.empty()) return Lines("REPLAY off\nOK\n");
    return Lines("ERROR no replay: the server was started without -R or a [replay] file\n");
  }
  if (What.empty()) {
    const tReplayStatus Status = Replayer->GetStatus();
    // The fixed words take 14 characters and the end one, which leaves 49 for the two numbers. At
    // 12.5 of 60 seconds the text is " at=12.500 of=60.000 rate=".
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
  // strtod alone would take leading blanks, "0x10" and "inf"; the set of characters in the next
  // line shuts those out.
  const double Value = std::strtod(Number.c_str(), &End);
  // The test for an empty Number is needed because strtod then leaves End on the terminating zero,
  // which looks like a full read. "1.5e1" passes as 15, "1.5s" stops at the "s", and "-" converts
  // nothing, so End stays on it.
  const bool Plain = !Number.empty() && *End == '\0' && Number.find_first_not_of("0123456789.+-eE") == std::string::npos;
  std::string Error;
  if (What == "SEEK") {
    if (!Plain) return Lines(ReplyLine("ERROR not a number of seconds: ", Number));
    return Lines(Replayer->Seek(Value, &Error) ? "OK\n" : ReplyLine("ERROR ", Error));
  }
  // Only RATE gets this far: the bare form, PLAY, PAUSE and SEEK have all returned above. A new
  // choice in the table must be handled before this line.
  if (!Plain) return Lines(ReplyLine("ERROR not a rate: ", Number));
  return Lines(Replayer->SetRate(Value, &Error) ? "OK\n" : ReplyLine("ERROR ", Error));
}

int cCommands::AuthDelayMs(const tSession& Session, const LineProtocol::tParsed& Line) {
  if (Token.empty() || Session.Authenticated) return 0;
  const char* Name = NameOf(Line.Row);
  // AUTH is recognised by its name and not by its row number, so rows may be moved. NameOf gives
  // null for an empty or unknown line, which must be tested before strcmp.
  if (Name == nullptr || std::strcmp(Name, "AUTH") != 0) return 0;
  return Guard.DelayMs(Session.Address);
}

// Every command in one row: its name, its usage, how its words are read,
// whether it runs before the session authenticated, whether it runs apart
// from the transport's thread, and what it does; in
// the order HELP lists them. A new command is a new row.
const cCommands::tRow cCommands::Rows[] = {
    {{"SEND", "SEND <text>", LineProtocol::Shape_Text, nullptr, nullptr}, false, false,
     [](cCommands& Commands, tSession& Session, const LineProtocol::tParsed& Line) {
       // Counted before the host is asked, so Sent includes messages that nobody could take.
       ++Session.Sent;
       return Lines(OutcomeReply(Commands.Host.SendFromClient(Messages::tMessageData{Session.ID, Line.Argument}),
                                 "ERROR no subscribers\n"));
     }},
    {{"TO", "TO <plugin-id> <text>", LineProtocol::Shape_WordAndText, nullptr, nullptr}, false, false,
     [](cCommands& Commands, tSession& Session, const LineProtocol::tParsed& Line) {
       ++Session.Sent;
       return Lines(OutcomeReply(Commands.Host.SendTo(Line.Argument, Messages::tMessageData{Session.ID, Line.Text}),
                                 ReplyLine("ERROR no plugin ", Line.Argument)));
     }},
    {{"SUBSCRIBE", "SUBSCRIBE <plugin-id>", LineProtocol::Shape_Rest, nullptr, nullptr}, false, false,
     [](cCommands& Commands, tSession& Session, const LineProtocol::tParsed& Line) {
       // Asked first so that an unknown identifier gets a reply of its own, apart from a
       // subscription the host refuses.
       if (!Commands.Host.IsPlugin(Line.Argument)) return Lines(ReplyLine("ERROR no plugin ", Line.Argument));
       return Lines(Commands.Host.SubscribeBothWays(Session.ID, Line.Argument) ? "OK\n" : "ERROR cannot subscribe\n");
     }},
    {{"UNSUBSCRIBE", "UNSUBSCRIBE <plugin-id>", LineProtocol::Shape_Rest, nullptr, nullptr}, false, false,
     [](cCommands& Commands, tSession& Session, const LineProtocol::tParsed& Line) {
       if (!Commands.Host.IsPlugin(Line.Argument)) return Lines(ReplyLine("ERROR no plugin ", Line.Argument));
       return Lines(Commands.Host.UnsubscribeBothWays(Session.ID, Line.Argument) ? "OK\n" : "ERROR not subscribed\n");
     }},
    {{"ROUTE", "ROUTE <from-plugin-id> <to-plugin-id>", LineProtocol::Shape_TwoWords, nullptr, nullptr}, false, false,
     [](cCommands& Commands, tSession&, const LineProtocol::tParsed& Line) {
       std::string Error;
       return Lines(Commands.Host.AddRoute(Line.Argument, Line.Text, &Error) ? "OK\n" : ReplyLine("ERROR ", Error));
     }},
    {{"UNROUTE", "UNROUTE <from-plugin-id> <to-plugin-id>", LineProtocol::Shape_TwoWords, nullptr, nullptr}, false, false,
     [](cCommands& Commands, tSession&, const LineProtocol::tParsed& Line) {
       std::string Error;
       return Lines(Commands.Host.RemoveRoute(Line.Argument, Line.Text, &Error) ? "OK\n" : ReplyLine("ERROR ", Error));
     }},
    {{"ROUTES", "ROUTES", LineProtocol::Shape_Nothing, nullptr, nullptr}, false, false,
     [](cCommands& Commands, tSession&, const LineProtocol::tParsed&) {
       std::string Reply;
       for (const auto& Route : Commands.Host.GetRoutes()) Reply += "ROUTE " + Route.first + " " + Route.second + "\n";
       return Lines(Reply + "OK\n");
     }},
    {{"PLUGINS", "PLUGINS", LineProtocol::Shape_Nothing, nullptr, nullptr}, false, false,
     [](cCommands& Commands, tSession&, const LineProtocol::tParsed&) {
       std::string Reply;
       // A plugin's name is the plugin's to say: escaped as message texts
       // are, so that it cannot make a line of its own.
       for (const auto& Plugin : Commands.Host.GetPlugins()) {
         Reply += "PLUGIN " + Plugin.ID + " ";
         LineProtocol::AppendEscaped(&Reply, Plugin.Replayed ? std::string("replay") : Plugin.Name);
         Reply += " " + std::to_string(Plugin.Version) + " " + std::to_string(Plugin.InterfaceVersion) + " " +
                  StateText(Plugin.State, Plugin.Result) + "\n";
       }
       return Lines(Reply + "OK\n");
     }},
    {{"RESTART", "RESTART <plugin-id>", LineProtocol::Shape_Word, nullptr, nullptr}, false, true,
     [](cCommands& Commands, tSession&, const LineProtocol::tParsed& Line) {
       std::string Error;
       return Lines(Commands.Host.RestartPlugin(Line.Argument, &Error) ? "OK\n" : ReplyLine("ERROR ", Error));
     }},
    {{"RECORD", "RECORD [START|STOP]", LineProtocol::Shape_Choice, "START STOP", nullptr}, false, false,
     [](cCommands& Commands, tSession&, const LineProtocol::tParsed& Line) { return Commands.Record(Line.Argument); }},
    {{"REPLAY", "REPLAY [PLAY|PAUSE|SEEK <seconds>|RATE <rate>]", LineProtocol::Shape_Choice, "PLAY PAUSE", "SEEK RATE"},
     false, false,
     [](cCommands& Commands, tSession&, const LineProtocol::tParsed& Line) {
       // Line.Text carries the number after SEEK or RATE, which Replay checks itself.
       return Commands.Replay(Line.Argument, Line.Text);
     }},
    {{"AUTH", "AUTH <token>", LineProtocol::Shape_Token, nullptr, nullptr}, true, false,
     [](cCommands& Commands, tSession& Session, const LineProtocol::tParsed& Line) {
       return Commands.Authenticate(Session, Line.Argument);
     }},
    {{"HELP", "HELP [<command>]", LineProtocol::Shape_OptionalWord, nullptr, nullptr}, true, false,
     [](cCommands&, tSession&, const LineProtocol::tParsed& Line) { return Help(Line.Argument); }},
    {{"BYE", "BYE", LineProtocol::Shape_Nothing, nullptr, nullptr}, false, false,
     [](cCommands&, tSession& Session, const LineProtocol::tParsed&) {
       Session.Ending = true;
       return tReply{"OK\n", "bye"};
     }},
};

tReply cCommands::Help(const std::string& Asked) {
  // "HELP <usage>" for every command, or for the one asked about.
  std::string Reply;
  for (const tRow& Row : Rows)
    if (Asked.empty() || Asked == Row.Syntax.Name) Reply += std::string("HELP ") + Row.Syntax.Usage + "\n";
  // An empty Asked matches every row, so Reply can be empty only when a name was asked for and no
  // row has it. Names are compared exactly, case included.
  if (Reply.empty()) return Lines(ReplyLine("ERROR no command ", Asked));
  return Lines(Reply + "OK\n");
}

LineProtocol::tParsed cCommands::Parse(const std::string& Line) {
  // The count is computed from the array, so a new row is found without a change here; the
  // returned Row is an index into this same table.
  return LineProtocol::ParseCommand(Line, Rows, sizeof(Rows) / sizeof(Rows[0]));
}

bool cCommands::RunsApart(const tSession& Session, const LineProtocol::tParsed& Line) const {
  // An unauthenticated session gets false even for RESTART: Run only refuses it, which needs no
  // other thread. The test of Row must precede the index.
  return Session.Authenticated && Line.Row >= 0 && Rows[Line.Row].Apart;
}

const char* cCommands::NameOf(int Row) {
  return Row >= 0 && static_cast<size_t>(Row) < sizeof(Rows) / sizeof(Rows[0]) ? Rows[Row].Syntax.Name : nullptr;
}

tReply cCommands::Run(tSession& Session, const LineProtocol::tParsed& Parsed) {
  // An empty line gets an empty text, so nothing is written back. This test and the next must come
  // before Rows is indexed, as neither result is a row of the table.
  if (Parsed.Row == LineProtocol::Row_Empty) return Lines("");
  if (Parsed.Row == LineProtocol::Row_Unknown) return Lines("ERROR unknown command\n");
  const tRow& Row = Rows[Parsed.Row];
  // Before AUTH only what needs no access: AUTH itself and HELP.
  if (!Session.Authenticated && !Row.BeforeAuth) return Lines("ERROR not authenticated\n");
  return Row.Run(*this, Session, Parsed);
}

}  // namespace Server
}  // namespace Dravon
