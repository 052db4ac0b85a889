/*
 * Plays a recording back through the plugin host in two passes over the file. PlanReplay reads it
 * through first and works out the channels, senders and time span to play. A cReplayer takes that
 * plan; Register must fill Replayed before Start, since Run reads that map without a lock. Run
 * then reads the file again in its own thread and sends messages as they fall due. Play, Pause,
 * Seek and SetRate steer it by changing the schedule under Mutex and waking it through Changed.
 */
#include "server/observe/replayer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include "application/log-limit.h"
#include "recording/mcap-reader.h"
#include "server/observe/message-json.h"
#include "lineprotocol/lineprotocol.h"

namespace Dravon {
namespace Server {

namespace {

// Ns of the recording at Rate, as a duration of the clock: at most about
// a hundred years, so that no stamp (2^64-1 ns is 584 years) overflows it.
std::chrono::steady_clock::duration Scaled(uint64_t Ns, double Rate) {
  // This is about 3.15e18 ns, below the 9.22e18 that int64_t holds, so the cast is defined. Low
  // rates stretch time: at 0.01 a gap grows a hundredfold. Two seconds at rate 4 come out as 500
  // ms.
  const double Limit = 100.0 * 365 * 24 * 3600 * 1e9;
  const double Value = static_cast<double>(Ns) / Rate;
  return std::chrono::nanoseconds(static_cast<int64_t>(Value < Limit ? Value : Limit));
}

// "1 message", "5 messages".
std::string Counted(uint64_t Count, const std::string& What) {
  return std::to_string(Count) + " " + What + (Count == 1 ? "" : "s");
}

std::string SecondsText(uint64_t Nanoseconds) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "%.3f", static_cast<double>(Nanoseconds) / 1e9);
  return Text;
}

// Why a recorded identifier cannot be a sender here (clients could not
// address it), or "".
std::string IdentifierFault(const std::string& ID) {
  if (ID.empty()) return "an empty identifier";
  return LineProtocol::IsAddressable(ID) ? "" : "an identifier with a space or control character";
}

// The recorded message's text: the "text" of the JSON the recorder wrote,
// else the payload as it is.
std::string TextOf(const std::string& Payload) {
  std::string Text;
  return MessageJsonText(Payload, &Text) ? Text : Payload;
}

}  // namespace

std::string RateText(double Rate) {
  char Text[32];
  // Whole rates are printed in full, as %.6g would turn 1000000 into 1e+06. The bound of 1e15
  // keeps the text well inside the buffer.
  if (Rate == std::floor(Rate) && Rate < 1e15)
    std::snprintf(Text, sizeof(Text), "%.0f", Rate);
  else
    std::snprintf(Text, sizeof(Text), "%.6g", Rate);
  return Text;
}

