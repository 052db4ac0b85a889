// Runs a program as a child process, as a user would from a shell, and
// collects its exit status and both output streams.
#ifndef DRAVON_SERVER_TESTS_CHILD_PROCESS_H
#define DRAVON_SERVER_TESTS_CHILD_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace TestSupport {

struct tChildResult {
  int ExitStatus = -1;  // -1 when the child did not exit normally
  int Signal = 0;       // signal that ended it, if any
  std::string Out;
  std::string Err;
};

// A running child whose standard output and error are pipes.
class cChild {
 public:
  cChild(const std::string& Program, const std::vector<std::string>& Arguments) {
    int OutPipe[2], ErrPipe[2];
    if (pipe2(OutPipe, O_CLOEXEC) != 0 || pipe2(ErrPipe, O_CLOEXEC) != 0) return;
    Pid = fork();
    if (Pid == 0) {
      // A test that crashes takes its servers and brokers with it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(OutPipe[1], 1);
      dup2(ErrPipe[1], 2);
      int Null = open("/dev/null", O_RDONLY);
      dup2(Null, 0);
      std::vector<char*> Argv;
      Argv.push_back(const_cast<char*>(Program.c_str()));
      for (const auto& Argument : Arguments) Argv.push_back(const_cast<char*>(Argument.c_str()));
      Argv.push_back(nullptr);
      execv(Program.c_str(), Argv.data());
      _exit(127);
    }
    close(OutPipe[1]);
    close(ErrPipe[1]);
    OutFd = OutPipe[0];
    ErrFd = ErrPipe[0];
  }
  ~cChild() {
    if (Pid > 0 && !Reaped) {
      kill(Pid, SIGKILL);
      int Status;
      waitpid(Pid, &Status, 0);
    }
    if (OutFd >= 0) close(OutFd);
    if (ErrFd >= 0) close(ErrFd);
  }
  cChild(const cChild&) = delete;
  cChild& operator=(const cChild&) = delete;

  pid_t GetPid() const { return Pid; }
  // Closes our end of the child's error stream, as a reader that went away.
  void CloseErr() {
    if (ErrFd >= 0) close(ErrFd);
    ErrFd = -1;
  }
  void Signal(int Number) { kill(Pid, Number); }

  // Reads the error stream until Text appears in it or the time is up; true
  // when it appeared. What was read stays in Result().Err.
  bool WaitForErr(const std::string& Text, int TimeoutMs = 5000) {
    return WaitFor(ErrFd, Collected.Err, Text, TimeoutMs);
  }
  bool WaitForOut(const std::string& Text, int TimeoutMs = 5000) {
    return WaitFor(OutFd, Collected.Out, Text, TimeoutMs);
  }

  // Waits for the child to end (killing it after TimeoutMs) and returns what
  // it wrote and how it ended.
  tChildResult Finish(int TimeoutMs = 10000) {
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (OutFd >= 0 || ErrFd >= 0) {
      int Left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count());
      if (Left <= 0) {
        kill(Pid, SIGKILL);
        Left = 1000;
      }
      Pump(Left);
    }
    int Status = 0;
    waitpid(Pid, &Status, 0);
    Reaped = true;
    if (WIFEXITED(Status)) Collected.ExitStatus = WEXITSTATUS(Status);
    if (WIFSIGNALED(Status)) Collected.Signal = WTERMSIG(Status);
    return Collected;
  }

  // Elapsed milliseconds until the child ends, or -1 if it is still running
  // after TimeoutMs.
  const tChildResult& Result() const { return Collected; }

 private:
  bool WaitFor(int& Fd, std::string& Into, const std::string& Text, int TimeoutMs) {
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (Into.find(Text) == std::string::npos) {
      int Left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count());
      if (Left <= 0 || (OutFd < 0 && ErrFd < 0)) return false;
      Pump(Left);
      (void)Fd;
    }
    return true;
  }
  void Pump(int TimeoutMs) {
    pollfd Fds[2];
    int Count = 0;
    if (OutFd >= 0) Fds[Count++] = {OutFd, POLLIN, 0};
    if (ErrFd >= 0) Fds[Count++] = {ErrFd, POLLIN, 0};
    if (Count == 0 || poll(Fds, Count, TimeoutMs) <= 0) return;
    for (int Index = 0; Index < Count; ++Index) {
      if (Fds[Index].revents == 0) continue;
      int& Fd = Fds[Index].fd == OutFd ? OutFd : ErrFd;
      std::string& Into = Fds[Index].fd == OutFd ? Collected.Out : Collected.Err;
      char Buffer[4096];
      ssize_t Length = read(Fd, Buffer, sizeof(Buffer));
      if (Length > 0) {
        Into.append(Buffer, static_cast<size_t>(Length));
      } else {
        close(Fd);
        Fd = -1;
      }
    }
  }

  pid_t Pid = -1;
  int OutFd = -1;
  int ErrFd = -1;
  bool Reaped = false;
  tChildResult Collected;
};

inline tChildResult Run(const std::string& Program, const std::vector<std::string>& Arguments, int TimeoutMs = 10000) {
  cChild Child(Program, Arguments);
  return Child.Finish(TimeoutMs);
}

}  // namespace TestSupport

#endif
