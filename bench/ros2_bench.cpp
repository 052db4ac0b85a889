// The ros2 plugin beside a bare Cyclone DDS pair of the same type
// (std_msgs/String, ROS 2's QoS) on loopback: the round trip of a ping and
// its echo, one at a time (p50 and p99 in microseconds), and the rate at
// which messages reach a reader (messages a second).
//   bare pair:   ping -> a Cyclone DDS echo in a child process -> pong
//   the plugin:  ping on /dravon/echo/cmd -> dravon-server's ros2 plugin ->
//                TO echo -> the echo plugin -> a route to ros2 -> /dravon/echo
// and for the rate, a writer's flood: the bare pair's writer in a loop,
// beside a plugin in the server (test-flood) that sends its texts at once
// into the ros2 plugin's box.
// Both far ends are processes of their own, so that neither side gets
// Cyclone's delivery within one process. Everything runs in a network
// namespace of this program's own that holds only loopback (as root); where
// there is none, the benchmarks say so and skip.
#include <dds/dds.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench-support.h"
#include "plugins/ros2/ros-qos.h"
#include "ros2-messages.h"
#include "server/tests/line-client.h"
#include "server/tests/server-process.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string NamespaceFault;

dds_qos_t* RosQos() { return Dravon::Ros2::NewRosQos(true, 10); }

const char* const Config =
    "<CycloneDDS><Domain Id=\"any\"><General><Interfaces><NetworkInterface address=\"127.0.0.1\"/></Interfaces>"
    "<AllowMulticast>false</AllowMulticast></General><Discovery><ParticipantIndex>auto</ParticipantIndex><Peers>"
    "<Peer address=\"127.0.0.1\"/></Peers></Discovery></Domain></CycloneDDS>";

// One participant with a writer on Out and a reader (in a waitset) on In.
struct tEnd {
  tEnd(uint32_t Domain, const std::string& Out, const std::string& In) {
    dds_create_domain(Domain, Config);
    Participant = dds_create_participant(Domain, nullptr, nullptr);
    dds_qos_t* Qos = RosQos();
    Writer = dds_create_writer(
        Participant, dds_create_topic(Participant, &std_msgs_msg_dds__String__desc, Out.c_str(), nullptr, nullptr), Qos,
        nullptr);
    Reader = dds_create_reader(
        Participant, dds_create_topic(Participant, &std_msgs_msg_dds__String__desc, In.c_str(), nullptr, nullptr), Qos,
        nullptr);
    dds_delete_qos(Qos);
    Waitset = dds_create_waitset(Participant);
    dds_set_status_mask(Reader, DDS_DATA_AVAILABLE_STATUS);
    dds_waitset_attach(Waitset, Reader, Reader);
  }
  ~tEnd() { dds_delete(Participant); }
  void Send(const std::string& Text) {
    std_msgs_msg_dds__String_ Sample{const_cast<char*>(Text.c_str())};
    dds_write(Writer, &Sample);
  }
  // The next text, or "" after TimeoutMs. Samples are taken up to 64 at a
  // time, so that the reader keeps up with a flood.
  std::string Next(int TimeoutMs) {
    const auto Deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
      while (!Held.empty()) {
        std::string Text = std::move(Held.front());
        Held.pop_front();
        if (!Text.empty()) return Text;
      }
      void* Samples[64] = {nullptr};
      dds_sample_info_t Info[64];
      const dds_return_t Count = dds_take(Reader, Samples, Info, 64, 64);
      if (Count > 0) {
        for (dds_return_t Index = 0; Index < Count; ++Index)
          if (Info[Index].valid_data) Held.emplace_back(static_cast<std_msgs_msg_dds__String_*>(Samples[Index])->data);
        dds_return_loan(Reader, Samples, Count);
        continue;
      }
      const auto Left = std::chrono::duration_cast<std::chrono::microseconds>(Deadline - Clock::now()).count();
      if (Left <= 0) return "";
      dds_attach_t Triggered[1];
      dds_waitset_wait(Waitset, Triggered, 1, DDS_USECS(Left));
    }
  }
  std::deque<std::string> Held;  // taken, not yet returned by Next
  dds_entity_t Participant = 0, Writer = 0, Reader = 0, Waitset = 0;
};

