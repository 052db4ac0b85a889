// Through the MQTT bridge to a subscriber on loopback, beside the same broker
// driven directly by a libmosquitto publisher (the peer), at QoS 0 and 1:
// messages per second, and the latency of one message at a time (p50, p99).
// Each run starts its own Mosquitto on a free port and stops it by its
// process id.
#include <atomic>
#include <memory>
#include <sstream>

#include "bench/bench-support.h"
#include "plugins/mqtt/tests/mqtt-support.h"
#include "server/host/plugin-host.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts what arrives on a topic filter and when the last one came.
class cCounter {
 public:
  cCounter(unsigned short Port, int Qos) {
    Client = mosquitto_new(nullptr, true, this);
    mosquitto_message_callback_set(Client, [](mosquitto*, void* Self, const mosquitto_message*) {
      auto* This = static_cast<cCounter*>(Self);
      std::lock_guard<std::mutex> Lock(This->Mutex);
      ++This->Count;
      This->Arrived.notify_all();
    });
    mosquitto_subscribe_callback_set(Client, [](mosquitto*, void* Self, int, int, const int*) {
      auto* This = static_cast<cCounter*>(Self);
      std::lock_guard<std::mutex> Lock(This->Mutex);
      This->Subscribed = true;
      This->Arrived.notify_all();
    });
    mosquitto_connect(Client, "127.0.0.1", Port, 30);
    mosquitto_loop_start(Client);
    mosquitto_subscribe(Client, nullptr, "bench/#", Qos);
    std::unique_lock<std::mutex> Lock(Mutex);
    Arrived.wait_for(Lock, std::chrono::seconds(5), [&] { return Subscribed; });
  }
  ~cCounter() {
    mosquitto_disconnect(Client);
    mosquitto_loop_stop(Client, false);
    mosquitto_destroy(Client);
  }
  // Waits until Total messages have come (at most 30 s); whether they did.
  bool WaitFor(long Total) {
    std::unique_lock<std::mutex> Lock(Mutex);
    return Arrived.wait_for(Lock, std::chrono::seconds(30), [&] { return Count >= Total; });
  }
  long Received() {
    std::lock_guard<std::mutex> Lock(Mutex);
    return Count;
  }

 private:
  mosquitto* Client = nullptr;
  std::mutex Mutex;
  std::condition_variable Arrived;
  long Count = 0;
  bool Subscribed = false;
};

// A way to get a message to the broker: the bridge or the direct peer.
class cSource {
 public:
  virtual ~cSource() = default;
  virtual void Send(const std::string& Payload) = 0;
};

// A plugin's message put into the bridge's box, as a route would.
class cBridgeSource : public cSource {
 public:
  cBridgeSource(unsigned short Port, int Qos) {
    std::string Error;
    Ready = Host.LoadPlugin("mqtt", std::string(DRAVON_PLUGIN_DIR) + "mqtt.so",
                            "robot=r1 prefix=bench queue=10000000 qos=" + std::to_string(Qos) + " broker=127.0.0.1:" +
                                std::to_string(Port),
                            &Error) &&
            Host.StartPlugins(&Error);
  }
  ~cBridgeSource() override {
    std::string Stuck;
    Host.StopAll(5000, &Stuck);
  }
  void Send(const std::string& Payload) override { Host.SendTo("mqtt", {"source", Payload}); }
  bool Ready = false;

 private:
  // Without a box limit: the flood would overfill the bridge's box, which
  // measures the limit, not the bridge.
  static Dravon::Server::tHostSettings Unlimited() {
    Dravon::Server::tHostSettings Settings;
    Settings.BoxLimit = 0;
    return Settings;
  }
  std::ostringstream Log;
  Dravon::Server::cLog HostLog{Log, false};
  Dravon::Server::cPluginHost Host{HostLog, Unlimited()};
};

