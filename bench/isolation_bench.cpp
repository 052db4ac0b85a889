// What isolation costs: the example plugin (an echo) in the server's
// process beside the same plugin in a process of its own, through the
// host: the round trip client -> plugin -> client (p50 and p99), and the
// rate of messages through the plugin when many wait (its box is handed
// over in batches); beside them the floor of a socket pair's round trip.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench-support.h"
#include "server/host/plugin-host.h"

namespace {

using namespace Dravon;
using tClock = std::chrono::steady_clock;

const std::string Example = std::string(DRAVON_PLUGIN_DIR) + "example.so";

// A host with echo (isolated or not) and a client subscribed to it.
struct tEcho {
  explicit tEcho(bool Isolated) : Log(Discard, false), Host(Log, Settings()) {
    Server::tIsolation Isolation;
    Isolation.Isolated = Isolated;
    std::string Error;
    Ready = Host.LoadPlugin("echo", Example, "", &Error, Server::Restart_No, Isolation) &&
            Host.StartPlugins(&Error) && Host.AttachSubscriber("client", &Box) &&
            Host.SubscribeBothWays("client", "echo");
    if (!Ready) Failure = Error;
  }
  ~tEcho() {
    std::string Stuck;
    Host.StopAll(5000, &Stuck);
  }
  static Server::tHostSettings Settings() {
    Server::tHostSettings Settings;
    Settings.BoxLimit = 10000000;
    Settings.PluginHostProgram = DRAVON_PLUGIN_HOST_PATH;
    return Settings;
  }
  std::ostringstream Discard;
  Server::cLog Log;
  Server::cPluginHost Host;
  Messages::cMessagesBox* Box = nullptr;
  bool Ready = false;
  std::string Failure;
};

void RoundTrip(benchmark::State& State, bool Isolated) {
  tEcho Echo(Isolated);
  if (!Echo.Ready) return State.SkipWithError(Echo.Failure.c_str());
  const long Count = Bench::Scaled(20000, 100);
  std::vector<double> Micros;
  Messages::tMessageData Taken;
  for (auto _ : State) {
    Micros.clear();
    for (long Index = 0; Index < Count; ++Index) {
      const auto Start = tClock::now();
      Echo.Host.Send(Messages::tMessageData{"client", "ping"});
      while (!Echo.Box->Take(&Taken)) Echo.Box->WaitForMessage();
      Micros.push_back(std::chrono::duration<double, std::micro>(tClock::now() - Start).count());
    }
  }
  std::sort(Micros.begin(), Micros.end());
  State.counters["p50_us"] = Micros[Micros.size() / 2];
  State.counters["p99_us"] = Micros[Micros.size() * 99 / 100];
  State.SetItemsProcessed(State.iterations() * Count);
}

// Count messages sent as fast as the host takes them; the echoes drained
// by the client's thread.
void Throughput(benchmark::State& State, bool Isolated) {
  tEcho Echo(Isolated);
  if (!Echo.Ready) return State.SkipWithError(Echo.Failure.c_str());
  const long Count = Bench::Scaled(300000, 1000);
  for (auto _ : State) {
    std::thread Client([&] {
      Messages::tMessageData Taken;
      for (long Heard = 0; Heard < Count;) {
        Echo.Box->WaitForMessage();
        while (Echo.Box->Take(&Taken)) ++Heard;
      }
    });
    // Senders threads share the messages between them.
    const long Senders = State.range(0);
    std::vector<std::thread> Sending;
    for (long Sender = 0; Sender < Senders; ++Sender)
      Sending.emplace_back([&, Sender] {
        for (long Index = Sender; Index < Count; Index += Senders)
          Echo.Host.Send(Messages::tMessageData{"client", "D POS x=12.250 y=-3.500 speed=0.75"});
      });
    for (std::thread& Thread : Sending) Thread.join();
    Client.join();
  }
  State.SetItemsProcessed(State.iterations() * Count);
}

// The floor of any round trip through a socket pair: two threads that spin
// on non-blocking reads and answer each byte string at once, in one process.
void BM_RoundTrip_BareSocketPair(benchmark::State& State) {
  int Pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, Pair) != 0) return State.SkipWithError("socketpair");
  const long Count = Bench::Scaled(20000, 100);
  std::vector<double> Micros;
  for (auto _ : State) {
    std::thread Echo([&] {
      char Buffer[64];
      for (long Index = 0; Index < Count; ++Index) {
        ssize_t Got;
        while ((Got = recv(Pair[1], Buffer, sizeof(Buffer), MSG_DONTWAIT)) <= 0) {
        }
        if (send(Pair[1], Buffer, static_cast<size_t>(Got), MSG_NOSIGNAL) != Got) return;
      }
    });
    Micros.clear();
    char Buffer[64] = "ping";
    for (long Index = 0; Index < Count; ++Index) {
      const auto Start = tClock::now();
      if (send(Pair[0], Buffer, 4, MSG_NOSIGNAL) != 4) break;
      while (recv(Pair[0], Buffer, sizeof(Buffer), MSG_DONTWAIT) <= 0) {
      }
      Micros.push_back(std::chrono::duration<double, std::micro>(tClock::now() - Start).count());
    }
    Echo.join();
  }
  close(Pair[0]);
  close(Pair[1]);
  std::sort(Micros.begin(), Micros.end());
  State.counters["p50_us"] = Micros[Micros.size() / 2];
  State.counters["p99_us"] = Micros[Micros.size() * 99 / 100];
  State.SetItemsProcessed(State.iterations() * Count);
}

void BM_RoundTrip_InProcess(benchmark::State& State) { RoundTrip(State, false); }
void BM_RoundTrip_Isolated(benchmark::State& State) { RoundTrip(State, true); }
void BM_Throughput_InProcess(benchmark::State& State) { Throughput(State, false); }
void BM_Throughput_Isolated(benchmark::State& State) { Throughput(State, true); }

}  // namespace

BENCHMARK(BM_RoundTrip_InProcess)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoundTrip_Isolated)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoundTrip_BareSocketPair)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Throughput_InProcess)->ArgName("senders")->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Throughput_Isolated)->ArgName("senders")->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

DRAVON_BENCHMARK_MAIN();
