#include "server/host/isolation/child-plugin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "application/log-limit.h"
#include "loader/plugin-api.h"
#include "server/host/isolation/link.h"
#include "server/host/isolation/ring.h"
#include "threads/spin.h"

extern char** environ;

namespace Dravon {
namespace Server {

namespace {

// A batch holds at most this many messages, or about this many bytes.
const size_t BatchMessages = 4096;
const size_t BatchBytes = 1024 * 1024;
// A line of the process's output is cut at this length.
const size_t LongestLine = 4096;
// How long a stop waits for a process it killed.
const int KilledMs = 5000;
// How long a process whose link ended may take to end by itself.
const int LinkGoneMs = 2000;
// How long what a process wrote is read after it ended (a helper outside
// its group may hold the output open).
const int AfterEndMs = 500;

// Moves descriptor From to To in a forked child, leaving it open across exec.
void Place(int From, int To) {
  if (From == To)
    fcntl(To, F_SETFD, 0);
  else
    dup2(From, To);
}

}  // namespace

cChildPlugin::cChildPlugin(std::string aID, std::string aPath, std::string aArguments, tIsolation aIsolation,
                           std::string aHelper, Messages::cMessagesBox* aBox, tChildCallbacks aCallbacks)
    : ID(std::move(aID)),
      Path(std::move(aPath)),
      Arguments(std::move(aArguments)),
      Isolation(aIsolation),
      Helper(std::move(aHelper)),
      Box(aBox),
      Callbacks(std::move(aCallbacks)) {}

cChildPlugin::~cChildPlugin() {
  if (Pid > 0) Stop(2000);
  if (Reader.joinable()) Reader.join();
  for (int Fd : {LinkFd, OutFd, ErrFd})
    if (Fd >= 0) close(Fd);
  if (Mapping != nullptr) munmap(Mapping, Link::RingMappingBytes);
}

std::string cChildPlugin::Ending(int Status) {
  if (WIFSIGNALED(Status)) {
    const int Signal = WTERMSIG(Status);
    const char* Abbreviation = sigabbrev_np(Signal);
    return "killed by signal " + std::to_string(Signal) +
           (Abbreviation != nullptr ? std::string(" (SIG") + Abbreviation + ")" : std::string());
  }
  if (WIFEXITED(Status) && WEXITSTATUS(Status) == Link::LinkLostStatus)
    return "closed or replaced its link to the server (its process exited with status " +
           std::to_string(Link::LinkLostStatus) + ")";
  if (WIFEXITED(Status)) return "exited with status " + std::to_string(WEXITSTATUS(Status));
  return "ended (wait status " + std::to_string(Status) + ")";
}

bool cChildPlugin::Load(std::string* Error) {
  int Link[2], Out[2], Err[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Link) != 0) {
    *Error = std::string("its process cannot be linked: ") + std::strerror(errno);
    return false;
  }
  if (pipe2(Out, O_CLOEXEC) != 0 || pipe2(Err, O_CLOEXEC) != 0) {
    *Error = std::string("its process cannot be given an output: ") + std::strerror(errno);
    for (int Fd : {Link[0], Link[1]}) close(Fd);
    return false;
  }
  // The rings (ring.h), mapped here and in the process.
  const int Shared = static_cast<int>(syscall(SYS_memfd_create, "dravon-link", MFD_CLOEXEC));
  void* Mapped = MAP_FAILED;
  if (Shared >= 0 && ftruncate(Shared, static_cast<off_t>(Link::RingMappingBytes)) == 0)
    Mapped = mmap(nullptr, Link::RingMappingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, Shared, 0);
  if (Mapped == MAP_FAILED) {
    *Error = std::string("its process cannot be linked: ") + std::strerror(errno);
    for (int Fd : {Link[0], Link[1], Out[0], Out[1], Err[0], Err[1], Shared})
      if (Fd >= 0) close(Fd);
    return false;
  }
  Mapping = Mapped;
  // All that exec needs is made before the fork: the child may only make
  // async-signal-safe calls.
  std::vector<std::string> Environment;
  for (char** Entry = environ; *Entry != nullptr; ++Entry)
    if (std::strncmp(*Entry, "MALLOC_ARENA_MAX=", 17) != 0) Environment.push_back(*Entry);
  // Two malloc arenas, not eight per core: an address-space limit then
  // counts what the plugin uses, not what malloc reserves for each thread.
  Environment.push_back("MALLOC_ARENA_MAX=2");
  std::vector<char*> Envp;
  for (auto& Entry : Environment) Envp.push_back(&Entry[0]);
  Envp.push_back(nullptr);
  std::string Program = Helper;
  char* Argv[] = {&Program[0], nullptr};
  const int DevNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t Parent = getpid();
  const uint64_t Limit = Isolation.MemoryLimit;
  Pid = fork();
  if (Pid == 0) {
    // Its own process group: a Ctrl-C at the server's terminal is the
    // server's to handle, which stops its plugins in order.
    setpgid(0, 0);
    sigset_t None;
    sigemptyset(&None);
    sigprocmask(SIG_SETMASK, &None, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    Place(DevNull, 0);
    Place(Out[1], 1);
    Place(Err[1], 2);
    Place(Link[1], 3);
    Place(Shared, 4);
    syscall(SYS_close_range, 5u, ~0u, 0u);  // nothing else of the server's
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != Parent) _exit(1);  // the server ended already
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    if (Limit != 0) {
      // A bound beyond what rlim_t holds (a 32-bit build) is no bound.
      const rlim_t Most = Limit >= static_cast<uint64_t>(RLIM_INFINITY) ? RLIM_INFINITY : static_cast<rlim_t>(Limit);
      rlimit Bound{Most, Most};
      setrlimit(RLIMIT_AS, &Bound);
    }
    execve(Argv[0], Argv, Envp.data());
    _exit(127);
  }
  const int Forked = errno;
  // Its group from the start, whichever of the two runs first: a kill of
  // the group never misses it.
  if (Pid > 0) setpgid(Pid, Pid);
  for (int Fd : {Link[1], Out[1], Err[1], DevNull, Shared}) close(Fd);
  LinkFd = Link[0];
  ToChild.reset(new Link::cRingWriter(Mapping, Link::ToPlugin, [this] { return Link::SendWakeUp(LinkFd); }));
  FromChild.reset(new Link::cRingReader(Mapping, Link::ToServer));
  OutFd = Out[0];
  ErrFd = Err[0];
  if (Pid < 0) {
    *Error = std::string("its process cannot be started: ") + std::strerror(Forked);
    return false;
  }
  Reader = std::thread([this] { Read(); });
  // The first frame goes on the socket, which the process reads it from
  // before its threads start; the rest go through the ring.
  std::string Frame;
  Link::cFrameWriter(&Frame).Begin(Link::Kind_Load).Text(ID).Text(Path).Text(Arguments).Finish();
  {
    std::lock_guard<std::mutex> Lock(WriteMutex);
    Link::WriteAll(LinkFd, Frame.data(), Frame.size());
  }
  std::unique_lock<std::mutex> Lock(Mutex);
  Changed.wait(Lock, [this] { return LoadAnswered || Ended; });
  if (!LoadAnswered) {
    *Error = WIFEXITED(Status) && WEXITSTATUS(Status) == 127
                 ? "its process cannot run " + Helper
                 : "its process " + Ending(Status) + " while loading it";
    return false;
  }
  if (LoadResult != 0) {
    *Error = LoadError;
    return false;
  }
  Loaded = true;
  return true;
}

bool cChildPlugin::WriteFrames(const std::string& Frames, int TimeoutMs) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  std::lock_guard<std::mutex> Lock(WriteMutex);
  // While the ring is full, the process is waited for until it has gone
  // (or the time is up).
  return ToChild->Write(Frames.data(), Frames.size(), [&] {
    return !LinkDown.load(std::memory_order_acquire) && (TimeoutMs < 0 || std::chrono::steady_clock::now() < Deadline);
  });
}

