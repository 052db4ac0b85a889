// dravon-plugin-host: runs one isolated plugin for dravon-server, which
// starts it with the link (server/host/isolation/link.h) at descriptor 3,
// the link's rings (ring.h) at descriptor 4 (mapped, then closed) and the
// plugin's stdout and stderr going into its log. The plugin's file is
// opened here, never in the server: whatever its code does (a crash, an
// abort, an exit, memory without end) ends this process alone.
//
// The plugin sees the operations of loader/plugin-api.h as in the server:
// its messages wait in the server's box and come here a batch at a time,
// when the plugin has handled the last; SendMessage is true once the message
// is on its way (the server's answer would cost a round trip per message);
// SendMessageTo waits for the server's answer. What the plugin sends goes
// into the ring by its own thread (a copy; a wake-up byte on the socket only
// when the server's reader sleeps). Each waiting thread spins briefly while
// messages come fast (threads/spin.h). The end of the link (the server
// gone) ends the process at once; a plugin that closed or replaced the
// link's descriptor ends it too, once a wake-up or a wait finds it so.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cxxabi.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "loader/loader.h"
#include "loader/plugin-api.h"
#include "server/host/channels.h"
#include "server/host/isolation/link.h"
#include "server/host/isolation/ring.h"
#include "threads/spin.h"

namespace {

using namespace Dravon;
using Server::Link::cFrame;
using Server::Link::cFrameWriter;

const int LinkFd = 3;
const int RingFd = 4;  // the rings' memfd, closed once mapped

// The threads' shared state is never destroyed: a plugin may call exit()
// while other threads wait on it, and a condition variable destroyed under
// a waiter hangs the exit.

// The rings (ring.h), mapped from descriptor 4 at the start.
Server::Link::cRingWriter* ToServer = nullptr;
Server::Link::cRingReader* FromServer = nullptr;

bool LinkIsOurs();
[[noreturn]] void LinkLost();

// Frames go into the ring at once, by the thread that has them, one at a
// time.
std::mutex& OutMutex = *new std::mutex;

bool Write(const std::string& Frames) {
  std::lock_guard<std::mutex> Lock(OutMutex);
  // Main's thread may be cancelled (a stop) anywhere it may be: not in the
  // middle of a frame, which would leave the ring with half of one. A
  // cancellation that comes meanwhile acts at the next cancellation point
  // after this.
  int CancelState = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &CancelState);
  const bool Written = ToServer->Write(Frames.data(), Frames.size(), [] { return true; });
  pthread_setcancelstate(CancelState, nullptr);
  return Written;
}

// A wake-up byte for the server's reader, which sleeps: on the link as
// this process was given it, or the process ends.
bool WakeServer() {
  if (!LinkIsOurs()) LinkLost();
  return Server::Link::SendWakeUp(LinkFd);
}

// Ends the process: what was written is in the ring, which the server
// reads after the end.
[[noreturn]] void End(int Status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(Status);
}

// Messages in order: a vector taken from the front, whose room is kept
// from one batch to the next (a deque's blocks were made on the link's
// thread and freed on the plugin's, one for every eight messages).
class cMessageQueue {
 public:
  bool empty() const { return Front == Held.size(); }
  size_t size() const { return Held.size() - Front; }
  Messages::tMessageData& front() { return Held[Front]; }
  void pop_front() {
    if (++Front < Held.size()) return;
    Held.clear();
    Front = 0;
  }
  // Takes Batch's messages after those held; Batch is left empty (with
  // room, when it took the held vector's: an empty queue holds none, as
  // pop_front clears it).
  void Append(std::vector<Messages::tMessageData>* Batch) {
    if (empty()) {
      Held.swap(*Batch);
    } else {
      for (auto& Message : *Batch) Held.push_back(std::move(Message));
      Batch->clear();
    }
  }

 private:
  std::vector<Messages::tMessageData> Held;
  size_t Front = 0;
};

// The messages of the batch that came last, and whether the next is asked for.
std::mutex& QueueMutex = *new std::mutex;
std::condition_variable& QueueChanged = *new std::condition_variable;
cMessageQueue& Queue = *new cMessageQueue;  // guarded by QueueMutex
std::atomic<size_t> Queued{0};            // its size, read without the lock
bool Asked = false;                       // guarded by QueueMutex

// Asks for the next batch once the queue is empty. QueueMutex held.
void AskIfEmpty() {
  if (!Queue.empty() || Asked) return;
  Asked = true;
  std::string Frame;
  cFrameWriter(&Frame).Begin(Server::Link::Kind_Want).Finish();
  Write(Frame);
}