bool PlanReplay(const tReplaySettings& Settings, tReplayPlan* Plan, std::string* Error) {
  *Plan = tReplayPlan();
  Recording::cMcapReader Reader;
  if (!Reader.Open(Settings.File, Error)) return false;
  struct tSeen {
    uint64_t Count = 0, First = UINT64_MAX, Last = 0;
  };
  std::map<uint16_t, tSeen> Seen;
  Recording::tMcapMessage Message;
  for (;;) {
    const Recording::cMcapReader::tNext Next = Reader.Next(&Message, Error);
    if (Next == Recording::cMcapReader::Next_Fault) return false;
    if (Next == Recording::cMcapReader::Next_End) break;
    if (Next == Recording::cMcapReader::Next_Skipped) {
      // For a skipped record the reason arrives in *Error though the reading goes on, so *Error
      // may hold text even when the function returns true.
      Plan->Warnings.push_back(*Error);
      continue;
    }
    tSeen& Channel = Seen[Message.ChannelID];
    ++Channel.Count;
    Channel.First = std::min(Channel.First, Message.LogTime);
    Channel.Last = std::max(Channel.Last, Message.LogTime);
  }
  if (Reader.IsCut())
    Plan->Warnings.push_back("the file was cut short (a recorder that was killed): replaying what it holds");
  const std::set<std::string> Wanted(Settings.Senders.begin(), Settings.Senders.end());
  std::set<std::string> Found;
  Plan->FirstNs = UINT64_MAX;
  for (const auto& Entry : Reader.GetChannels()) {
    const Recording::tMcapChannel& Channel = Entry.second;
    auto Meta = [&Channel](const char* Key) {
      const auto Found = Channel.Metadata.find(Key);
      return Found == Channel.Metadata.end() ? std::string() : Found->second;
    };
    const std::string KindText = Meta("kind");
    if (KindText == "client") continue;  // what an operator did is not replayed
    if (Meta("to") == "clients") continue;  // nor what plugins answered the operator's clients
    const std::string& Printed = Channel.Topic;  // the log escapes it
    const auto Schema = Reader.GetSchemas().find(Channel.SchemaID);
    tReplayPlan::tChannel Replayed;
    // A schema other than the message JSON marks a typed channel, whose payload is later published
    // unchanged. A channel whose schema is not found counts as plain text.
    if (Schema != Reader.GetSchemas().end() && Schema->second.Name != MessageJsonSchemaName) {
      Replayed.Typed = true;
      Replayed.Topic = Channel.Topic;
      Replayed.Advert.SchemaName = Schema->second.Name;
      Replayed.Advert.SchemaEncoding = Schema->second.Encoding;
      Replayed.Advert.Schema = Schema->second.Data;
      Replayed.Advert.MessageEncoding = Channel.MessageEncoding;
    }
    if (KindText == "log") {
      // The recorded log, on a topic of its own: never mixed into this
      // server's log.
      if (!Replayed.Typed) {
        Plan->Warnings.push_back("channel " + Printed + " left out: a log without its schema");
        continue;
      }
      Replayed.Topic = ReplayedLogTopic;
      // The log keeps an empty Sender and the Senders filter below does not touch it, yet its
      // messages count in the total and widen the time span.
      const tSeen& Counted = Seen[Channel.ID];
      Plan->Messages += Counted.Count;
      if (Counted.Count != 0) {
        Plan->FirstNs = std::min(Plan->FirstNs, Counted.First);
        Plan->LastNs = std::max(Plan->LastNs, Counted.Last);
      }
      Plan->Channels[Channel.ID] = Replayed;
      continue;
    }
    if (KindText != "plugin" && KindText != "replay") {
      Plan->Warnings.push_back("channel " + Printed + " left out: not a plugin's (kind \"" +
                               KindText + "\")");
      continue;
    }
    if (Channel.Topic.size() < 2 || Channel.Topic[0] != '/') {
      Plan->Warnings.push_back("channel " + Printed + " left out: its topic is not /<identifier>");
      continue;
    }
    // The sender and the recipient as the metadata says them, or (a
    // recording of an older server) as the topic does.
    const size_t To = Channel.Topic.find("/to/", 1);
    Replayed.Sender = Meta("id");
    // Without an id in the metadata the topic is cut: in "/a/to/b" To is 2, so the sender is one
    // character from index 1, "a". The search began at index 1, so To - 1 cannot wrap.
    if (Replayed.Sender.empty() && !Replayed.Typed)
      Replayed.Sender = Channel.Topic.substr(1, To == std::string::npos ? std::string::npos : To - 1);
    // A typed topic names its sender up to the second slash: "/cam/image" gives "cam". With no
    // second slash, npos - 1 is still far past the end and substr takes the rest.
    if (Replayed.Sender.empty() && Replayed.Typed) Replayed.Sender = Channel.Topic.substr(1, Channel.Topic.find('/', 1) - 1);
    // A recorded but empty "to" is kept, meaning the message went through the routes; where the
    // key is missing the topic decides, and "/a/to/b" gives "b" from index 6.
    if (!Replayed.Typed) Replayed.To = Channel.Metadata.count("to") != 0 ? Meta("to") : To != std::string::npos ? Channel.Topic.substr(To + 4) : "";
    std::string Fault = IdentifierFault(Replayed.Sender);
    if (Fault.empty() && !Replayed.To.empty()) Fault = IdentifierFault(Replayed.To);
    if (!Fault.empty()) {
      Plan->Warnings.push_back("channel " + Printed + " left out: " + Fault);
      continue;
    }
    if (!Wanted.empty() && Wanted.count(Replayed.Sender) == 0) continue;
    Found.insert(Replayed.Sender);
    const tSeen& Counted = Seen[Channel.ID];
    auto Sender = std::find_if(Plan->Senders.begin(), Plan->Senders.end(),
                               [&](const tReplayPlan::tSender& Known) { return Known.ID == Replayed.Sender; });
    if (Sender == Plan->Senders.end()) {
      tReplayPlan::tSender New;
      New.ID = Replayed.Sender;
      const auto Name = Channel.Metadata.find("name");
      New.Name = Name == Channel.Metadata.end() ? "" : Name->second;
      const auto Version = Channel.Metadata.find("version");
      if (Version != Channel.Metadata.end())
        New.Version = static_cast<unsigned int>(std::strtoul(Version->second.c_str(), nullptr, 10));
      const auto Interface = Channel.Metadata.find("interface");
      if (Interface != Channel.Metadata.end())
        New.InterfaceVersion = static_cast<unsigned int>(std::strtoul(Interface->second.c_str(), nullptr, 10));
      Plan->Senders.push_back(New);
      // push_back may move the elements, so the iterator is taken anew.
      Sender = Plan->Senders.end() - 1;
    }
    Sender->Messages += Counted.Count;
    Plan->Messages += Counted.Count;
    if (Counted.Count != 0) {
      Plan->FirstNs = std::min(Plan->FirstNs, Counted.First);
      Plan->LastNs = std::max(Plan->LastNs, Counted.Last);
    }
    Plan->Channels[Channel.ID] = Replayed;
  }
  for (const std::string& Name : Settings.Senders)
    if (Found.count(Name) == 0) {
      *Error = Settings.File + ": no plugin channel of sender " + Name + " to replay";
      return false;
    }
  if (Plan->Channels.empty()) {
    *Error = Settings.File + ": no plugin channel to replay";
    return false;
  }
  // With no message FirstNs is still UINT64_MAX and LastNs 0, and the unsigned difference used as
  // the length would wrap to 1. Zeroing both makes it 0.
  if (Plan->Messages == 0) Plan->FirstNs = Plan->LastNs = 0;
  return true;
}

