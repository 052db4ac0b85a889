// gpsfake (gpsd-clients), started on a port for a test and stopped by its
// process group: the GPS plugin's tests, and the tests of what carries its
// fixes on (the ros2 plugin's).
#ifndef DRAVON_PLUGINS_GPS_TESTS_GPS_FAKE_H
#define DRAVON_PLUGINS_GPS_TESTS_GPS_FAKE_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "server/tests/line-client.h"
#include "server/tests/ports.h"

namespace TestSupport {

// gpsfake with its gpsd in a process group of their own, stopped together
// by the group's process id. Port is unused until then, so each test gets
// a free one.
class cGpsFake {
 public:
  // gpsfake's own output goes to Log + ".out" (see Said). gpsfake hands its
  // device to its gpsd through a control socket, which it connects to as
  // soon as the socket's file exists: when that is before gpsd listens on
  // it, the device is never added and nobody says so (seen about once in 30
  // starts on a busy machine). So the start is checked: gpsd must list the
  // device (?DEVICES, which does not open it: gpsfake's log starts only
  // when a client watches, which must be the plugin), else gpsfake is
  // started again, three times at most.
  cGpsFake(const std::string& Log, unsigned short Port, bool Once) : Output(Log + ".out") {
    for (int Try = 0; Try < 3 && !Up; ++Try) {
      Spawn(Log, Port, Once);
      Up = Pid > 0 && DeviceListed(Port);
      if (!Up) Stop();
    }
  }
  ~cGpsFake() { Stop(); }
  // gpsfake's SIGTERM handler only stops its gpsd, and gpsfake may then sleep
  // on (seen on a busy machine): what has not ended after 3 s is killed.
  void Stop() {
    if (Pid <= 0) return;
    kill(-Pid, SIGTERM);
    int Status = 0;
    for (int Waited = 0; Waited < 3000 && waitpid(Pid, &Status, WNOHANG) == 0; Waited += 20)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(-Pid, SIGKILL);  // gpsfake, if it is still there, and a gpsd that outlived it
    waitpid(Pid, &Status, 0);
    Pid = -1;
  }
  // What gpsfake and its gpsd printed so far, for a failure message.
  std::string Said() const {
    std::ifstream In(Output);
    return "gpsfake said:\n" + std::string(std::istreambuf_iterator<char>(In), {});
  }
  bool Up = false;

 private:
  void Spawn(const std::string& Log, unsigned short Port, bool Once) {
    Pid = fork();
    if (Pid == 0) {
      setpgid(0, 0);
      int Null = open("/dev/null", O_RDWR);
      int Out = open(Output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(Null, 0);
      dup2(Out, 1);
      dup2(Out, 2);
      std::vector<std::string> Arguments = {"/usr/bin/gpsfake", "-q", "-c", "0.02", "-P", std::to_string(Port)};
      if (Once) Arguments.push_back("-1");
      Arguments.push_back(Log);
      std::vector<char*> Argv;
      for (auto& Argument : Arguments) Argv.push_back(const_cast<char*>(Argument.c_str()));
      Argv.push_back(nullptr);
      execv(Argv[0], Argv.data());
      _exit(127);
    }
    setpgid(Pid, Pid);
  }
  // Whether gpsd on Port lists a device within 15 s of gpsfake's start
  // (Python and gpsd start slowly on a busy machine), asked every 100 ms.
  static bool DeviceListed(unsigned short Port) {
    for (int Waited = 0; Waited < 15000; Waited += 100) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!TestSupport::Accepts(Port)) continue;
      TestSupport::cLineClient Ask(Port);
      Ask.Write("?DEVICES;\n");
      std::string Line;
      while (Ask.ReadLine(&Line, 1000))
        if (Line.find("\"class\":\"DEVICES\"") != std::string::npos) {
          if (Line.find("\"path\"") != std::string::npos) return true;
          break;  // gpsd is there without the device: it may still come
        }
      // A gpsd that has listened for a while without a device will not get one.
      if (Waited > 3000) return false;
    }
    return false;
  }

  std::string Output;
  pid_t Pid = -1;
};

}  // namespace TestSupport

#endif
