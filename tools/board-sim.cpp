// dravon-board-sim: plays a controller board on a pseudo-terminal, for demos
// and tests. It prints the path of its terminal, answers every control frame
// with a debug frame of the same class and data, and can send a status frame
// periodically.
//
//   dravon-board-sim [--link PATH] [--status MS]
//
// --link PATH   also make PATH a symbolic link to the terminal
// --status MS   every MS milliseconds send the debug frame STA with a count
// Runs until SIGINT or SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "seriallink/seriallink.h"

namespace {

using namespace Robot::SerialCommunication;

volatile sig_atomic_t Stop = 0;
void OnSignal(int) { Stop = 1; }

// Writes a whole frame, waiting while nobody reads the line; gives up when a
// stop signal comes (the descriptor is non-blocking, so no write hangs).
bool WriteAll(int Fd, const std::string& Bytes) {
  size_t Done = 0;
  while (Done < Bytes.size() && !Stop) {
    ssize_t Written = write(Fd, Bytes.data() + Done, Bytes.size() - Done);
    if (Written > 0) {
      Done += static_cast<size_t>(Written);
    } else if (Written < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd Poll{Fd, POLLOUT, 0};
      poll(&Poll, 1, 100);
    } else {
      return false;
    }
  }
  return Done == Bytes.size();
}

const char Usage[] = "usage: %s [--link PATH] [--status MS]\n";

}  // namespace

int main(int argc, char** argv) {
  std::string Link;
  int StatusMs = 0;
  for (int Index = 1; Index < argc; ++Index) {
    std::string Word = argv[Index];
    if (Word == "--link" && Index + 1 < argc) {
      Link = argv[++Index];
    } else if (Word == "--status" && Index + 1 < argc) {
      StatusMs = std::atoi(argv[++Index]);
    } else if (Word == "--help" || Word == "-h") {
      std::printf(Usage, argv[0]);
      return 0;
    } else {
      std::fprintf(stderr, Usage, argv[0]);
      return 1;
    }
  }
  termios Raw;
  std::memset(&Raw, 0, sizeof(Raw));
  cfmakeraw(&Raw);
  int Master, Slave;
  char Name[256];
  if (openpty(&Master, &Slave, Name, &Raw, nullptr) != 0) {
    std::perror("openpty");
    return 1;
  }
  if (!Link.empty()) {
    unlink(Link.c_str());
    if (symlink(Name, Link.c_str()) != 0) {
      std::perror("symlink");
      return 1;
    }
  }
  std::printf("%s\n", Name);
  std::fflush(stdout);
  // Without SA_RESTART: a stop signal ends a wait at once.
  struct sigaction Action;
  std::memset(&Action, 0, sizeof(Action));
  Action.sa_handler = OnSignal;
  sigaction(SIGINT, &Action, nullptr);
  sigaction(SIGTERM, &Action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  fcntl(Master, F_SETFL, fcntl(Master, F_GETFL) | O_NONBLOCK);

  cRAWMessage Frame;
  unsigned long Count = 0;
  auto NextStatus = std::chrono::steady_clock::now() + std::chrono::milliseconds(StatusMs);
  while (!Stop) {
    int Timeout = -1;
    if (StatusMs > 0) {
      auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(NextStatus - std::chrono::steady_clock::now());
      Timeout = Left.count() < 0 ? 0 : static_cast<int>(Left.count());
    }
    pollfd Poll{Master, POLLIN, 0};
    int Ready = poll(&Poll, 1, Timeout);
    if (Ready > 0 && (Poll.revents & POLLIN)) {
      char Buffer[4096];
      ssize_t Length = read(Master, Buffer, sizeof(Buffer));
      for (ssize_t Index = 0; Index < Length; ++Index) {
        if (Frame.AppendRecievedByte(static_cast<tByte>(Buffer[Index])) != AppendRecievedByte_MessageIsCompleted)
          continue;
        cMessage Message;
        if (Message.FromRAW(Frame) == FromRAW_OK && Message.GetType() == Type_ControlMessage) {
          Message.SetType(Type_DebugMessage);
          WriteAll(Master, Message.ToRAW().GetRAW());
        }
        Frame.Clear();
      }
    }
    if (StatusMs > 0 && std::chrono::steady_clock::now() >= NextStatus) {
      cMessage Status(Type_DebugMessage);
      Status.SetClass("STA");
      Status.SetData(std::to_string(++Count));
      WriteAll(Master, Status.ToRAW().GetRAW());
      NextStatus += std::chrono::milliseconds(StatusMs);
    }
  }
  if (!Link.empty()) unlink(Link.c_str());
  close(Slave);
  close(Master);
  return 0;
}
