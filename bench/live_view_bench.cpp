// Messages per second to one WebSocket client on loopback, from one sender
// thread: to a live-view client (foxglove.websocket.v1, binary message
// frames), to a console client on /ws (the line protocol, text frames), and
// from a bare websocketpp server that sends the live view's frames itself
// (the floor: what the library and the socket cost). The sender keeps at
// most Window messages on their way, so that every path is measured at the
// rate it can sustain, with nothing dropped.
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "bench/bench-support.h"
#include "server/net/live-view.h"
#include "server/observe/message-json.h"
#include "server/net/network.h"
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>
#include <websocketpp/server.hpp>

namespace {

using Clock = std::chrono::steady_clock;
const long Window = 1000;
const std::string Text = "speed=1.5 mode=auto count=3 pad=0123456789abcdef";  // a sensor line of 48 bytes

// A client that counts the message frames it gets; a live-view client
// subscribes channel 1 once it is told the channels.
class cCountingClient {
 public:
  using tClient = websocketpp::client<websocketpp::config::asio_client>;
  cCountingClient(unsigned short Port, const std::string& Path, bool Live) {
    Client.clear_access_channels(websocketpp::log::alevel::all);
    Client.clear_error_channels(websocketpp::log::elevel::all);
    Client.init_asio();
    Client.set_message_handler([this, Live](websocketpp::connection_hdl Handle, tClient::message_ptr Message) {
      const std::string& Payload = Message->get_payload();
      if (Message->get_opcode() == websocketpp::frame::opcode::binary || Payload.compare(0, 8, "MESSAGE ") == 0) {
        Received.fetch_add(1, std::memory_order_release);
      } else if (Live && Payload.find("\"op\":\"advertise\"") != std::string::npos) {
        websocketpp::lib::error_code Ignored;
        Client.send(Handle, R"({"op":"subscribe","subscriptions":[{"id":0,"channelId":1}]})",
                    websocketpp::frame::opcode::text, Ignored);
        Subscribed = true;
      }
    });
    websocketpp::lib::error_code Error;
    auto Connection = Client.get_connection("ws://127.0.0.1:" + std::to_string(Port) + Path, Error);
    if (Error) return;
    if (Live) Connection->add_subprotocol(Dravon::Server::LiveSubprotocols[0]);
    Client.connect(Connection);
    Thread = std::thread([this] { Client.run(); });
  }
  ~cCountingClient() {
    Client.stop();
    Thread.join();
  }
  std::atomic<long> Received{0};
  std::atomic<bool> Subscribed{false};

 private:
  tClient Client;
  std::thread Thread;
};

// Sends Count messages through Send, at most Window ahead of the client;
// the seconds until the client has them all.
template <typename tSend>
double Pump(cCountingClient& Client, long Count, tSend Send) {
  const auto Start = Clock::now();
  for (long Index = 0; Index < Count; ++Index) {
    while (Index - Client.Received.load(std::memory_order_acquire) >= Window) std::this_thread::yield();
    Send();
  }
  while (Client.Received.load(std::memory_order_acquire) < Count) std::this_thread::yield();
  return std::chrono::duration<double>(Clock::now() - Start).count();
}

void Report(benchmark::State& State, long Count, double Seconds) {
  State.SetIterationTime(Seconds);
  State.counters["messages_per_s"] = static_cast<double>(Count) / Seconds;
}

// The server in-process: a replay's sender "board" that the bench speaks
// for, the network service with the live view.
struct cServer {
  cServer() : Feed(nullptr) {
    std::string Error;
    Host.AddReplaySender("board", "example", 1, 4, "bench", &Error);
    Feed.reset(new Dravon::Server::cLiveFeed(Host, "dravon-server bench", {}));
    Host.SetObserver(Feed.get());
    Settings.TcpPort = Settings.UdpPort = 0;
    Settings.WebPort = 0;
    Settings.Listen = {"127.0.0.1"};
    Service.reset(new Dravon::Server::cNetworkService(Host, Settings, HostLog));
    Service->SetLiveFeed(Feed.get());
    Started = Service->Start(&Error);
  }
  ~cServer() {
    Service->Stop();
    Host.SetObserver(nullptr);
  }
  std::ostringstream Log;
  Dravon::Server::cLog HostLog{Log, false};
  Dravon::Server::cPluginHost Host{HostLog};
  std::unique_ptr<Dravon::Server::cLiveFeed> Feed;
  Dravon::Server::tNetworkSettings Settings;
  std::unique_ptr<Dravon::Server::cNetworkService> Service;
  bool Started = false;
};

void Serve(benchmark::State& State, bool Live) {
  const long Count = Bench::Scaled(200000, 200);
  for (auto _ : State) {
    cServer Server;
    if (!Server.Started) return State.SkipWithError("the service did not start");
    cCountingClient Client(Server.Service->GetWebPort(), Live ? "/" : "/ws", Live);
    // Ready: a live client has subscribed, a console client hears board.
    for (int Waited = 0; Waited < 5000; ++Waited) {
      if ((!Live || Client.Subscribed) && Server.Service->GetClientCount() == 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Report(State, Count, Pump(Client, Count, [&] { Server.Host.SendReplayed("board", "", Text); }));
  }
}

void BM_ToOneClient_LiveView(benchmark::State& State) { Serve(State, true); }
void BM_ToOneClient_ConsoleWs(benchmark::State& State) { Serve(State, false); }

// A bare websocketpp server that sends the live view's frame (13 bytes of
// header and the message's JSON) for each message, posted to its thread.
void BM_ToOneClient_BareWebsocketpp(benchmark::State& State) {
  using tServer = websocketpp::server<websocketpp::config::asio>;
  const long Count = Bench::Scaled(200000, 200);
  const std::string Header("\x01\0\0\0\0\0\0\0\0\0\0\0\0", 13);
  for (auto _ : State) {
    asio::io_context Io;
    tServer Server;
    Server.clear_access_channels(websocketpp::log::alevel::all);
    Server.clear_error_channels(websocketpp::log::elevel::all);
    Server.init_asio(&Io);
    websocketpp::connection_hdl Peer;
    std::atomic<bool> Open{false};
    Server.set_open_handler([&](websocketpp::connection_hdl Handle) {
      Peer = Handle;
      Open = true;
    });
    Server.listen(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Server.start_accept();
    std::thread Thread([&] { Io.run(); });
    websocketpp::lib::error_code Ignored;
    cCountingClient Client(Server.get_local_endpoint(Ignored).port(), "/", false);
    while (!Open) std::this_thread::yield();
    Report(State, Count, Pump(Client, Count, [&] {
             asio::post(Io, [&] {
               // Each message made as the server makes it: its JSON, then the frame.
               std::string Out = Header + Dravon::Server::MessageJson(Text);
               Server.send(Peer, Out.data(), Out.size(), websocketpp::frame::opcode::binary, Ignored);
             });
           }));
    Io.stop();
    Thread.join();
  }
}

}  // namespace

BENCHMARK(BM_ToOneClient_BareWebsocketpp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToOneClient_LiveView)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToOneClient_ConsoleWs)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

DRAVON_BENCHMARK_MAIN();