cChildPlugin::tEnding cChildPlugin::Run() {
  std::string Frame;
  Link::cFrameWriter(&Frame).Begin(Link::Kind_Start).Finish();
  WriteFrames(Frame);
  // One spinner for each wait: each says after its sleep whether work
  // comes fast again (else one failed look would end the looks for good).
  Threads::cSpinner ForWant(Link::SpinWindow), ForMessage(Link::SpinWindow);
  for (;;) {
    ForWant.SpinThenSleep([this] { return WantedFlag.load(std::memory_order_acquire); },
                          [this] {
                            std::unique_lock<std::mutex> Lock(Mutex);
                            Changed.wait(Lock, [this] { return Wanted || Ended; });
                          });
    {
      std::lock_guard<std::mutex> Lock(Mutex);
      if (Ended) break;
    }
    // Asked for: the next batch as soon as one message waits.
    bool Gone = false;
    ForMessage.SpinThenSleep([this] { return Box->GetWaiting() != 0; },
                             [&] {
                               while (!Box->WaitForMessage(100)) {
                                 std::lock_guard<std::mutex> Lock(Mutex);
                                 if ((Gone = Ended)) break;
                               }
                             });
    if (Gone) break;
    // What waits, up to a batch's bound (counted as the frame will be: its
    // header, then each message's two lengths and two strings).
    std::vector<Messages::tMessageData> Taken;
    size_t Bytes = 9;
    Messages::tMessageData Message;
    while (Taken.size() < BatchMessages && Bytes < BatchBytes && Box->Take(&Message)) {
      Bytes += 8 + Message.From.size() + Message.Message.size();
      Taken.push_back(std::move(Message));
    }
    const uint32_t Count = static_cast<uint32_t>(Taken.size());
    std::string Batch;
    Batch.reserve(Bytes);
    Link::cFrameWriter Writer(&Batch);
    Writer.Begin(Link::Kind_Batch).Number(Count);
    for (const auto& One : Taken) Writer.Text(One.From).Text(One.Message);
    Writer.Finish();
    {
      std::lock_guard<std::mutex> Lock(Mutex);
      Wanted = false;
      WantedFlag.store(false, std::memory_order_release);
      InFlight = Count;
    }
    WriteFrames(Batch);  // a process that is gone is found by the reader
  }
  std::unique_lock<std::mutex> Lock(Mutex);
  if (StopAsked) return tEnding();
  if (InFlight > 0) {
    Lost.fetch_add(InFlight);
    Callbacks.Log(Plugins::LogLevel_Warning, std::to_string(InFlight) + " message" + (InFlight == 1 ? "" : "s") +
                                                 " it had taken went with its process");
    InFlight = 0;
  }
  tEnding Outcome;
  if (MainEnded && MainFailure.empty())
    Outcome.Result = MainResult;
  else
    Outcome.Failure = MainEnded ? MainFailure : !LinkFailure.empty() ? LinkFailure : Ending(Status);
  return Outcome;
}