// Rate is taken from the member Settings, as aSettings has been moved from by then; this relies on
// Settings being declared before Rate.
cReplayer::cReplayer(tReplaySettings aSettings, tReplayPlan aPlan, cPluginHost& aHost, cLog& aLog)
    : Settings(std::move(aSettings)), Plan(std::move(aPlan)), Host(aHost), Log(aLog), Rate(Settings.Rate) {}

cReplayer::~cReplayer() { Stop(); }

// Senders go first, since a channel is kept only if its sender was accepted or it has none. A
// sender or typed channel that the host refuses is logged, and the rest still play.
size_t cReplayer::Register() {
  std::set<std::string> Registered;
  for (const auto& Sender : Plan.Senders) {
    std::string Error;
    if (Host.AddReplaySender(Sender.ID, Sender.Name, Sender.Version, Sender.InterfaceVersion, Settings.File, &Error))
      Registered.insert(Sender.ID);
    else
      Log.Warning("Replay: the recorded " + Sender.ID + " is left out: a plugin of this server has its identifier");
  }
  for (const auto& Channel : Plan.Channels) {
    const tReplayPlan::tChannel& Planned = Channel.second;
    // The log has no sender: it is the recorded server's.
    if (!Planned.Sender.empty() && Registered.count(Planned.Sender) == 0) continue;
    tReplayPlan::tChannel Made = Planned;
    if (Planned.Typed) {
      std::string Error;
      Made.HostChannel = Host.AdvertiseReplayed(Planned.Sender, Planned.Topic, Planned.Advert, &Error);
      if (Made.HostChannel == 0) {
        Log.Warning("Replay: the recorded channel " + Planned.Topic + " is left out: " + Error);
        continue;
      }
    }
    Replayed.insert({Channel.first, Made});
  }
  return Registered.size();
}