// The answer to a question (SendMessageTo, AdvertiseChannel,
// SubscribeChannel): its number and text.
std::mutex& QuestionMutex = *new std::mutex;  // one question at a time
std::mutex& AnswerMutex = *new std::mutex;
std::condition_variable& Answered = *new std::condition_variable;
bool HasAnswer = false;        // guarded by AnswerMutex
uint32_t AnswerNumber = 0;     // guarded by AnswerMutex
std::string& AnswerText = *new std::string;  // guarded by AnswerMutex

// Writes Frame and waits for its answer; false when the link is gone.
bool Ask(const std::string& Frame, uint32_t* Number, std::string* Text) {
  std::lock_guard<std::mutex> One(QuestionMutex);
  {
    std::lock_guard<std::mutex> Lock(AnswerMutex);
    HasAnswer = false;
  }
  if (!Write(Frame)) return false;
  std::unique_lock<std::mutex> Lock(AnswerMutex);
  Answered.wait(Lock, [] { return HasAnswer; });
  *Number = AnswerNumber;
  if (Text != nullptr) *Text = AnswerText;
  return true;
}

// The channels the server gave this plugin, for Publish to refuse others
// without asking.
std::mutex& ChannelsMutex = *new std::mutex;
std::set<uint32_t>& OwnChannels = *new std::set<uint32_t>;  // guarded by ChannelsMutex

// Once the plugin subscribes typed channels, its reads go through this
// (guarded by QueueMutex).
std::atomic<bool> Subscribes{false};
Server::cSplitInbox& Inbox = *new Server::cSplitInbox(100000);

std::mutex& StartMutex = *new std::mutex;
std::condition_variable& Started = *new std::condition_variable;
bool StartGiven = false, StopGiven = false;  // guarded by StartMutex
pthread_t MainThread;
bool MainRunning = false;  // guarded by StartMutex

thread_local Threads::cSpinner WaitSpinner(Server::Link::SpinWindow);

void HostWaitForMessage(Plugins::tPluginID) {
  std::unique_lock<std::mutex> Lock(QueueMutex);
  AskIfEmpty();
  if (!Queue.empty() || Inbox.HasHeld()) return;
  Lock.unlock();
  WaitSpinner.SpinThenSleep([] { return Queued.load(std::memory_order_acquire) != 0; },
                            [&Lock] {
                              Lock.lock();
                              QueueChanged.wait(Lock, [] { return !Queue.empty(); });
                            });
}

bool HostWaitForMessageTimed(Plugins::tPluginID, unsigned int TimeoutMs) {
  std::unique_lock<std::mutex> Lock(QueueMutex);
  AskIfEmpty();
  if (Inbox.HasHeld()) return true;
  return QueueChanged.wait_for(Lock, std::chrono::milliseconds(TimeoutMs), [] { return !Queue.empty(); });
}

// The front of the batch. QueueMutex held.
bool TakeQueued(Messages::tMessageData* Message) {
  if (Queue.empty()) {
    AskIfEmpty();
    return false;
  }
  // The next batch is asked for when the plugin comes back for more: then
  // it has handled all of this one.
  *Message = std::move(Queue.front());
  Queue.pop_front();
  Queued.store(Queue.size(), std::memory_order_release);
  return true;
}

bool HostGetMessage(Plugins::tPluginID, Messages::tMessageData* Message) {
  std::lock_guard<std::mutex> Lock(QueueMutex);
  if (!Subscribes.load(std::memory_order_acquire)) return TakeQueued(Message);
  return Inbox.GetText(&TakeQueued, Message);
}

bool HostGetChannelMessage(Plugins::tPluginID, Plugins::tChannelMessage* Message) {
  std::lock_guard<std::mutex> Lock(QueueMutex);
  if (!Subscribes.load(std::memory_order_acquire)) return false;
  return Inbox.GetTyped(&TakeQueued, Message);
}

uint32_t HostAdvertiseChannel(Plugins::tPluginID, Plugins::tChannelAdvert Advert, std::string* Error) {
  std::string Frame;
  cFrameWriter(&Frame)
      .Begin(Server::Link::Kind_Advertise)
      .Text(Advert.Topic)
      .Text(Advert.SchemaName)
      .Text(Advert.SchemaEncoding)
      .Text(Advert.Schema)
      .Text(Advert.MessageEncoding)
      .Finish();
  uint32_t Channel = 0;
  if (!Ask(Frame, &Channel, Error)) {
    *Error = "the link to the server is gone";
    return 0;
  }
  if (Channel != 0) {
    std::lock_guard<std::mutex> Lock(ChannelsMutex);
    OwnChannels.insert(Channel);
  }
  return Channel;
}

