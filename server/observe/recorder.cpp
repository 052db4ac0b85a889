#include "server/observe/recorder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "recording/mcap-writer.h"
#include "application/utc-text.h"
#include "server/observe/message-json.h"
#include "server/host/channels.h"

namespace Dravon {
namespace Server {

namespace {



bool IsRecordingName(const std::string& Name) {
  return Name.size() > 12 && Name.compare(0, 7, "dravon-") == 0 && Name.compare(Name.size() - 5, 5, ".mcap") == 0;
}

}  // namespace

// One recording file and its channels. Recorder thread only.
class cRecorder::cFile {
 public:
  cFile(cRecorder& aRecorder) : Recorder(aRecorder) {}

  bool Open(std::string* Error) {
    const uint64_t Now = WallClockNs();
    Recording::tMcapOptions Options;
    Options.Library = Recorder.Library;
    Options.Compression = Recorder.Settings.Compression == "none" ? "" : Recorder.Settings.Compression;
    Options.ChunkBytes = Recorder.Settings.ChunkBytes;
    // Names sort as the recordings were made: a name taken already (a
    // split within the same millisecond, a clock set back) moves on by a
    // millisecond.
    uint64_t Named = std::max(Now, Recorder.LastNamed + 1000000);
    for (int Try = 0;; ++Try, Named += 1000000) {
      Path = Recorder.Settings.Directory + "/" + FileName(static_cast<int64_t>(Named));
      Writer.reset(new Recording::cMcapWriter);
      if (Writer->Open(Path, Options, Error)) break;
      if (errno != EEXIST || Try == 999) return false;
    }
    Recorder.LastNamed = Named;
    Started = std::chrono::steady_clock::now();
    Schema = Writer->AddSchema(MessageJsonSchemaName, "jsonschema", MessageJsonSchema);
    std::map<std::string, std::string> Values = Recorder.Metadata;
    Values["start"] = UtcText(Now);
    for (const auto& Plugin : Recorder.Plugins)
      Values[(Plugin.Replayed ? "replay " : "plugin ") + Plugin.ID] =
          Plugin.Path + " " + Plugin.Name + " " + std::to_string(Plugin.Version);
    if (!Writer->WriteMetadata("dravon", Values, Error)) return false;
    for (const auto& Plugin : Recorder.Plugins)
      TextChannel("/" + TopicName(Plugin.ID), SenderMetadata(Plugin.ID, Plugin.Replayed), false);
    if (Recorder.Settings.LogLevel != 0) TextChannel("/dravon/log", {}, true);
    DefineNew();
    return true;
  }

  // The typed channels advertised since the last look, defined before
  // their first message: the recording lists what the live view listed.
  void DefineNew() {
    std::vector<const tTypedChannel*> New;
    {
      std::lock_guard<std::mutex> Lock(Recorder.TypedMutex);
      New.assign(Recorder.KnownTyped.begin() + static_cast<std::ptrdiff_t>(TypedDefined), Recorder.KnownTyped.end());
      TypedDefined = Recorder.KnownTyped.size();
    }
    for (const tTypedChannel* Channel : New) TypedChannel(*Channel);
  }

  // Write_Full: the file has no channel id left for a new topic (nothing
  // was written); the caller goes on in a new file.
  enum tWrite { Write_Done, Write_Full, Write_Failed };
  tWrite Write(const tQueued& Message, std::string* Error) {
    if (Message.What == tQueued::What_Typed) {
      const uint16_t ID = TypedChannel(*Message.Typed);
      if (ID == 0) return Write_Full;
      return Put(ID, Message.Time, Message.DataTime, Message.Text, Error);
    }
    const bool ToClient = Message.What == tQueued::What_Text && Message.Kind != tObserved::Kind_Client &&
                          !Message.To.empty() && !IsPlugin(Message.To);
    Payload.clear();  // its room kept for the next message
    if (Message.What == tQueued::What_Log)
      Payload.assign(LogJson(std::atoi(Message.To.c_str()), Message.From, Message.Text, Message.Time));
    else if (Message.Kind == tObserved::Kind_Client)
      AppendMessageJson(&Payload, Message.Text, "from", Message.From);
    else if (ToClient)
      AppendMessageJson(&Payload, Message.Text, "to", Message.To);
    else
      AppendMessageJson(&Payload, Message.Text);
    // A sender's messages come in runs: the channel of the last one's
    // sender and recipient is at hand.
    if (Last.ID == 0 || Last.What != Message.What || Last.Kind != Message.Kind || Last.From != Message.From ||
        Last.To != Message.To) {
      const uint16_t ID = Channel(Message, ToClient);
      if (ID == 0) return Write_Full;
      Last = {Message.What, Message.Kind, Message.From, Message.To, ID};
    }
    return Put(Last.ID, Message.Time, Message.Time, Payload, Error);
  }