bool cReplayer::Start(std::string* Error) {
  for (const auto& Warning : Plan.Warnings) Log.Warning("Replay of " + Settings.File + ": " + Warning);
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    Anchor = tClock::now();
    AnchorNs = 0;
    SetState(Settings.Paused ? tReplayStatus::State_Paused : tReplayStatus::State_Playing);
  }
  try {
    Thread = std::thread([this] { Run(); });
  } catch (const std::system_error& Failure) {
    *Error = std::string("the replay's thread cannot be started: ") + Failure.what();
    return false;
  }
  Log.Info("Replaying " + Settings.File + ": " + Counted(Plan.Messages, "message") + " of " +
           Counted(Plan.Senders.size(), "sender") + " over " + SecondsText(Plan.LastNs - Plan.FirstNs) +
           " s at rate " + RateText(Settings.Rate) + (Settings.Paused ? ", paused" : "") +
           (Settings.Loop ? ", in a loop" : ""));
  return true;
}

// Can be called again, as the destructor does after an explicit Stop: a joined thread is no longer
// joinable. A message being sent at that moment is finished before this returns.
void cReplayer::Stop() {
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    Stopping = true;
  }
  Changed.notify_all();
  if (Thread.joinable()) Thread.join();
}

void cReplayer::SetState(tReplayStatus::tState aState) {
  State = aState;
  // The host is called with Mutex held, so SetReplayState must not come back into GetStatus,
  // GetClockNs or another method that locks it: std::mutex is not recursive.
  Host.SetReplayState(aState == tReplayStatus::State_Playing  ? PluginState_Replaying
                      : aState == tReplayStatus::State_Paused ? PluginState_Paused
                                                              : PluginState_Replayed);
}

// Works the position out from the last anchor instead of counting it up. With AnchorNs at 2 s and
// rate 2, three seconds after Anchor it is 2 + 3 * 2 = 8 s, capped at the recording's length.
uint64_t cReplayer::PositionLocked(tClock::time_point Now) const {
  const uint64_t Of = Plan.LastNs - Plan.FirstNs;
  if (State == tReplayStatus::State_Ended) return Of;
  // Now can lie before Anchor, as Run sets Anchor ahead when a loop's next round is not due yet;
  // the position then stands still.
  if (State == tReplayStatus::State_Paused || Now <= Anchor) return std::min(AnchorNs, Of);
  const double Advanced = std::chrono::duration<double, std::nano>(Now - Anchor).count() * Rate;
  const double At = static_cast<double>(AnchorNs) + Advanced;
  return At >= static_cast<double>(Of) ? Of : static_cast<uint64_t>(At);
}

void cReplayer::Play() {
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    if (State == tReplayStatus::State_Playing) return;
    if (State == tReplayStatus::State_Ended) {
      AnchorNs = 0;
      Restart = true;
    }
    // Moving Anchor to now keeps the time spent paused out of the position.
    Anchor = tClock::now();
    SetState(tReplayStatus::State_Playing);
  }
  Changed.notify_all();
}

void cReplayer::Pause() {
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    if (State != tReplayStatus::State_Playing) return;
    // Must come before SetState: once paused, PositionLocked returns the old AnchorNs, and the
    // progress since Anchor would be lost.
    AnchorNs = PositionLocked(tClock::now());
    SetState(tReplayStatus::State_Paused);
  }
  Changed.notify_all();
}