bool HostPublish(Plugins::tPluginID, uint32_t Channel, std::string Data, uint64_t TimeNs) {
  if (Data.size() > Server::cChannelTable::MostDataBytes) return false;
  {
    std::lock_guard<std::mutex> Lock(ChannelsMutex);
    if (OwnChannels.count(Channel) == 0) return false;
  }
  std::string Frame;
  cFrameWriter(&Frame)
      .Begin(Server::Link::Kind_Publish)
      .Number(Channel)
      .Number(static_cast<uint32_t>(TimeNs & 0xffffffffu))
      .Number(static_cast<uint32_t>(TimeNs >> 32))
      .Text(Data)
      .Finish();
  return Write(Frame);
}

bool HostSubscribeChannel(Plugins::tPluginID, std::string Topic, std::string* Error) {
  std::string Frame;
  cFrameWriter(&Frame).Begin(Server::Link::Kind_Subscribe).Text(Topic).Finish();
  uint32_t Done = 0;
  if (!Ask(Frame, &Done, Error)) {
    *Error = "the link to the server is gone";
    return false;
  }
  if (Done == 1) Subscribes.store(true, std::memory_order_release);
  return Done == 1;
}

bool HostSendMessage(Messages::tMessageData Message) {
  std::string Frame;
  cFrameWriter(&Frame).Begin(Server::Link::Kind_Send).Text(Message.Message).Finish();
  return Write(Frame);
}

bool HostSendMessageTo(Plugins::tPluginID To, Messages::tMessageData Message) {
  std::string Frame;
  cFrameWriter(&Frame).Begin(Server::Link::Kind_SendTo).Text(To).Text(Message.Message).Finish();
  uint32_t Sent = 0;
  return Ask(Frame, &Sent, nullptr) && Sent == 1;
}

void HostLog(Plugins::tPluginID, int Level, std::string Text) {
  std::string Frame;
  cFrameWriter(&Frame).Begin(Server::Link::Kind_Log).Number(static_cast<uint32_t>(Level)).Text(Text).Finish();
  Write(Frame);
}

// The link as the process was given it, to tell when the plugin closed or
// replaced its descriptor.
dev_t LinkDevice = 0;
ino_t LinkInode = 0;

bool LinkIsOurs() {
  struct stat Status;
  return fstat(LinkFd, &Status) == 0 && Status.st_dev == LinkDevice && Status.st_ino == LinkInode;
}

[[noreturn]] void LinkLost() {
  static const char Said[] = "dravon-plugin-host: the plugin closed or replaced its link to the server (descriptor 3)\n";
  [[maybe_unused]] const ssize_t Ignored = write(2, Said, sizeof(Said) - 1);
  _exit(Server::Link::LinkLostStatus);
}

// The reader's sleep until the server wakes it (Buffer takes the wake-up
// bytes): the end of the link, or a link that is not ours any more, ends
// the process.
void SleepOnLink(char* Buffer, size_t Size) {
  if (!FromServer->Sleep()) return;  // bytes came meanwhile
  // A descriptor closed under a blocked read does not wake it: the wait
  // looks at the link again every quarter of a second.
  pollfd Polled{LinkFd, POLLIN, 0};
  int Ready;
  while ((Ready = poll(&Polled, 1, 250)) == 0 || (Ready < 0 && errno == EINTR))
    if (!LinkIsOurs()) LinkLost();
  FromServer->Woke();
  if (Ready < 0 || (Polled.revents & POLLNVAL) != 0 || !LinkIsOurs()) LinkLost();
  // Wake-up bytes, or the end of the link (the server is gone).
  const ssize_t Wakes = recv(LinkFd, Buffer, Size, MSG_DONTWAIT);
  if (Wakes == 0 || (Wakes < 0 && errno == ECONNRESET)) _exit(0);
  if (Wakes < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) LinkLost();
}