 private:
  // The text (or the log's) channel of a message, made when it is new; 0
  // when the file has no id left.
  uint16_t Channel(const tQueued& Message, bool ToClient) {
    std::string Topic;
    Recording::tStringMap Metadata;
    if (Message.What == tQueued::What_Log) {
      Topic = "/dravon/log";
    } else if (Message.Kind == tObserved::Kind_Client) {
      Topic = Message.To.empty() ? "/dravon/from-clients" : "/" + TopicName(Message.To) + "/from-clients";
      Metadata = {{"kind", "client"}};
      if (!Message.To.empty()) Metadata["to"] = Message.To;
    } else {
      Topic = "/" + TopicName(Message.From) +
              (Message.To.empty() ? "" : ToClient ? "/to-clients" : "/to/" + TopicName(Message.To));
      Metadata = SenderMetadata(Message.From, Message.Kind == tObserved::Kind_Replay);
      if (!Message.To.empty()) Metadata["to"] = ToClient ? "clients" : Message.To;
    }
    return TextChannel(Topic, Metadata, Message.What == tQueued::What_Log);
  }

  tWrite Put(uint16_t ID, uint64_t LogTime, uint64_t PublishTime, const std::string& Payload, std::string* Error) {
    if (Sequences.size() <= ID) Sequences.resize(static_cast<size_t>(ID) + 1, 0);
    uint32_t& Sequence = Sequences[ID];
    return Writer->WriteMessage(ID, Sequence++, LogTime, PublishTime, Payload, Error) ? Write_Done : Write_Failed;
  }

  Recording::tStringMap SenderMetadata(const std::string& ID, bool Replayed) const {
    Recording::tStringMap Metadata{{"kind", Replayed ? "replay" : "plugin"}, {"id", ID}};
    for (const auto& Plugin : Recorder.Plugins)
      if (Plugin.ID == ID) {
        Metadata["name"] = Plugin.Name;
        Metadata["version"] = std::to_string(Plugin.Version);
        Metadata["interface"] = std::to_string(Plugin.InterfaceVersion);
      }
    return Metadata;
  }

  // A text (or the log's) channel of Topic: the one made, or a new one;
  // 0 when the file has no id left.
  uint16_t TextChannel(const std::string& Topic, const Recording::tStringMap& Metadata, bool Log) {
    auto Found = Channels.find(Topic);
    if (Found != Channels.end()) return Found->second;
    uint16_t SchemaID = Schema;
    Recording::tStringMap Given = Metadata;
    if (Log) {
      if (LogSchema == 0) LogSchema = Writer->AddSchema(LogJsonSchemaName, "jsonschema", LogJsonSchema);
      SchemaID = LogSchema;
      Given = {{"kind", "log"}};
    }
    const uint16_t ID = Writer->AddChannel(SchemaID, Topic, "json", Given);
    if (ID != 0) Channels.emplace(Topic, ID);
    return ID;
  }

  uint16_t TypedChannel(const tTypedChannel& Typed) {
    auto Found = TypedChannels.find(Typed.ID);
    if (Found != TypedChannels.end()) return Found->second;
    const Plugins::tChannelAdvert& Advert = Typed.Advert;
    // One schema record per schema, however many channels share it.
    const std::string Key = Advert.SchemaName + '\0' + Advert.SchemaEncoding + '\0' + Advert.Schema;
    auto Known = Schemas.find(Key);
    if (Known == Schemas.end())
      Known = Schemas.emplace(Key, Writer->AddSchema(Advert.SchemaName, Advert.SchemaEncoding, Advert.Schema)).first;
    const uint16_t ID = Writer->AddChannel(Known->second, Typed.Topic, Advert.MessageEncoding,
                                           SenderMetadata(Typed.Owner, Typed.Replayed));
    if (ID != 0) TypedChannels.emplace(Typed.ID, ID);
    return ID;
  }

 public:
  bool IsPlugin(const std::string& ID) const {
    for (const auto& Plugin : Recorder.Plugins)
      if (Plugin.ID == ID) return true;
    return false;
  }