bool cReplayer::Seek(double Seconds, std::string* Error) {
  const uint64_t Of = Plan.LastNs - Plan.FirstNs;
  // Written as a negation so that NaN is refused too. The half nanosecond lets the exact end pass
  // despite rounding, and min below holds the result to the length.
  if (!(Seconds >= 0) || Seconds * 1e9 > static_cast<double>(Of) + 0.5) {
    *Error = "a position is from 0 to " + SecondsText(Of) + " s: the recording lasts " + SecondsText(Of) + " s";
    return false;
  }
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    AnchorNs = std::min(Of, static_cast<uint64_t>(std::llround(Seconds * 1e9)));
    Anchor = tClock::now();
    Restart = true;
    // While ended, the position reads as the end whatever AnchorNs is, so the state must change
    // for the seek to show. A playing replay plays on.
    if (State == tReplayStatus::State_Ended) SetState(tReplayStatus::State_Paused);
  }
  Changed.notify_all();
  return true;
}

bool cReplayer::SetRate(double NewRate, std::string* Error) {
  if (!(NewRate >= MinReplayRate && NewRate <= MaxReplayRate)) {
    *Error = "the rate must be from " + RateText(MinReplayRate) + " to " + RateText(MaxReplayRate);
    return false;
  }
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    const tClock::time_point Now = tClock::now();
    // Fixes the progress made at the old rate before the new one applies, which is why Rate is set
    // last. After 10 s at rate 1, a change to 2 goes on from 10 s; without this the position would
    // jump to 20 s.
    if (State == tReplayStatus::State_Playing && Now > Anchor) {
      AnchorNs = PositionLocked(Now);
      Anchor = Now;
    }
    Rate = NewRate;
  }
  Changed.notify_all();
  return true;
}

uint64_t cReplayer::GetClockNs() const {
  std::lock_guard<std::mutex> Lock(Mutex);
  return Plan.FirstNs + PositionLocked(tClock::now());
}

tReplayStatus cReplayer::GetStatus() const {
  std::lock_guard<std::mutex> Lock(Mutex);
  tReplayStatus Status;
  Status.State = State;
  Status.File = Settings.File;
  Status.AtSeconds = static_cast<double>(PositionLocked(tClock::now())) / 1e9;
  Status.OfSeconds = static_cast<double>(Plan.LastNs - Plan.FirstNs) / 1e9;
  Status.Rate = Rate;
  Status.Sent = Sent;
  return Status;
}

