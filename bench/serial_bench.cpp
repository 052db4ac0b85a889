// From SEND on a TCP client to the frame's last byte on the board side of a
// pseudo-terminal (no baud limit): frames per second and latency, 16-byte
// data, through the network service, the router and the serial plugin.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "bench/bench-support.h"
#include "server/net/network.h"
#include "server/tests/line-client.h"

namespace {

using Clock = std::chrono::steady_clock;

// Holds a host with the serial plugin on the pseudo-terminal's slave side, while ReadFrames plays
// the board on Master. Members are destroyed in reverse order, so Service goes before Host, and
// Host before the logs they refer to. Ready stays false if a step of the constructor fails.
struct cRig {
  std::ostringstream Log;
  Dravon::Server::cLog HostLog{Log, false};
  Dravon::Server::cPluginHost Host{HostLog};
  std::unique_ptr<Dravon::Server::cNetworkService> Service;
  int Master = -1, Slave = -1;
  bool Ready = false;

  cRig() {
    termios Raw{};
    cfmakeraw(&Raw);
    char Name[256];
    // Raw mode keeps the terminal from echoing the frames back or rewriting their newlines, which
    // ReadFrames counts.
    if (openpty(&Master, &Slave, Name, &Raw, nullptr) != 0) return;
    std::string Error;
    if (!Host.LoadPlugin("board", std::string(DRAVON_PLUGIN_DIR) + "serial.so", std::string("device=") + Name, &Error) ||
        !Host.StartPlugins(&Error))
      return;
    Dravon::Server::tNetworkSettings Settings;
    // Port 0 lets the system pick a free port; cClient asks the service which one it got.
    Settings.TcpPort = Settings.UdpPort = 0;
    Service.reset(new Dravon::Server::cNetworkService(Host, Settings, HostLog));
    Ready = Service->Start(&Error);
  }
  ~cRig() {
    // Service is null when the constructor returned early. It stops before the host it was given.
    if (Service) Service->Stop();
    std::string Stuck;
    Host.StopAll(5000, &Stuck);
    close(Master);
    close(Slave);
  }
  // Reads from the board side until Frames stop bytes have arrived.
  bool ReadFrames(long Frames) {
    char Buffer[65536];
    while (Frames > 0) {
      pollfd Poll{Master, POLLIN, 0};
      // The 5000 ms bound each wait for more bytes, not the whole call.
      if (poll(&Poll, 1, 5000) <= 0) return false;
      ssize_t Length = read(Master, Buffer, sizeof(Buffer));
      // One read may hold several frames, or part of one, so newlines are counted rather than
      // reads.
      for (ssize_t Index = 0; Index < Length; ++Index)
        if (Buffer[Index] == '\n') --Frames;
    }
    return true;
  }
};

const std::string Request = "SEND C BEN 0123456789abcdef\n";

// A client of the rig whose replies a thread of its own reads away.
struct cClient {
  explicit cClient(cRig& Rig)
      : Line(Rig.Service->GetTcpPort()), Replies([this] {
          std::string Reply;
          while (!Done) Line.ReadLine(&Reply, 100);
        }) {}
  ~cClient() {
    Done = true;
    Replies.join();
  }
  TestSupport::cLineClient Line;
  // Declared before Replies, so that it is initialised before the thread that tests it starts.
  std::atomic<bool> Done{false};
  std::thread Replies;
};

void BM_SendToBoard_Latency(benchmark::State& State) {
  const long Frames = Bench::Scaled(5000, 20);
  for (auto _ : State) {
    cRig Rig;
    if (!Rig.Ready) {
      State.SkipWithError("rig not ready");
      return;
    }
    // Declared after Rig, so it is destroyed first, its thread joined while the server still runs.
    cClient Client(Rig);
    std::vector<double> Samples;
    for (long Index = 0; Index < Frames; ++Index) {
      auto Sent = Clock::now();
      Client.Line.Write(Request);
      if (!Rig.ReadFrames(1)) break;
      Samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - Sent).count());
    }
    State.counters["p50_us"] = Bench::Percentile(Samples, 0.5);
    State.counters["p99_us"] = Bench::Percentile(Samples, 0.99);
  }
}

void BM_SendToBoard_Throughput(benchmark::State& State) {
  const long Frames = Bench::Scaled(200000, 100);
  for (auto _ : State) {
    cRig Rig;
    if (!Rig.Ready) {
      State.SkipWithError("rig not ready");
      return;
    }
    cClient Client(Rig);
    auto Start = Clock::now();
    // Sending from a second thread lets this one drain the terminal meanwhile; otherwise full
    // buffers could block the sender.
    std::thread Sender([&] {
      std::string Batch;
      for (int Index = 0; Index < 100; ++Index) Batch += Request;
      // Whole batches only: 250 frames would send 300.
      for (long Sent = 0; Sent < Frames; Sent += 100) Client.Line.Write(Batch);
    });
    bool Complete = Rig.ReadFrames(Frames);
    double Seconds = std::chrono::duration<double>(Clock::now() - Start).count();
    // Joined on failure too, since destroying a joinable thread terminates the program.
    Sender.join();
    if (!Complete) State.SkipWithError("frames missing");
    State.SetIterationTime(Seconds);
    State.counters["frames_per_s"] = static_cast<double>(Frames) / Seconds;
  }
}

}  // namespace

BENCHMARK(BM_SendToBoard_Latency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
// Manual time leaves the rig's start and stop out of the reported time.
BENCHMARK(BM_SendToBoard_Throughput)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

DRAVON_BENCHMARK_MAIN();