// A libmosquitto publisher of its own, with the library's network thread.
class cDirectSource : public cSource {
 public:
  cDirectSource(unsigned short Port, int aQos) : Qos(aQos) {
    Client = mosquitto_new(nullptr, true, nullptr);
    mosquitto_connect(Client, "127.0.0.1", Port, 30);
    mosquitto_loop_start(Client);
  }
  ~cDirectSource() override {
    mosquitto_disconnect(Client);
    mosquitto_loop_stop(Client, false);
    mosquitto_destroy(Client);
  }
  void Send(const std::string& Payload) override {
    mosquitto_publish(Client, nullptr, "bench/r1/out/source", static_cast<int>(Payload.size()), Payload.data(), Qos,
                      false);
  }

 private:
  mosquitto* Client = nullptr;
  int Qos;
};

struct cRig {
  TestSupport::cScratchDirectory Scratch;
  TestSupport::cBroker Broker{Scratch, "max_queued_messages 0\nmax_inflight_messages 0\n"};
};

std::unique_ptr<cSource> MakeSource(bool Bridge, unsigned short Port, int Qos) {
  if (!Bridge) return std::make_unique<cDirectSource>(Port, Qos);
  auto Source = std::make_unique<cBridgeSource>(Port, Qos);
  if (!Source->Ready) return nullptr;
  return Source;
}

// range(0): 1 through the bridge, 0 direct; range(1): QoS.
void BM_Throughput(benchmark::State& State) {
  const bool Bridge = State.range(0) == 1;
  const int Qos = static_cast<int>(State.range(1));
  const long Messages = Bench::Scaled(50000, 200);
  const std::string Payload(32, 'x');
  long Total = 0;
  for (auto _ : State) {
    State.PauseTiming();
    cRig Rig;
    cCounter Counter(Rig.Broker.Port, Qos);
    auto Source = MakeSource(Bridge, Rig.Broker.Port, Qos);
    if (!Rig.Broker.Failure.empty() || !Source) {
      State.SkipWithError("no broker or no bridge");
      break;
    }
    // The first message waits until the source is connected.
    Source->Send(Payload);
    if (!Counter.WaitFor(1)) {
      State.SkipWithError("nothing arrived");
      break;
    }
    State.ResumeTiming();
    for (long Index = 0; Index < Messages; ++Index) Source->Send(Payload);
    if (!Counter.WaitFor(Messages + 1)) {
      State.SkipWithError(("only " + std::to_string(Counter.Received()) + " arrived").c_str());
      break;
    }
    Total += Messages;
    State.PauseTiming();
    Source.reset();
    State.ResumeTiming();
  }
  State.SetItemsProcessed(Total);
}

void BM_Latency(benchmark::State& State) {
  const bool Bridge = State.range(0) == 1;
  const int Qos = static_cast<int>(State.range(1));
  const long Rounds = Bench::Scaled(2000, 20);
  cRig Rig;
  cCounter Counter(Rig.Broker.Port, Qos);
  auto Source = MakeSource(Bridge, Rig.Broker.Port, Qos);
  if (!Rig.Broker.Failure.empty() || !Source) {
    State.SkipWithError("no broker or no bridge");
    return;
  }
  Source->Send("first");
  if (!Counter.WaitFor(1)) {
    State.SkipWithError("nothing arrived");
    return;
  }
  std::vector<double> Samples;
  long Expected = 1;
  for (auto _ : State) {
    for (long Round = 0; Round < Rounds; ++Round) {
      auto Start = Clock::now();
      Source->Send("ping");
      if (!Counter.WaitFor(++Expected)) {
        State.SkipWithError("a message was lost");
        return;
      }
      Samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - Start).count());
    }
  }
  State.counters["p50_us"] = Bench::Percentile(Samples, 0.5);
  State.counters["p99_us"] = Bench::Percentile(Samples, 0.99);
}

}  // namespace

BENCHMARK(BM_Throughput)->ArgNames({"bridge", "qos"})->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})
    ->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Latency)->ArgNames({"bridge", "qos"})->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

DRAVON_BENCHMARK_MAIN()