// Looks at the state anew on each pass: opens the file if asked, sleeps unless playing, reads one
// message ahead, waits until it is due and sends it. Mutex is released while reading, logging and
// sending, so commands can come in between.
void cReplayer::Run() {
  std::unique_ptr<Recording::cMcapReader> Reader;
  Recording::tMcapMessage Pending;
  const tReplayPlan::tChannel* PendingChannel = nullptr;  // null: nothing pending
  uint64_t PendingNs = 0, SkipBelow = 0;
  tClock::time_point RoundBegan = tClock::now();
  std::unique_lock<std::mutex> Lock(Mutex);
  while (!Stopping) {
    if (Restart || !Reader) {
      // From the beginning of the file, up to where the schedule stands.
      Restart = false;
      // Taken under the lock; if a seek comes while the file is being opened, Restart is true
      // again and the next pass opens it once more.
      SkipBelow = AnchorNs;
      PendingChannel = nullptr;
      Lock.unlock();
      std::unique_ptr<Recording::cMcapReader> Opened(new Recording::cMcapReader);
      std::string Error;
      const bool Good = Opened->Open(Settings.File, &Error);
      Lock.lock();
      Reader = std::move(Opened);
      if (!Good) {
        SetState(tReplayStatus::State_Ended);
        Lock.unlock();  // a log line reaches the live view, which reads the replay's clock
        Log.Error("Replay: " + Error);
        Lock.lock();
        // Only a new start (Play, Seek) tries again.
        while (!Stopping && !Restart) Changed.wait(Lock);
      }
      continue;
    }
    if (State != tReplayStatus::State_Playing) {
      Changed.wait(Lock);
      continue;
    }
    if (PendingChannel == nullptr) {
      Lock.unlock();
      std::string Error;
      Recording::cMcapReader::tNext Next;
      const tReplayPlan::tChannel* Channel = nullptr;
      while ((Next = Reader->Next(&Pending, &Error)) == Recording::cMcapReader::Next_Message ||
             Next == Recording::cMcapReader::Next_Skipped) {
        if (Next == Recording::cMcapReader::Next_Skipped) {
          Log.Warning("Replay: " + Error);
          continue;
        }
        const auto Found = Replayed.find(Pending.ChannelID);
        if (Found == Replayed.end()) continue;
        PendingNs = Pending.LogTime > Plan.FirstNs ? Pending.LogTime - Plan.FirstNs : 0;
        if (PendingNs < SkipBelow) continue;
        Channel = &Found->second;
        break;
      }
      Lock.lock();
      if (Restart) continue;  // a seek came meanwhile
      if (Next == Recording::cMcapReader::Next_Message) {
        PendingChannel = Channel;
        // Skipping ends with the first message at or after the position. After a seek to 5 s,
        // stamps 4, 6, 4.5 lose the 4, but 4.5 is sent right after 6, as in the file.
        SkipBelow = 0;
        continue;
      }
      if (Next == Recording::cMcapReader::Next_Fault) {
        SetState(tReplayStatus::State_Ended);
        Lock.unlock();
        Log.Error("Replay: " + Error);
        Lock.lock();
        continue;
      }
      if (Settings.Loop && Plan.Messages == 0) {
        SetState(tReplayStatus::State_Ended);
        Lock.unlock();
        Log.Warning("Replay of " + Settings.File + " ended: it holds no message to play, so it does not loop");
        Lock.lock();
        continue;
      }
      if (Settings.Loop) {
        // The next round begins when this one's end is due (at least a
        // millisecond after it began, so that a recording of one instant
        // does not spin).
        const uint64_t Of = Plan.LastNs - Plan.FirstNs;
        // Counted from the old Anchor, not from now, so that rounds do not drift, and worked out
        // before AnchorNs is reset. With Anchor at 100 s, AnchorNs 4 s, a length of 10 s and rate
        // 2, the next round starts at 100 + 6 / 2 = 103 s.
        Anchor = std::max(Anchor + Scaled(Of - std::min(Of, AnchorNs), Rate), RoundBegan + std::chrono::milliseconds(1));
        RoundBegan = Anchor;
        AnchorNs = 0;
        Restart = true;
        continue;
      }
      SetState(tReplayStatus::State_Ended);
      const uint64_t SentNow = Sent;
      Lock.unlock();
      Log.Info("Replay of " + Settings.File + " ended: " + Counted(SentNow, "message") + " sent");
      Lock.lock();
      continue;
    }
    // Due when the schedule reaches it; one that lies behind the schedule
    // (a file not in time order) goes at once.
    tClock::time_point Due = Anchor;
    // Worked out again after each wake-up, so a changed anchor or rate counts at once. With
    // PendingNs 5 s, AnchorNs 2 s and rate 0.5 the message is due 6 s after Anchor.
    if (PendingNs > AnchorNs) Due += Scaled(PendingNs - AnchorNs, Rate);
    if (tClock::now() < Due) {
      Changed.wait_until(Lock, Due);
      continue;
    }
    const tReplayPlan::tChannel Channel = *PendingChannel;
    // Cleared before the unlock, so the message goes out once and the next pass reads on. Pending
    // stays valid, since this thread alone uses it.
    PendingChannel = nullptr;
    ++Sent;
    Lock.unlock();
    if (Channel.Typed)
      Host.Publish(Channel.Sender, Channel.HostChannel, std::move(Pending.Data), Pending.PublishTime);
    else
      Host.SendReplayed(Channel.Sender, Channel.To, TextOf(Pending.Data));
    Lock.lock();
  }
}

}  // namespace Server
}  // namespace Dravon