bool cChildPlugin::WaitForEnd(int TimeoutMs) {
  std::unique_lock<std::mutex> Lock(Mutex);
  if (TimeoutMs < 0) {
    Changed.wait(Lock, [this] { return Ended; });
    return true;
  }
  return Changed.wait_for(Lock, std::chrono::milliseconds(TimeoutMs), [this] { return Ended; });
}

bool cChildPlugin::Stop(int GraceMs) {
  if (StopAsked.exchange(true) || Pid <= 0) return WaitForEnd(GraceMs);
  std::string Frame;
  Link::cFrameWriter(&Frame).Begin(Link::Kind_Stop).Finish();
  WriteFrames(Frame, GraceMs);
  if (WaitForEnd(GraceMs)) return true;
  // The whole group: what the plugin started goes with it.
  kill(-Pid, SIGKILL);
  Callbacks.Log(Plugins::LogLevel_Warning,
                "its process did not end within " + std::to_string(GraceMs) + " ms of the stop: killed with SIGKILL");
  if (!WaitForEnd(KilledMs))
    Callbacks.Log(Plugins::LogLevel_Error, "its process " + std::to_string(Pid) + " did not end within " +
                                               std::to_string(KilledMs) + " ms of SIGKILL");
  return false;
}

void cChildPlugin::Read() {
  Link::cLinkReader Frames;
  std::string Lines[2];  // what stdout and stderr wrote after their last line end
  // The process's end is seen from the process (a helper it started may
  // hold the link and the output open long after): through a pidfd, or
  // where the kernel has none, by asking every 100 ms.
  const int PidFd = static_cast<int>(syscall(SYS_pidfd_open, Pid, 0));
  int Fds[4] = {LinkFd, OutFd, ErrFd, PidFd};
  // Its output, up to a hundred lines a second; what is held back is counted.
  cLogLimit OutputLimit(std::chrono::seconds(1), 100);
  auto Say = [&](int Which, std::string Line) {
    if (OutputLimit.Pass(&Line))
      Callbacks.Log(Which == 1 ? Plugins::LogLevel_Info : Plugins::LogLevel_Warning, Line);
  };
  using tClock = std::chrono::steady_clock;
  bool Exited = false, LinkGone = false, Killed = false;
  tClock::time_point ExitedAt, LinkGoneAt;
  auto HasExited = [&] {
    siginfo_t Info{};
    return waitid(P_PID, static_cast<id_t>(Pid), &Info, WEXITED | WNOHANG | WNOWAIT) == 0 && Info.si_pid == Pid;
  };
  auto SeeEnd = [&] {
    Exited = true;
    LinkDown.store(true, std::memory_order_release);
    ExitedAt = tClock::now();
    kill(-Pid, SIGKILL);  // what it left in its group
  };
  // Milliseconds left of Ms since Since (1 at least: a wait, not a spin).
  auto LeftMs = [](tClock::time_point Since, int Ms) {
    const auto Spent = std::chrono::duration_cast<std::chrono::milliseconds>(tClock::now() - Since).count();
    return std::max(1, Ms - static_cast<int>(std::min<long long>(Spent, Ms)));
  };
  auto EndLink = [&](const std::string& Why) {
    LinkGone = true;
    LinkDown.store(true, std::memory_order_release);
    LinkGoneAt = tClock::now();
    Fds[0] = -1;  // closed by the destructor
    if (!Why.empty()) {
      std::lock_guard<std::mutex> Lock(Mutex);
      if (LinkFailure.empty()) LinkFailure = Why;
    }
  };
  char Buffer[65536];
  Threads::cSpinner Spinner(Link::SpinWindow);
  tClock::time_point LastLook{};  // when the descriptors were last looked at
  bool RingFault = false;         // the process wrote nonsense: nothing more of it is read
  for (;;) {
    if (!Exited && PidFd < 0 && HasExited()) SeeEnd();
    const auto Now = tClock::now();
    // After the end, what it wrote is read a little longer.
    if (Exited && ((Fds[0] < 0 && Fds[1] < 0 && Fds[2] < 0) || Now - ExitedAt >= std::chrono::milliseconds(AfterEndMs)))
      break;
    // A link that ended while the process runs on fails it: the process
    // has LinkGoneMs to end by itself (a crash closes the link just before
    // the process is seen to end; a plugin that closed the link is found
    // out by its own process within a quarter of a second), then it is
    // killed.
    if (LinkGone && !Exited && !Killed && Now - LinkGoneAt >= std::chrono::milliseconds(LinkGoneMs)) {
      {
        std::lock_guard<std::mutex> Lock(Mutex);
        if (LinkFailure.empty()) LinkFailure = "closed its link to the server";
        LinkFailure += ", and was killed with SIGKILL";
      }
      kill(-Pid, SIGKILL);
      Killed = true;
    }
    int Timeout = PidFd < 0 ? 100 : -1;
    if (Exited) Timeout = LeftMs(ExitedAt, AfterEndMs);
    if (LinkGone && !Exited && !Killed) Timeout = LeftMs(LinkGoneAt, LinkGoneMs);
    pollfd Polled[4];
    for (int Index = 0; Index < 4; ++Index) Polled[Index] = {Index == 3 && Exited ? -1 : Fds[Index], POLLIN, 0};
    // While messages come fast, the ring is read awake, and the
    // descriptors (the output, so that a plugin that prints is never left
    // blocked, and the process's end) are looked at every millisecond.
    bool Looked = false;
    auto Look = [&] {
      Looked = true;
      LastLook = tClock::now();
      return poll(Polled, 4, 0) > 0;
    };
    int Slept = 0, SleepError = 0;  // what the sleep's poll returned (-1: failed, with SleepError), if it slept
    auto Sleep = [&] {
      if (Fds[0] >= 0 && !FromChild->Sleep()) return;  // bytes came meanwhile
      Slept = poll(Polled, 4, Timeout);
      SleepError = errno;
      if (Fds[0] >= 0) FromChild->Woke();
      if (Slept < 0) return;
      Looked = true;
      LastLook = tClock::now();
    };
    if (Fds[0] < 0)
      Sleep();  // no ring to look at: only the descriptors
    else
      Spinner.SpinThenSleep(
          [&] { return FromChild->HasBytes() || (tClock::now() - LastLook >= std::chrono::milliseconds(1) && Look()); },
          Sleep);
    if (Slept < 0) {
      if (SleepError == EINTR) continue;
      break;
    }
    if (!Looked && tClock::now() - LastLook >= std::chrono::milliseconds(1)) Look();
    if (!Looked)
      for (pollfd& One : Polled) One.revents = 0;
    if (Polled[3].revents != 0 && !Exited) SeeEnd();
    for (int Index = 0; Index < 3; ++Index) {
      if (Fds[Index] < 0 || Polled[Index].revents == 0) continue;
      const ssize_t Got = read(Fds[Index], Buffer, sizeof(Buffer));
      if (Got < 0 && errno == EINTR) continue;
      if (Got <= 0) {
        if (Index == 0) {
          EndLink("");
          continue;
        }
        if (!Lines[Index - 1].empty()) {
          Say(Index, std::move(Lines[Index - 1]));
          Lines[Index - 1].clear();
        }
        Fds[Index] = -1;  // closed by the destructor
        continue;
      }
      if (Index > 0) {
        std::string& Pending = Lines[Index - 1];
        for (ssize_t At = 0; At < Got; ++At) {
          if (Buffer[At] == '\n') {
            Say(Index, std::move(Pending));
            Pending.clear();
          } else if (Pending.size() == LongestLine) {
            Say(Index, std::move(Pending));
            Pending.assign(1, Buffer[At]);
          } else {
            Pending.push_back(Buffer[At]);
          }
        }
        continue;
      }
      // The socket carries wake-up bytes alone; the frames are in the ring.
    }
    while (!RingFault) {
      const long Got = FromChild->Read(Buffer, sizeof(Buffer));
      if (Got == 0) break;
      if (Got < 0) {
        kill(-Pid, SIGKILL);
        Killed = true;
        EndLink("wrote what is no frame on its link to the server, and was killed with SIGKILL");
        RingFault = true;
        break;
      }
      Frames.Append(Buffer, static_cast<size_t>(Got));
      Link::cFrame Frame(Link::Kind_Want, "");
      Link::cLinkReader::tNext Next;
      while ((Next = Frames.Next(&Frame)) == Link::cLinkReader::Next_Frame) {
        switch (Frame.GetKind()) {
          case Link::Kind_Loaded: {
            const int Result = static_cast<int>(Frame.Number());
            const std::string Error = Frame.Text();
            Name = Frame.Text();
            Author = Frame.Text();
            Version = Frame.Number();
            Interface = Frame.Number();
            Traits = Frame.Number();
            std::lock_guard<std::mutex> Lock(Mutex);
            LoadResult = Result;
            LoadError = Error;
            LoadAnswered = true;
            Changed.notify_all();
            break;
          }
          case Link::Kind_Want: {
            std::lock_guard<std::mutex> Lock(Mutex);
            Wanted = true;
            WantedFlag.store(true, std::memory_order_release);
            InFlight = 0;
            Changed.notify_all();
            break;
          }
          case Link::Kind_Send:
            Callbacks.Send(Frame.Text());
            break;
          case Link::Kind_SendTo: {
            const std::string To = Frame.Text();
            const bool Sent = Callbacks.SendTo(To, Frame.Text());
            std::string Answer;
            Link::cFrameWriter(&Answer).Begin(Link::Kind_Sent).Number(Sent ? 1 : 0).Finish();
            WriteFrames(Answer);
            break;
          }
          case Link::Kind_Advertise: {
            Plugins::tChannelAdvert Advert;
            Advert.Topic = Frame.Text();
            Advert.SchemaName = Frame.Text();
            Advert.SchemaEncoding = Frame.Text();
            Advert.Schema = Frame.Text();
            Advert.MessageEncoding = Frame.Text();
            std::string Error = "a malformed advertisement";
            const uint32_t Channel = Frame.IsGood() && Callbacks.Advertise ? Callbacks.Advertise(Advert, &Error) : 0;
            std::string Answer;
            Link::cFrameWriter(&Answer).Begin(Link::Kind_Advertised).Number(Channel).Text(Channel != 0 ? "" : Error).Finish();
            WriteFrames(Answer);
            break;
          }
          case Link::Kind_Publish: {
            const uint32_t Channel = Frame.Number();
            const uint64_t Low = Frame.Number();
            const uint64_t TimeNs = Low | (static_cast<uint64_t>(Frame.Number()) << 32);
            std::string Data = Frame.Text();
            if (Frame.IsGood() && Callbacks.Publish) Callbacks.Publish(Channel, std::move(Data), TimeNs);
            break;
          }
          case Link::Kind_Subscribe: {
            const std::string Topic = Frame.Text();
            std::string Error = "a malformed subscription";
            const bool Done = Frame.IsGood() && Callbacks.Subscribe && Callbacks.Subscribe(Topic, &Error);
            std::string Answer;
            Link::cFrameWriter(&Answer).Begin(Link::Kind_Subscribed).Number(Done ? 1 : 0).Text(Done ? "" : Error).Finish();
            WriteFrames(Answer);
            break;
          }
          case Link::Kind_Log: {
            const int Level = static_cast<int>(Frame.Number());
            Callbacks.Log(Level, Frame.Text());
            break;
          }
          case Link::Kind_Ended: {
            const int Result = static_cast<int>(Frame.Number());
            std::lock_guard<std::mutex> Lock(Mutex);
            MainEnded = true;
            MainResult = Result;
            break;
          }
          case Link::Kind_Failed: {
            const std::string Failure = Frame.Text();
            std::lock_guard<std::mutex> Lock(Mutex);
            MainEnded = true;
            MainFailure = Failure.empty() ? "an exception without a text" : Failure;
            break;
          }
          default:
            break;  // a kind of a later version: skipped
        }
      }
      if (Next == Link::cLinkReader::Next_Fault) {
        // A process that speaks nonsense is ended.
        kill(-Pid, SIGKILL);
        Killed = true;
        EndLink("wrote what is no frame on its link to the server, and was killed with SIGKILL");
        RingFault = true;
      }
    }
  }
  if (!Exited) kill(-Pid, SIGKILL);  // the wait below must end
  if (PidFd >= 0) close(PidFd);
  for (int Index = 1; Index < 3; ++Index)
    if (!Lines[Index - 1].empty()) Say(Index, std::move(Lines[Index - 1]));
  const unsigned long Held = OutputLimit.TakeHeldBack();
  if (Held != 0)
    Callbacks.Log(Plugins::LogLevel_Warning,
                  std::to_string(Held) + " more line" + (Held == 1 ? "" : "s") + " of its output held back");
  int Ended_ = 0;
  while (waitpid(Pid, &Ended_, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> Lock(Mutex);
  Status = Ended_;
  Ended = true;
  Changed.notify_all();
}

uint64_t cChildPlugin::GetResidentBytes() const {
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    if (Ended || Pid <= 0) return 0;
  }
  std::ifstream Statm("/proc/" + std::to_string(Pid) + "/statm");
  uint64_t Size = 0, Resident = 0;
  if (!(Statm >> Size >> Resident)) return 0;
  return Resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

double cChildPlugin::GetCpuSeconds() const {
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    if (Ended || Pid <= 0) return 0;
  }
  std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
  std::string Line;
  if (!std::getline(Stat, Line)) return 0;
  // After the command's closing parenthesis: state is field 3, utime 14, stime 15.
  const size_t Close = Line.rfind(')');
  if (Close == std::string::npos) return 0;
  std::istringstream Fields(Line.substr(Close + 2));
  std::string Field;
  unsigned long long User = 0, System = 0;
  for (int Number = 3; Number <= 15 && Fields >> Field; ++Number) {
    if (Number == 14) User = std::strtoull(Field.c_str(), nullptr, 10);
    if (Number == 15) System = std::strtoull(Field.c_str(), nullptr, 10);
  }
  return static_cast<double>(User + System) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace Server
}  // namespace Dravon