// The far end of the bare pair, a process of its own made afresh (a fork
// alone would inherit this process's DDS, whose threads it lacks).
pid_t FarEnd(const std::string& Role, long Count) {
  const pid_t Child = fork();
  if (Child == 0) {
    const std::string CountText = std::to_string(Count);
    execl("/proc/self/exe", "ros2_bench", "--far-end", Role.c_str(), CountText.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return Child;
}

// The far ends: "echo" answers each text on rt/bench/ping on rt/bench/pong;
// "flood" writes Count texts on rt/bench/flood once "go" came and its writer
// is matched.
int RunFarEnd(const std::string& Role, long Count) {
  if (Role == "echo") {
    tEnd Echo(21, "rt/bench/pong", "rt/bench/ping");
    for (;;) {
      const std::string Text = Echo.Next(10000);
      if (Text.empty()) return 0;
      Echo.Send(Text);
    }
  }
  tEnd Writer(23, "rt/bench/flood", "rt/bench/start");
  while (Writer.Next(10000) != "go") {
  }
  // Its writer matched too (matching is one-sided) before the flood.
  for (int Try = 0; Try < 1000; ++Try) {
    dds_publication_matched_status_t Status{};
    dds_get_publication_matched_status(Writer.Writer, &Status);
    if (Status.current_count > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (long Index = 0; Index < Count; ++Index) Writer.Send("m" + std::to_string(Index));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  return 0;
}

// A robot's configuration: the plugin Sender (from File) routed to the ros2
// plugin in Domain, on loopback; Server adds to [server].
std::string RobotConfig(const std::string& Sender, const std::string& File, int Domain,
                        const std::string& Server = "") {
  return "[server]\ntcp_port = 0\nudp_port = 0\n" + Server + "[[plugin]]\nid = \"" + Sender + "\"\nfile = \"" + File +
         "\"\n[[plugin]]\nid = \"ros2\"\nfile = \"" DRAVON_PLUGIN_DIR "ros2.so\"\nargs = \"domain=" +
         std::to_string(Domain) + " interface=127.0.0.1\"\n[[route]]\nfrom = \"" + Sender + "\"\nto = \"ros2\"\n";
}

// Pings until one comes back (both sides matched), then Rounds pings one at
// a time: their round trips into the state's counters.
void PingPong(benchmark::State& State, tEnd& Near) {
  bool Matched = false;
  for (int Try = 0; Try < 200 && !Matched; ++Try) {
    Near.Send("hello");
    Matched = Near.Next(50) == "hello";
  }
  if (!Matched) {
    State.SkipWithError("the far end never answered");
    return;
  }
  std::vector<double> Samples;
  long Index = 0;
  for (auto _ : State) {
    const std::string Text = "ping " + std::to_string(Index++);
    const auto Start = Clock::now();
    Near.Send(Text);
    std::string Back;
    while ((Back = Near.Next(2000)) != Text && !Back.empty()) {
    }
    if (Back.empty()) {
      State.SkipWithError("a ping was lost");
      return;
    }
    Samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - Start).count());
  }
  State.counters["p50_us"] = Bench::Percentile(Samples, 0.5);
  State.counters["p99_us"] = Bench::Percentile(Samples, 0.99);
}

void BM_BareCycloneRoundTrip(benchmark::State& State) {
  if (!NamespaceFault.empty()) return State.SkipWithError(NamespaceFault.c_str());
  const pid_t Far = FarEnd("echo", 0);
  {
    tEnd Near(21, "rt/bench/ping", "rt/bench/pong");
    PingPong(State, Near);
  }
  kill(Far, SIGKILL);
  waitpid(Far, nullptr, 0);
}
BENCHMARK(BM_BareCycloneRoundTrip)->Iterations(Bench::Scaled(5000))->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Ros2PluginRoundTrip(benchmark::State& State) {
  if (!NamespaceFault.empty()) return State.SkipWithError(NamespaceFault.c_str());
  TestSupport::cScratchDirectory Scratch;
  TestSupport::cServer Robot(
      DRAVON_SERVER_PATH, {"-c", Scratch.Write("robot.toml", RobotConfig("echo", DRAVON_PLUGIN_DIR "example.so", 22))});
  if (Robot.Port == 0) return State.SkipWithError("the server did not start");
  tEnd Near(22, "rt/dravon/echo/cmd", "rt/dravon/echo");
  PingPong(State, Near);
}
BENCHMARK(BM_Ros2PluginRoundTrip)->Iterations(Bench::Scaled(5000))->UseRealTime()->Unit(benchmark::kMicrosecond);

// Messages a second that reach a reader: Count texts as fast as they are
// written, counted from the first to arrive to the last (or 2 s of
// silence). Send writes them all.
void Rate(benchmark::State& State, tEnd& Near, long Count, const std::function<void()>& Send) {
  for (auto _ : State) {
    Send();
    long Heard = 0;
    Clock::time_point First{}, Last{};
    while (Heard < Count) {
      const std::string Text = Near.Next(2000);
      if (Text.empty()) break;
      if (Text.compare(0, 1, "m") != 0) continue;
      Last = Clock::now();
      if (Heard++ == 0) First = Last;
    }
    State.counters["messages"] = static_cast<double>(Heard);
    State.counters["per_s"] = Heard > 1 ? (Heard - 1) / std::chrono::duration<double>(Last - First).count() : 0;
  }
}

// The bare pair's writer in a child process, which writes Count texts once
// the parent's reader matched (its "hello" came back).
void BM_BareCycloneRate(benchmark::State& State) {
  if (!NamespaceFault.empty()) return State.SkipWithError(NamespaceFault.c_str());
  const long Count = Bench::Scaled(100000, 1000);
  const pid_t Far = FarEnd("flood", Count);
  {
    tEnd Near(23, "rt/bench/start", "rt/bench/flood");
    // Matched both ways before the flood: "go" said until the first text comes.
    Rate(State, Near, Count, [&] {
      for (int Try = 0; Try < 400; ++Try) {
        Near.Send("go");
        dds_attach_t Triggered[1];
        if (dds_waitset_wait(Near.Waitset, Triggered, 1, DDS_MSECS(20)) > 0) break;
      }
    });
  }
  kill(Far, SIGKILL);
  waitpid(Far, nullptr, 0);
}
BENCHMARK(BM_BareCycloneRate)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Through the server: a plugin inside it (test-flood) sends Count texts at
// once into the ros2 plugin's box (large enough to hold them all), which
// writes them to DDS as fast as it drains the box.
void BM_Ros2PluginRate(benchmark::State& State) {
  if (!NamespaceFault.empty()) return State.SkipWithError(NamespaceFault.c_str());
  const long Count = Bench::Scaled(100000, 1000);
  TestSupport::cScratchDirectory Scratch;
  TestSupport::cServer Robot(
      DRAVON_SERVER_PATH,
      {"-c", Scratch.Write("robot.toml",
                           RobotConfig("flood", DRAVON_TEST_PLUGIN_DIR "test-flood.so", 24, "box_limit = 200000\n"))});
  if (Robot.Port == 0) return State.SkipWithError("the server did not start");
  tEnd Near(24, "rt/bench/unused", "rt/dravon/flood");
  TestSupport::cLineClient Client(Robot.Port);
  // Matched before the flood: one text said until it comes back.
  bool Matched = false;
  for (int Try = 0; Try < 200 && !Matched; ++Try) {
    Client.Write("TO flood flood 1\n");
    Matched = Near.Next(50) == "m0";
  }
  if (!Matched) return State.SkipWithError("the plugin's writer never matched");
  while (!Near.Next(100).empty()) {
  }
  Rate(State, Near, Count, [&] { Client.Write("TO flood flood " + std::to_string(Count) + "\n"); });
}
BENCHMARK(BM_Ros2PluginRate)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--far-end") return RunFarEnd(argv[2], std::atol(argv[3]));
  if (unshare(CLONE_NEWNET) != 0)
    NamespaceFault = std::string("no network namespace of its own (unshare: ") + std::strerror(errno) + "; run as root)";
  else if (std::system("ip link set lo up") != 0)
    NamespaceFault = "loopback cannot be brought up in the namespace";
  return Bench::Main(argc, argv);
}
