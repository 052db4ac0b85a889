// Round trips from a TCP client to the example plugin and back through the
// server's network service and router, beside a bare Asio TCP line-echo
// server (the floor of what loopback TCP costs), for 1 and 8 clients (the
// service on the network threads it chooses, and on one).
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/bench-support.h"
#include "server/tests/ws-client.h"
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>
#include "server/net/network.h"
#include "server/tests/line-client.h"

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

// ---- bare echo server ----

class cEchoSession : public std::enable_shared_from_this<cEchoSession> {
 public:
  explicit cEchoSession(tcp::socket aSocket) : Socket(std::move(aSocket)) {}
  void Read() {
    auto Self = shared_from_this();
    asio::async_read_until(
        Socket, asio::dynamic_buffer(Buffer), '\n', [Self](const asio::error_code& Error, size_t Length) {
          if (Error) return;
          Self->Out.assign(Self->Buffer, 0, Length);
          Self->Buffer.erase(0, Length);
          asio::async_write(Self->Socket, asio::buffer(Self->Out), [Self](const asio::error_code& WriteError, size_t) {
            if (!WriteError) Self->Read();
          });
        });
  }

 private:
  tcp::socket Socket;
  std::string Buffer, Out;
};

class cBareEcho {
 public:
  cBareEcho() : Acceptor(Io, tcp::endpoint(tcp::v4(), 0)) {
    Accept();
    Thread = std::thread([this] { Io.run(); });
  }
  ~cBareEcho() {
    Io.stop();
    Thread.join();
  }
  unsigned short Port() const { return Acceptor.local_endpoint().port(); }

 private:
  void Accept() {
    Acceptor.async_accept([this](const asio::error_code& Error, tcp::socket Socket) {
      if (Error) return;
      Socket.set_option(tcp::no_delay(true));
      std::make_shared<cEchoSession>(std::move(Socket))->Read();
      Accept();
    });
  }
  asio::io_context Io;
  tcp::acceptor Acceptor;
  std::thread Thread;
};

// A bare websocketpp echo server: what the WebSocket library and its client
// cost alone, the floor of the server's WebSocket round trip.
class cBareWebSocketEcho {
 public:
  using tServer = websocketpp::server<websocketpp::config::asio>;
  cBareWebSocketEcho() {
    Server.clear_access_channels(websocketpp::log::alevel::all);
    Server.clear_error_channels(websocketpp::log::elevel::all);
    Server.init_asio(&Io);
    Server.set_message_handler([this](websocketpp::connection_hdl Handle, tServer::message_ptr Message) {
      websocketpp::lib::error_code Ignored;
      Server.send(Handle, Message->get_payload(), Message->get_opcode(), Ignored);
    });
    Server.listen(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Server.start_accept();
    Thread = std::thread([this] { Io.run(); });
  }
  ~cBareWebSocketEcho() {
    Io.stop();
    Thread.join();
  }
  unsigned short Port() {
    websocketpp::lib::error_code Ignored;
    return Server.get_local_endpoint(Ignored).port();
  }

 private:
  asio::io_context Io;
  tServer Server;
  std::thread Thread;
};

// ---- the measurement ----

struct tRun {
  std::vector<double> RoundTripsUs;
  double Seconds = 0;
};

// Each client sends Request and waits for a line starting with Expected, Trips
// times; all clients at once.
tRun Measure(std::vector<std::unique_ptr<TestSupport::cLineClient>>& Clients, long Trips,
             const std::vector<std::string>& Requests, const std::vector<std::string>& Expected) {
  tRun Run;
  std::vector<std::vector<double>> Samples(Clients.size());
  std::vector<std::thread> Threads;
  auto Start = Clock::now();
  for (size_t Index = 0; Index < Clients.size(); ++Index) {
    Threads.emplace_back([&, Index] {
      std::string Line;
      for (long Trip = 0; Trip < Trips; ++Trip) {
        auto Sent = Clock::now();
        Clients[Index]->Write(Requests[Index]);
        while (Clients[Index]->ReadLine(&Line) && Line.compare(0, Expected[Index].size(), Expected[Index]) != 0) {
        }
        Samples[Index].push_back(std::chrono::duration<double, std::micro>(Clock::now() - Sent).count());
      }
    });
  }
  for (auto& Thread : Threads) Thread.join();
  Run.Seconds = std::chrono::duration<double>(Clock::now() - Start).count();
  for (auto& Part : Samples) Run.RoundTripsUs.insert(Run.RoundTripsUs.end(), Part.begin(), Part.end());
  return Run;
}

void Report(benchmark::State& State, tRun& Run) {
  State.SetIterationTime(Run.Seconds);
  State.counters["messages_per_s"] = static_cast<double>(Run.RoundTripsUs.size()) / Run.Seconds;
  State.counters["p50_us"] = Bench::Percentile(Run.RoundTripsUs, 0.5);
  State.counters["p99_us"] = Bench::Percentile(Run.RoundTripsUs, 0.99);
}

// The server in-process: Plugins example plugins ("echo0", "echo1", ...)
// and the network service on ports the system chooses, the web port too
// when Web.
struct cEchoServer {
  cEchoServer(int Plugins, bool Web) {
    for (int Index = 0; Index < Plugins; ++Index)
      Host.LoadPlugin("echo" + std::to_string(Index), std::string(DRAVON_PLUGIN_DIR) + "example.so", "", &LoadError);
    Settings.TcpPort = Settings.UdpPort = 0;
    if (Web) {
      Settings.WebPort = 0;
      Settings.Listen = {"127.0.0.1"};
    }
  }
  bool Start(std::string* Error) {
    if (!LoadError.empty()) {
      *Error = LoadError;
      return false;
    }
    if (!Host.StartPlugins(Error)) return false;
    Service.reset(new Dravon::Server::cNetworkService(Host, Settings, HostLog));
    return Service->Start(Error);
  }