  bool Flush(std::string* Error) { return Writer->FlushChunk(Error); }
  bool Close(std::string* Error) { return Writer->Close(Error); }
  bool IsSplitDue() const {
    const auto& Settings = Recorder.Settings;
    return (Settings.SplitBytes != 0 && Writer->GetBytesWritten() + Writer->GetChunkBytes() >= Settings.SplitBytes) ||
           (Settings.SplitSeconds != 0 &&
            std::chrono::steady_clock::now() - Started >= std::chrono::seconds(Settings.SplitSeconds));
  }
  uint64_t GetBytes() const { return Writer->GetBytesWritten(); }
  uint64_t GetMessagesOnDisk() const { return Writer->GetMessagesOnDisk(); }
  uint64_t GetMessages() const { return Writer->GetMessageCount(); }  // accepted for it
  const std::string& GetPath() const { return Path; }

 private:
  cRecorder& Recorder;
  std::unique_ptr<Recording::cMcapWriter> Writer;
  std::string Path;
  uint16_t Schema = 0, LogSchema = 0;
  struct {
    tQueued::tWhat What;
    tObserved::tKind Kind;
    std::string From, To;
    uint16_t ID;                                                  // 0: none yet
  } Last{tQueued::What_Text, tObserved::Kind_Plugin, "", "", 0};  // the last text message's channel
  std::map<std::string, uint16_t> Channels;        // text and log channels, by topic
  std::map<uint32_t, uint16_t> TypedChannels;      // by the host's channel ID
  std::vector<uint32_t> Sequences;                 // the next sequence number, by channel ID
  std::string Payload;                             // the message being written
  std::map<std::string, uint16_t> Schemas;         // the typed channels' schemas
  size_t TypedDefined = 0;                         // of Recorder.KnownTyped
  std::chrono::steady_clock::time_point Started;
};

cRecorder::cRecorder(tRecordSettings aSettings, cPluginHost& aHost, cLog& aLog, std::string aLibrary,
                     std::map<std::string, std::string> aMetadata)
    : Settings(std::move(aSettings)),
      Host(aHost),
      Log(aLog),
      Library(std::move(aLibrary)),
      Metadata(std::move(aMetadata)) {}

cRecorder::~cRecorder() { Stop(); }

std::string cRecorder::FileName(int64_t UnixNanoseconds) {
  // The UTC text without its separators: names sort as times do.
  std::string Name = "dravon-";
  for (char Character : UtcText(static_cast<uint64_t>(std::max<int64_t>(UnixNanoseconds, 0))))
    if (Character != '-' && Character != ':') Name += Character;
  return Name + ".mcap";
}

bool cRecorder::Start(std::string* Error) {
  std::unique_lock<std::mutex> Lock(Mutex);
  if (Recording) {
    *Error = "recording already";
    return false;
  }
  if (Thread.joinable()) {  // ended by a failure: gone already
    Lock.unlock();
    Thread.join();
    Lock.lock();
  }
  // The plugins as they are now: the recorder's thread must not ask the
  // host, which unloads plugins while the recorder writes their last words.
  Plugins = Host.GetPlugins();
  {
    std::lock_guard<std::mutex> Typed(TypedMutex);
    KnownTyped = Host.GetChannels();
  }
  // The first file is made here, so that a fault is the caller's answer.
  std::unique_ptr<cFile> File(new cFile(*this));
  if (!File->Open(Error)) {
    Status.State = tRecordStatus::State_Error;
    Status.Error = *Error;
    return false;
  }
  Recording = true;
  Stopping = false;
  Status.State = tRecordStatus::State_On;
  Status.File = File->GetPath();
  Status.FileMessages = Status.FileBytes = Status.FileDropped = 0;
  Status.Error.clear();
  const std::string Path = File->GetPath();
  cFile* Opened = File.release();
  Thread = std::thread([this, Opened] {
    Current.reset(Opened);
    Run();
  });
  // Not under the lock: the line comes back to the recorder as a log line.
  Lock.unlock();
  Log.Info("Recording into " + Path);
  return true;
}

bool cRecorder::Stop(std::string* Error) {
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    if (!Recording && !Thread.joinable()) {
      if (Error != nullptr) *Error = "not recording";
      return false;
    }
    Stopping = true;
  }
  Changed.notify_all();
  if (Thread.joinable()) Thread.join();
  return true;
}

tRecordStatus cRecorder::GetStatus() const {
  std::lock_guard<std::mutex> Lock(Mutex);
  return Status;
}

void cRecorder::Observe(const tObserved& Observed) {
  if (!Settings.Senders.empty() &&
      std::find(Settings.Senders.begin(), Settings.Senders.end(), Observed.From) == Settings.Senders.end())
    return;
  Enqueue(tQueued::What_Text, Observed.Kind, Observed.From, Observed.To, Observed.Text, Observed.AcceptedNs, nullptr,
          0);
}

void cRecorder::Advertised(const tTypedChannel& Channel) {
  std::lock_guard<std::mutex> Lock(TypedMutex);
  KnownTyped.push_back(&Channel);
}

void cRecorder::ObserveTyped(const tObservedTyped& Observed) {
  const std::string& From = Observed.Channel.Owner;
  if (!Settings.Senders.empty() && std::find(Settings.Senders.begin(), Settings.Senders.end(), From) == Settings.Senders.end())
    return;
  static const std::string None;
  Enqueue(tQueued::What_Typed, tObserved::Kind_Plugin, None, None, Observed.Data, Observed.AcceptedNs,
          &Observed.Channel, Observed.DataNs);
}

void cRecorder::LogLine(const tLogLine& Line) {
  if (Settings.LogLevel == 0 || Line.Level < Settings.LogLevel) return;
  Enqueue(tQueued::What_Log, tObserved::Kind_Plugin, Line.Name, std::to_string(Line.Level), Line.Message, Line.Ns,
          nullptr, 0);
}

void cRecorder::Enqueue(tQueued::tWhat What, tObserved::tKind Kind, const std::string& From, const std::string& To,
                        const std::string& Text, uint64_t Time, const tTypedChannel* Typed, uint64_t DataTime) {
  const size_t Bytes = From.size() + To.size() + Text.size();
  const bool IsTyped = What == tQueued::What_Typed;  // as Unpack tells it
  const size_t Record = sizeof(tPackedHead) + (IsTyped ? sizeof(tPackedTyped) : 0) + Bytes;
  std::lock_guard<std::mutex> Lock(Mutex);
  if (!Recording) return;
  // (The head keeps 32-bit sizes: a message past them is refused as one
  // past the bound; none comes where size_t has 32 bits.)
  if (Queued >= Settings.QueueLimit || Bytes > Settings.QueueBytes - QueuedBytes ||
      (static_cast<uint64_t>(Bytes) >> 32) != 0) {
    ++Status.Dropped;
    ++Status.FileDropped;
    // Said by the recorder's thread after its next batch (a queue full of
    // messages has woken it already).
    return;
  }
  const bool HalfTheBytes = QueuedBytes < Settings.QueueBytes / 2 && QueuedBytes + Bytes >= Settings.QueueBytes / 2;
  QueuedBytes += Bytes;
  const tPackedHead Head{Time,
                         static_cast<uint32_t>(From.size()),
                         static_cast<uint32_t>(To.size()),
                         static_cast<uint32_t>(Text.size()),
                         static_cast<uint8_t>(What),
                         static_cast<uint8_t>(Kind)};
  char* At = Queue.Grow(Record);
  std::memcpy(At, &Head, sizeof Head);
  At += sizeof Head;
  if (IsTyped) {
    const tPackedTyped Channel{DataTime, Typed};
    std::memcpy(At, &Channel, sizeof Channel);
    At += sizeof Channel;
  }
  std::memcpy(At, From.data(), From.size());
  std::memcpy(At + From.size(), To.data(), To.size());
  std::memcpy(At + From.size() + To.size(), Text.data(), Text.size());
  // The lines that the next messages fill, fetched for writing now: the
  // recorder's thread read them last, and a store that waits for its line
  // holds the sender up at its next lock.
  if (Queue.Capacity() - Queue.Size() >= 2 * 64) {
    __builtin_prefetch(Queue.Data() + Queue.Size(), 1);
    __builtin_prefetch(Queue.Data() + Queue.Size() + 64, 1);
  }
  // The recorder's thread takes the queue on its own clock; a sender wakes
  // it only for a burst that would fill the queue. (A wake-up costs the
  // sender more than the call: the woken thread is run beside its waker.)
  if (++Queued == WakeAt() || HalfTheBytes) Changed.notify_one();
}

void cRecorder::Unpack(const cPacked& Packed, size_t* At, tQueued* Message) {
  tPackedHead Head;
  std::memcpy(&Head, Packed.Data() + *At, sizeof Head);
  *At += sizeof Head;
  Message->What = static_cast<tQueued::tWhat>(Head.What);
  Message->Kind = static_cast<tObserved::tKind>(Head.Kind);
  Message->Time = Head.Time;
  Message->Typed = nullptr;
  Message->DataTime = 0;
  if (Message->What == tQueued::What_Typed) {
    tPackedTyped Channel;
    std::memcpy(&Channel, Packed.Data() + *At, sizeof Channel);
    *At += sizeof Channel;
    Message->Typed = Channel.Channel;
    Message->DataTime = Channel.DataTime;
  }
  Message->From.assign(Packed.Data() + *At, Head.FromSize);
  *At += Head.FromSize;
  Message->To.assign(Packed.Data() + *At, Head.ToSize);
  *At += Head.ToSize;
  Message->Text.assign(Packed.Data() + *At, Head.TextSize);
  *At += Head.TextSize;
}

void cRecorder::cPacked::Reserve(size_t Size) {
  std::unique_ptr<char[]> Larger(new char[Size]);  // not zeroed: Grow's caller writes it
  if (Used != 0) std::memcpy(Larger.get(), Bytes.get(), Used);
  Bytes.swap(Larger);
  Room = Size;
}

bool RecordLogLevel(const std::string& Word, int* Level) {
  static const struct {
    const char* Word;
    int Level;
  } Levels[] = {{"none", 0}, {"error", 4}, {"warning", 3}, {"info", 2}, {"debug", 1}};
  for (const auto& One : Levels)
    if (Word == One.Word) {
      *Level = One.Level;
      return true;
    }
  return false;
}

bool cRecorder::CloseCurrent(std::string* Error) {
  const bool Closed = Current->Close(Error);
  ClosedBytes += Current->GetBytes();
  ClosedMessages += Current->GetMessagesOnDisk();
  return Closed;
}

bool cRecorder::NextFile(const char* Why, std::string* Error) {
  // The next file is opened once this one is closed: the messages after it
  // go there, nothing is lost between them.
  const std::string Done = Current->GetPath();
  if (!CloseCurrent(Error)) {
    Current.reset();
    return false;
  }
  Current.reset(new cFile(*this));
  if (!Current->Open(Error)) return false;
  Log.Info("Recording into " + Current->GetPath() + " (after " + Done + Why + ")");
  Prune(Current->GetPath());
  std::lock_guard<std::mutex> Lock(Mutex);
  Status.File = Current->GetPath();
  Status.FileMessages = Status.FileBytes = Status.FileDropped = 0;
  return true;
}

void cRecorder::Run() {
  // A batch larger than this is not kept for the next.
  const size_t MostKeptBytes = 16 * 1024 * 1024;
  cPacked Batch;
  bool Quiet = true;  // the last batch was empty
  tQueued Message;
  auto LastFlush = std::chrono::steady_clock::now();
  std::string Error;
  std::unique_lock<std::mutex> Lock(Mutex);
  ClosedBytes = Status.Bytes;
  ClosedMessages = Taken = Status.Messages;
  for (;;) {
    // A batch gathers for BatchMs (IdleMs when the last one was empty, so
    // that a quiet recorder seldom wakes) and the flush's time at most;
    // only a burst that fills the queue half way ends it sooner.
    const auto FlushDue = LastFlush + std::chrono::milliseconds(Settings.FlushMs);
    const auto Gathered = std::chrono::steady_clock::now() + std::chrono::milliseconds(Quiet ? IdleMs : BatchMs);
    Changed.wait_until(Lock, std::min(FlushDue, Gathered),
                       [this] { return Queued >= WakeAt() || QueuedBytes >= Settings.QueueBytes / 2 || Stopping; });
    Batch.Clear();
    Batch.Swap(Queue);  // each keeps its room: the senders append into what the last batch had
    Quiet = Queued == 0;
    Queued = QueuedBytes = 0;
    const bool Ending = Stopping;
    Lock.unlock();
    Current->DefineNew();
    bool Good = true;
    for (size_t At = 0; At < Batch.Size();) {
      Unpack(Batch, &At, &Message);
      ++Taken;
      cFile::tWrite Result = Current->Write(Message, &Error);
      if (Result == cFile::Write_Full) {
        Good = NextFile(", whose channel ids were all taken", &Error);
        if (Good) Result = Current->Write(Message, &Error);
        if (Good && Result == cFile::Write_Full) Error = Current->GetPath() + ": no channel id for a new file";
      }
      if (!(Good = Good && Result == cFile::Write_Done)) break;
      if (Current->IsSplitDue() && !(Good = NextFile("", &Error))) break;
    }
    // A burst of large messages leaves no great buffer behind.
    if (Batch.Capacity() > MostKeptBytes) Batch.Release();
    if (Good && (Ending || std::chrono::steady_clock::now() - LastFlush >= std::chrono::milliseconds(Settings.FlushMs))) {
      Good = Ending ? Current->Close(&Error) : Current->Flush(&Error);
      LastFlush = std::chrono::steady_clock::now();
    }
    if (!Good) {
      Failed(Error);
      return;
    }
    Lock.lock();
    // Counted once on the disk: what waits in the open chunk is not yet.
    Status.Messages = ClosedMessages + Current->GetMessagesOnDisk();
    Status.Bytes = ClosedBytes + Current->GetBytes();
    Status.FileMessages = Current->GetMessages();
    Status.FileBytes = Current->GetBytes();
    if (Status.Dropped != DropsSaid) {
      DropsSaid = Status.Dropped;
      // The line carries the whole count: the limit's own note of the lines
      // it held back would count batches, not messages.
      std::string HeldBack;
      if (DropLog.Pass(&HeldBack)) {
        Lock.unlock();
        Log.Warning("Recorder: the disk does not keep up; messages dropped, " + std::to_string(DropsSaid) +
                    " since the start");
        Lock.lock();
      }
    }
    if (Ending) {
      ClosedBytes = Status.Bytes;
      Status.State = tRecordStatus::State_Off;
      Recording = false;
      const std::string Done = Current->GetPath();
      Lock.unlock();
      Current.reset();
      Log.Info("Recording stopped: " + Done + " closed");
      Prune("");
      return;
    }
  }
}

void cRecorder::Failed(const std::string& Why) {
  uint64_t Lost = 0, FileMessages = 0, FileBytes = 0;
  {
    std::string Ignored;
    if (Current) {
      CloseCurrent(&Ignored);  // as far as it goes: the chunks written stay readable
      FileMessages = Current->GetMessagesOnDisk();
      FileBytes = Current->GetBytes();
    }
    Current.reset();
    std::lock_guard<std::mutex> Lock(Mutex);
    // What was taken for the file and is not on the disk, and what still
    // waits, is dropped: the count of recorded messages is what the files hold.
    Lost = Taken - ClosedMessages + Queued;
    Status.Messages = ClosedMessages;
    Status.Bytes = ClosedBytes;
    Status.Dropped += Lost;
    Status.FileDropped += Lost;
    Status.FileMessages = FileMessages;
    Status.FileBytes = FileBytes;
    Status.State = tRecordStatus::State_Error;
    Status.Error = Why;
    Recording = false;
    Queue.Clear();
    Queued = 0;
  }
  Log.Error("Recording stopped: " + Why + "; " + std::to_string(Lost) + " message" + (Lost == 1 ? "" : "s") +
            " not written; the robot goes on");
}

void cRecorder::Prune(const std::string& Keep) {
  if (Settings.MaxBytes == 0) return;
  std::vector<std::pair<std::string, uint64_t>> Files;
  uint64_t Total = 0;
  if (DIR* Directory = opendir(Settings.Directory.c_str())) {
    while (dirent* Entry = readdir(Directory)) {
      const std::string Name = Entry->d_name;
      struct stat Status;
      if (!IsRecordingName(Name) || stat((Settings.Directory + "/" + Name).c_str(), &Status) != 0) continue;
      Files.emplace_back(Settings.Directory + "/" + Name, static_cast<uint64_t>(Status.st_size));
      Total += static_cast<uint64_t>(Status.st_size);
    }
    closedir(Directory);
  }
  std::sort(Files.begin(), Files.end());  // the names sort by their start
  for (const auto& File : Files) {
    if (Total <= Settings.MaxBytes) break;
    if (File.first == Keep) continue;
    if (unlink(File.first.c_str()) == 0) {
      Total -= File.second;
      Log.Info("Recording " + File.first + " deleted: the recordings held more than " +
               std::to_string(Settings.MaxBytes) + " bytes");
    } else {
      Log.Warning("Recording " + File.first + " cannot be deleted: " + std::strerror(errno));
    }
  }
}

}  // namespace Server
}  // namespace Dravon