// Reads the link: batches, answers, start and stop. Its end ends the process.
void* ReadLink(void*) {
  Server::Link::cLinkReader Reader;
  std::vector<Messages::tMessageData> Batch;  // a batch as it is read, before the queue takes it
  char Buffer[65536];
  Threads::cSpinner Spinner(Server::Link::SpinWindow);
  for (;;) {
    Spinner.SpinThenSleep([] { return FromServer->HasBytes(); }, [&Buffer] { SleepOnLink(Buffer, sizeof(Buffer)); });
    const long Got = FromServer->Read(Buffer, sizeof(Buffer));
    if (Got < 0) _exit(2);
    if (Got == 0) continue;
    Reader.Append(Buffer, static_cast<size_t>(Got));
    cFrame Frame(Server::Link::Kind_Start, "");
    Server::Link::cLinkReader::tNext Next;
    while ((Next = Reader.Next(&Frame)) == Server::Link::cLinkReader::Next_Frame) {
      switch (Frame.GetKind()) {
        case Server::Link::Kind_Batch: {
          for (uint32_t Count = Frame.Number(); Count > 0 && Frame.IsGood(); --Count) {
            std::string From = Frame.Text();
            Batch.push_back(Messages::tMessageData{std::move(From), Frame.Text()});
          }
          std::lock_guard<std::mutex> Lock(QueueMutex);
          Queue.Append(&Batch);
          Queued.store(Queue.size(), std::memory_order_release);
          Asked = false;
          QueueChanged.notify_all();
          break;
        }
        case Server::Link::Kind_Sent:
        case Server::Link::Kind_Advertised:
        case Server::Link::Kind_Subscribed: {
          const uint32_t Number = Frame.Number();
          std::string Text = Frame.GetKind() == Server::Link::Kind_Sent ? "" : Frame.Text();
          std::lock_guard<std::mutex> Lock(AnswerMutex);
          AnswerNumber = Number;
          AnswerText = std::move(Text);
          HasAnswer = true;
          Answered.notify_all();
          break;
        }
        case Server::Link::Kind_Start: {
          std::lock_guard<std::mutex> Lock(StartMutex);
          StartGiven = true;
          Started.notify_all();
          break;
        }
        case Server::Link::Kind_Stop: {
          std::lock_guard<std::mutex> Lock(StartMutex);
          StopGiven = true;
          if (MainRunning) pthread_cancel(MainThread);
          Started.notify_all();
          break;
        }
        default:
          break;
      }
    }
    if (Next == Server::Link::cLinkReader::Next_Fault) _exit(2);
  }
}

Plugins::PluginAPI* Instance = nullptr;
int MainResult = 0;
std::string MainFailure;