  std::ostringstream Log;
  Dravon::Server::cLog HostLog{Log, false};
  Dravon::Server::cPluginHost Host{HostLog};
  Dravon::Server::tNetworkSettings Settings;
  std::unique_ptr<Dravon::Server::cNetworkService> Service;
  std::string LoadError;
};

// Clients, and the service's network threads (0: as many as it chooses).
void BM_RoundTrip_Server(benchmark::State& State) {
  const int ClientCount = static_cast<int>(State.range(0));
  const long Trips = Bench::Scaled(20000, 50);
  for (auto _ : State) {
    // One example plugin per client, so that each client hears only its own echoes.
    cEchoServer Server(ClientCount, false);
    Server.Settings.Threads = static_cast<unsigned int>(State.range(1));
    std::string Error;
    if (!Server.Start(&Error)) {
      State.SkipWithError(Error.c_str());
      return;
    }
    std::vector<std::unique_ptr<TestSupport::cLineClient>> Clients;
    std::vector<std::string> Requests, Expected;
    for (int Index = 0; Index < ClientCount; ++Index) {
      Clients.emplace_back(new TestSupport::cLineClient(Server.Service->GetTcpPort()));
      std::string Line;
      for (int Other = 0; Other < ClientCount; ++Other) {
        if (Other == Index) continue;
        Clients.back()->Write("UNSUBSCRIBE echo" + std::to_string(Other) + "\n");
        Clients.back()->ReadLine(&Line);
      }
      Requests.push_back("SEND ping " + std::to_string(Index) + "\n");
      Expected.push_back("MESSAGE echo" + std::to_string(Index) + " ping");
    }
    tRun Run = Measure(Clients, Trips, Requests, Expected);
    Report(State, Run);
  }
}

void BM_RoundTrip_BareAsioEcho(benchmark::State& State) {
  const int ClientCount = static_cast<int>(State.range(0));
  const long Trips = Bench::Scaled(20000, 50);
  for (auto _ : State) {
    cBareEcho Echo;
    std::vector<std::unique_ptr<TestSupport::cLineClient>> Clients;
    std::vector<std::string> Requests, Expected;
    for (int Index = 0; Index < ClientCount; ++Index) {
      Clients.emplace_back(new TestSupport::cLineClient(Echo.Port()));
      Requests.push_back("SEND ping " + std::to_string(Index) + "\n");
      Expected.push_back("SEND ping");
    }
    tRun Run = Measure(Clients, Trips, Requests, Expected);
    Report(State, Run);
  }
}

// One WebSocket client sends Request and waits for Expected, Trips times.
tRun MeasureWebSocket(unsigned short Port, long Trips, const std::string& Request, const std::string& Expected) {
  // Inline, as the TCP clients: the round trip crosses no client thread.
  TestSupport::cWsClient Client(Port, {}, "/ws", TestSupport::cWsClient::Inline);
  tRun Run;
  std::string Frame;
  auto Start = Clock::now();
  for (long Trip = 0; Trip < Trips; ++Trip) {
    auto Sent = Clock::now();
    Client.Send(Request);
    while (Client.Read(&Frame) && Frame != Expected) {
    }
    Run.RoundTripsUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - Sent).count());
  }
  Run.Seconds = std::chrono::duration<double>(Clock::now() - Start).count();
  return Run;
}

// One client's round trip to the example plugin over a WebSocket of the web
// port, beside BM_RoundTrip_Server/1 over TCP and a bare websocketpp echo in
// the same run.
void BM_RoundTrip_WebSocket(benchmark::State& State) {
  const long Trips = Bench::Scaled(20000, 50);
  for (auto _ : State) {
    cEchoServer Server(1, true);
    std::string Error;
    if (!Server.Start(&Error)) {
      State.SkipWithError(Error.c_str());
      return;
    }
    tRun Run = MeasureWebSocket(Server.Service->GetWebPort(), Trips, "SEND ping 0", "MESSAGE echo0 ping 0");
    Report(State, Run);
  }
}

void BM_RoundTrip_BareWebSocketEcho(benchmark::State& State) {
  const long Trips = Bench::Scaled(20000, 50);
  for (auto _ : State) {
    cBareWebSocketEcho Echo;
    tRun Run = MeasureWebSocket(Echo.Port(), Trips, "SEND ping 0", "SEND ping 0");
    Report(State, Run);
  }
}

}  // namespace

BENCHMARK(BM_RoundTrip_BareWebSocketEcho)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip_WebSocket)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip_Server)
    ->ArgNames({"clients", "threads"})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip_BareAsioEcho)->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

DRAVON_BENCHMARK_MAIN();