// Main on a thread of its own, so that a stop can cancel it as the server
// cancels a plugin's thread.
void* RunMain(void*) {
  try {
    MainResult = Instance->Main();
  } catch (const std::exception& Exception) {
    MainFailure = Exception.what();
    if (MainFailure.empty()) MainFailure = "an exception without a text";
  } catch (...) {
    if (abi::__cxa_current_exception_type() == nullptr) throw;  // the cancellation goes on
    MainFailure = "unknown exception";
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 1 || isatty(LinkFd) || fcntl(LinkFd, F_GETFD) < 0) {
    std::fprintf(stderr, "%s runs an isolated plugin for dravon-server, which starts it\n",
                 argc > 0 ? argv[0] : "dravon-plugin-host");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  // The link is this process's alone: a program the plugin runs does not
  // get it (a helper that outlives the plugin must not hold it open).
  fcntl(LinkFd, F_SETFD, FD_CLOEXEC);
  {
    struct stat Status;
    if (fstat(LinkFd, &Status) != 0) return 2;
    LinkDevice = Status.st_dev;
    LinkInode = Status.st_ino;
    // The rings: mapped, and the descriptor closed (the plugin never sees it).
    struct stat Shared;
    if (fstat(RingFd, &Shared) != 0 || static_cast<uint64_t>(Shared.st_size) != Server::Link::RingMappingBytes)
      return 2;
    void* const Mapping = mmap(nullptr, Server::Link::RingMappingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, RingFd, 0);
    close(RingFd);
    if (Mapping == MAP_FAILED) return 2;
    ToServer = new Server::Link::cRingWriter(Mapping, Server::Link::ToServer, &WakeServer);
    FromServer = new Server::Link::cRingReader(Mapping, Server::Link::ToPlugin);
  }
  // The first frame says what to load; the rest is read by its own thread.
  Server::Link::cLinkReader Reader;
  cFrame Load(Server::Link::Kind_Start, "");
  char Buffer[65536];
  for (;;) {
    const Server::Link::cLinkReader::tNext Next = Reader.Next(&Load);
    if (Next == Server::Link::cLinkReader::Next_Frame) break;
    if (Next == Server::Link::cLinkReader::Next_Fault) return 2;
    // One byte at a time: what follows the first frame is the reader thread's.
    const ssize_t Got = read(LinkFd, Buffer, 1);
    if (Got < 0 && errno == EINTR) continue;
    if (Got <= 0) return 0;
    Reader.Append(Buffer, 1);
  }
  const std::string ID = Load.Text(), Path = Load.Text(), Arguments = Load.Text();
  if (Load.GetKind() != Server::Link::Kind_Load || !Load.IsGood()) return 2;

  auto Answer = [&](int Result, const std::string& Error, Plugins::cPluginFile& File) {
    std::string Frame;
    cFrameWriter Writer(&Frame);
    Writer.Begin(Server::Link::Kind_Loaded).Number(static_cast<uint32_t>(Result)).Text(Error);
    if (File.IsOpened())
      Writer.Text(File.GetPluginName())
          .Text(File.GetPluginAuthor())
          .Number(File.GetPluginVersion())
          .Number(File.GetPluginAPIVersion())
          .Number(File.GetPluginTraits());
    else
      Writer.Text("").Text("").Number(0).Number(0).Number(0);
    Writer.Finish();
    Write(Frame);
  };
  Plugins::cPluginFile File;
  if (!File.Open(Path)) {
    Answer(1, "cannot be loaded: " + File.GetError(), File);
    End(0);
  }
  if (!File.HasBuildStamp())
    HostLog(ID, Plugins::LogLevel_Warning, "no build stamp; built against another Dravon it would crash");
  const unsigned int Interface = File.GetPluginAPIVersion();
  if (Interface < Plugins::OldestPluginAPIVersion || Interface > Plugins::PluginAPIVersion) {
    Answer(1, "interface version " + std::to_string(Interface) + ", this server needs " +
                  std::to_string(Plugins::OldestPluginAPIVersion) + " to " + std::to_string(Plugins::PluginAPIVersion),
           File);
    End(0);
  }
  if (!File.CreatePlugin(&Instance, ID)) {
    Answer(1, "no instance was created", File);
    End(0);
  }
  Instance->SetWaitForMessage(&HostWaitForMessage);
  Instance->SetGetMessage(&HostGetMessage);
  Instance->SetSendMessage(&HostSendMessage);
  if (Interface >= 2) Instance->SetWaitForMessageTimed(&HostWaitForMessageTimed);
  if (Interface >= 3) Instance->SetSendMessageTo(&HostSendMessageTo);
  if (Interface >= 4) Instance->SetLog(&HostLog);
  if (Interface >= 5) {
    Instance->SetAdvertiseChannel(&HostAdvertiseChannel);
    Instance->SetPublish(&HostPublish);
    Instance->SetSubscribeChannel(&HostSubscribeChannel);
    Instance->SetGetChannelMessage(&HostGetChannelMessage);
  }

  // The reader runs from here on: ProcessArguments may send already.
  pthread_t LinkThread;
  if (pthread_create(&LinkThread, nullptr, &ReadLink, nullptr) != 0) {
    Answer(1, "its process cannot start a thread", File);
    End(0);
  }
  const std::string Refused = "refused its arguments \"" + Arguments + "\"";
  int Result = 0;
  std::string Error;
  try {
    Result = Instance->ProcessArguments(Arguments);
    if (Result != 0) Error = Refused + " (result " + std::to_string(Result) + ")";
  } catch (const std::exception& Exception) {
    Result = 1;
    Error = Refused + ": " + Exception.what();
  } catch (...) {
    Result = 1;
    Error = Refused + ": unknown exception";
  }
  Answer(Result, Error, File);
  if (Result != 0) {
    File.DestroyPlugin(&Instance);
    End(0);
  }
  {
    std::unique_lock<std::mutex> Lock(StartMutex);
    Started.wait(Lock, [] { return StartGiven || StopGiven; });
    if (StopGiven) {
      Lock.unlock();
      File.DestroyPlugin(&Instance);
      End(0);
    }
    if (pthread_create(&MainThread, nullptr, &RunMain, nullptr) != 0) {
      Lock.unlock();
      std::string Frame;
      cFrameWriter(&Frame).Begin(Server::Link::Kind_Failed).Text("its process cannot start a thread").Finish();
      Write(Frame);
      End(0);
    }
    MainRunning = true;
  }
  pthread_join(MainThread, nullptr);
  bool Stopped;
  {
    std::lock_guard<std::mutex> Lock(StartMutex);
    MainRunning = false;
    Stopped = StopGiven;
  }
  if (!Stopped) {
    std::string Frame;
    cFrameWriter Writer(&Frame);
    if (MainFailure.empty())
      Writer.Begin(Server::Link::Kind_Ended).Number(static_cast<uint32_t>(MainResult)).Finish();
    else
      Writer.Begin(Server::Link::Kind_Failed).Text(MainFailure).Finish();
    Write(Frame);
  }
  File.DestroyPlugin(&Instance);
  End(0);
}
