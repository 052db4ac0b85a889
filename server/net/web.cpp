// HTTP and WebSocket with websocketpp on the network service's Asio
// (standalone), JSON with nlohmann-json.
#include "server/net/web.h"

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE  // websocketpp on the standalone Asio, as the service
#endif
#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "loader/plugin-support.h"
#include "server/net/live-view.h"
#include "server/net/metrics.h"
#include "server/net/network-internal.h"

namespace Dravon {
namespace Server {

namespace {

using tEndpoint = websocketpp::server<websocketpp::config::asio>;
using tConnection = tEndpoint::connection_ptr;
using websocketpp::connection_hdl;
namespace Status = websocketpp::http::status_code;

const long HandshakeTimeoutMs = 5000;
const long CloseTimeoutMs = 500;  // a peer that does not answer the close frame

// The frames of one connection's turn, handed to websocketpp as one
// message. websocketpp writes a frame as two buffers (its header, its
// payload) and Asio passes at most 16 buffers to a sendmsg, so frames handed
// one by one reach the kernel eight at a time; a burst of small frames, each
// framed by websocketpp's own processor as send would frame it, goes out
// here in one write. Frames of more than PackedFrameMost bytes, and every
// frame of a connection that does not speak RFC 6455 (a version below 7),
// are handed over one by one, after what was packed before them. The order
// is the order of Add. Network thread; one per connection.
class cFramePacker {
 public:
  explicit cFramePacker(bool aPacks)
      : Packs(aPacks),
        Manager(std::make_shared<tConfig::con_msg_manager_type>()),
        Processor(false, true, Manager, Rng),
        In(Manager->get_message()),
        Out(Manager->get_message()) {}

  // Whether a client of this handshake gets packed frames.
  static bool PacksFor(const tConnection& Connection) {
    return std::atoi(Connection->get_request_header("Sec-WebSocket-Version").c_str()) >= 7;
  }

  // A failure is websocketpp's: a text frame that is not UTF-8, or a
  // connection no longer open. What was added and not yet handed over is
  // then thrown away.
  websocketpp::lib::error_code Add(const tConnection& Connection, const char* Bytes, size_t Size,
                                   websocketpp::frame::opcode::value Opcode) {
    if (!Packs || Size > PackedFrameMost) {
      websocketpp::lib::error_code Failure = Send(Connection);
      return Failure ? Failure : Connection->send(Bytes, Size, Opcode);
    }
    In->set_opcode(Opcode);
    In->get_raw_payload().assign(Bytes, Size);
    websocketpp::lib::error_code Failure = Processor.prepare_data_frame(In, Out);
    if (Failure) {
      Packed.clear();
      return Failure;
    }
    Packed += Out->get_header();
    Packed += Out->get_payload();
    return {};
  }

  // Hands what was added over.
  websocketpp::lib::error_code Send(const tConnection& Connection) {
    if (Packed.empty()) return {};
    tConfig::message_type::ptr Message = Manager->get_message(websocketpp::frame::opcode::binary, 0);
    Message->get_raw_payload().swap(Packed);
    Message->set_prepared(true);
    Packed.clear();
    return Connection->send(Message);
  }

 private:
  using tConfig = websocketpp::config::asio;
  static const size_t PackedFrameMost = 4096;
  const bool Packs;
  tConfig::con_msg_manager_type::ptr Manager;
  tConfig::rng_type Rng;  // a server masks nothing
  websocketpp::processor::hybi13<tConfig> Processor;
  tConfig::message_type::ptr In, Out;  // one frame's, reused
  std::string Packed;
};

}  // namespace

// What the WebSocket clients share: their connection on the first network
// thread, and a cut or close that comes after the handler that asked for it
// (the caller may be in the middle of this client's input).
class cWebSocketClient : public cClient {
 public:
  cWebSocketClient(cNetworkCore& aService, std::string aID, tEndpoint& aEndpoint, connection_hdl aHandle)
      : cClient(aService, aService.Io, std::move(aID)),
        Endpoint(aEndpoint),
        Handle(std::move(aHandle)),
        Frames(cFramePacker::PacksFor(aEndpoint.get_con_from_hdl(Handle))) {}

  // After what was handed over so far: websocketpp sends the close frame
  // after the frames queued before it.
  void CloseWhenFlushed(const char* Why) override {
    auto Self = shared_from_this();
    asio::post(Io, [Self, Why] { Self->Service.Disconnect(Self, Why); });
  }

  void Close() override {
    if (Closed) return;
    Closed = true;
    websocketpp::lib::error_code Ignored;
    Endpoint.close(Handle, CloseCode, CloseReason, Ignored);
  }

  // What the close frame says.
  websocketpp::close::status::value CloseCode = websocketpp::close::status::going_away;
  std::string CloseReason = "server closing";

 protected:
  void CutLater(const char* Why) {
    Cut = true;
    auto Self = shared_from_this();
    asio::post(Io, [Self, Why] { Self->Service.Disconnect(Self, Why); });
  }

  // After a send: true when the frame was handed over; else the connection
  // is no longer open for frames (it is closing): what did not go out is
  // said and counted, and the client goes.
  bool Handed(const websocketpp::lib::error_code& Failure) {
    if (!Failure) return true;
    Service.FramesNotSent.fetch_add(1, std::memory_order_relaxed);
    Service.Log.Warning("Client " + ID + ": a frame cannot be sent: " + Failure.message());
    CutLater("write failed");
    return false;
  }

  tEndpoint& Endpoint;
  connection_hdl Handle;
  cFramePacker Frames;
  bool Closed = false, Cut = false;
};

// A WebSocket as a client: each line out becomes a text frame, sent on the
// network thread; each text frame in is one line (or several, split at
// "\n", as a UDP datagram's).
class cWsClient : public cWebSocketClient {
 public:
  using cWebSocketClient::cWebSocketClient;

  // The lines of one write go out packed (cFramePacker).
  void Write(const std::string& Bytes) override {
    if (Bytes.empty() || Closed) return;
    BytesOut.fetch_add(Bytes.size(), std::memory_order_relaxed);
    websocketpp::lib::error_code Failure;
    tConnection Connection = Endpoint.get_con_from_hdl(Handle, Failure);
    if (Failure) return;
    if (Cut) return;
    // A browser that stopped reading is cut, as a TCP client is.
    if (Connection->get_buffered_amount() > Service.Settings.MaxPendingBytes) return CutLater("too much output waiting");
    // A text frame must be UTF-8, and a message text need not be: what is
    // not becomes U+FFFD (websocketpp would refuse the frame). Well-formed
    // lines, nearly all, are sent from where they are.
    std::string Fixed;
    const std::string& Text = LineProtocol::AsValidUtf8(Bytes, &Fixed);
    size_t Start = 0;
    while (Start < Text.size()) {
      size_t End = std::min(Text.find('\n', Start), Text.size());
      if (!Handed(Frames.Add(Connection, Text.data() + Start, End - Start, websocketpp::frame::opcode::text))) return;
      Start = End + 1;
    }
    Handed(Frames.Send(Connection));
  }

  // Network thread.
  void Received(const std::string& Payload) {
    BytesIn.fetch_add(Payload.size(), std::memory_order_relaxed);
    if (Held) return HoldInput(Payload.data(), Payload.size());
    TakeInput(Payload.data(), Payload.size());
  }

  // The rest of the frame that held it, then the frames that came meanwhile.
  void Resume() override {
    HandleLines(true);
    TakeHeldInput();
  }

};

// A live-view client (foxglove.websocket.v1): a router subscriber that hears
// through the live view's feed, not its box (clients = "all" does not
// subscribe it), and whose session says what goes out. Data frames go to
// websocketpp while it holds less than a quarter of live_buffer; the rest
// wait in the session, where the oldest make room for the newest. Network
// thread, but for the session's Offer.
class cLiveClient : public cWebSocketClient {
 public:
  cLiveClient(cNetworkCore& aService, std::string aID, tEndpoint& aEndpoint,
              connection_hdl aHandle)
      : cWebSocketClient(aService, std::move(aID), aEndpoint, std::move(aHandle)),
        Timer(aService.Io),
        HandOffBytes(std::max<size_t>(aService.Settings.LiveBufferBytes / 4, 1)) {}

  // After admission: the session, the greeting.
  void Begin() {
    std::weak_ptr<cClient> Weak = shared_from_this();
    asio::io_context& Context = Io;
    Session.reset(new cLiveSession(*Service.LiveFeed, *this,
                                   Service.Settings.LiveBufferBytes - HandOffBytes, [Weak, &Context] {
                                     asio::post(Context, [Weak] {
                                       if (auto Self = Weak.lock())
                                         static_cast<cLiveClient&>(*Self).Flush();
                                     });
                                   }));
    for (const std::string& Text : Service.LiveFeed->Greeting()) Send(Text, false);
  }

  // What the line protocol would say (an addressed message in its box, the
  // refusal of a full table) is not for a viewer.
  void Write(const std::string&) override {}

  void Close() override {
    if (Closed) return;
    asio::error_code Ignored;
    Timer.cancel(Ignored);
    Session.reset();
    cWebSocketClient::Close();
  }

  bool HearsPlugins() const override { return false; }

  void Received(const std::string& Payload, bool Binary) {
    BytesIn.fetch_add(Payload.size(), std::memory_order_relaxed);
    if (!Session || Cut) return;
    cLiveSession::tReply Reply = Session->Received(Payload, Binary);
    for (const std::string& Text : Reply.Texts) Send(Text, false);
    if (!Reply.Close.empty()) {
      std::string Text = "Live-view client " + ID + " closed: ";
      LineProtocol::AppendEscaped(&Text, Reply.Close);
      Service.Log.Warning(Text);
      CloseCode = websocketpp::close::status::invalid_payload;
      CloseReason = Reply.Close.substr(0, 120);  // a close frame's reason fits in 123 bytes
      CutLater("malformed input");
    }
  }

  // Data waiting in the session goes out while websocketpp holds little.
  void Flush() {
    if (!Session || Closed || Cut) return;
    websocketpp::lib::error_code Failure;
    tConnection Connection = Endpoint.get_con_from_hdl(Handle, Failure);
    if (Failure) return;
    int WarnInMs = -1;
    bool Drained = false;
    size_t Buffered = HeldCost(Connection);
    while (!Drained && Buffered < HandOffBytes) {
      Drained = Session->Take(HandOffBytes - Buffered, &Taken, &WarnInMs);
      for (const auto& Frame : Taken.Frames) {
        if (Frame.Warning) SaidDrops();
        if (!SendOn(Connection, Frame.Bytes.data(), Frame.Bytes.size(), Frame.Binary)) return;
      }
      if (!Taken.ForEachData([&](const char* Bytes, size_t Size) { return SendOn(Connection, Bytes, Size, true); }))
        return;
      if (!Handed(Frames.Send(Connection))) return;
      if (!Drained) Buffered = HeldCost(Connection);
    }
    // A burst of large messages leaves no great buffer behind.
    if (Taken.Data.capacity() > HandOffBytes * 2) cLiveSession::tTaken().Data.swap(Taken.Data);
    // websocketpp says nothing when its buffer empties: look again soon
    // (sooner while it drains), or when a warning held back is due.
    int AfterMs = WarnInMs;
    if (!Drained) {
      const size_t Buffered = Connection->get_buffered_amount();
      RetryMs = Buffered < LastBuffered ? 1 : std::min(RetryMs * 2, 64);
      LastBuffered = Buffered;
      AfterMs = AfterMs < 0 ? RetryMs : std::min(AfterMs, RetryMs);
    }
    if (AfterMs < 0) return;
    Timer.expires_after(std::chrono::milliseconds(AfterMs));
    std::weak_ptr<cClient> Weak = shared_from_this();
    Timer.async_wait([Weak](const asio::error_code& Error) {
      auto Self = Weak.lock();
      if (!Error && Self) static_cast<cLiveClient&>(*Self).Flush();
    });
  }

 private:
  // A text (control, never dropped) or binary frame. False when the client
  // is cut: a connection that cannot take frames, or one that takes control
  // frames and reads none (a viewer that asks and never listens).
  bool Send(const std::string& Bytes, bool Binary) {
    if (Closed || Cut) return false;
    websocketpp::lib::error_code Failure;
    tConnection Connection = Endpoint.get_con_from_hdl(Handle, Failure);
    if (Failure) return false;
    if (HeldCost(Connection) > 2 * Service.Settings.LiveBufferBytes) {
      CutLater("too much output waiting");
      return false;
    }
    return SendOn(Connection, Bytes.data(), Bytes.size(), Binary) && Handed(Frames.Send(Connection));
  }
  // What websocketpp holds for the viewer: its bytes, and for each frame
  // handed to it since it was last seen empty a cost beyond them.
  size_t HeldCost(const tConnection& Connection) {
    const size_t Buffered = Connection->get_buffered_amount();
    if (Buffered == 0) QueuedFrames = 0;
    return Buffered + QueuedFrames * MessageCost;
  }
  // The same on a connection at hand, whose output Flush keeps in bounds:
  // packed, handed over by Frames.Send. Each frame is costed as if handed
  // over alone, which bounds what the packed ones hold.
  bool SendOn(const tConnection& Connection, const char* Bytes, size_t Size, bool Binary) {
    BytesOut.fetch_add(Size, std::memory_order_relaxed);
    ++QueuedFrames;
    if (Binary) return Handed(Frames.Add(Connection, Bytes, Size, websocketpp::frame::opcode::binary));
    const std::string Text = LineProtocol::WithValidUtf8(std::string(Bytes, Size));
    return Handed(Frames.Add(Connection, Text.data(), Text.size(), websocketpp::frame::opcode::text));
  }

  // A drop warning went to the viewer: the log says it too, at most once a
  // second for every viewer together.
  void SaidDrops() {
    std::string Text = "Live-view client " + ID + ": messages dropped, it reads slower than the robot sends (" +
                       std::to_string(Session->GetDropped()) + " since it connected; live_buffer is " +
                       std::to_string(Service.Settings.LiveBufferBytes) + " bytes)";
    if (Service.LiveDropLog.Pass(&Text)) Service.Log.Warning(Text);
  }

  static constexpr size_t MessageCost = 256;
  asio::steady_timer Timer;
  const size_t HandOffBytes;
  size_t QueuedFrames = 0;  // handed to websocketpp since its buffer was last seen empty
  std::unique_ptr<cLiveSession> Session;
  cLiveSession::tTaken Taken;  // kept: its room goes back to the session to fill
  int RetryMs = 1;
  size_t LastBuffered = 0;
};

class cWebService::cImplementation {
 public:
  explicit cImplementation(cNetworkCore& aService) : Service(aService) {
    Endpoint.clear_access_channels(websocketpp::log::alevel::all);
    Endpoint.clear_error_channels(websocketpp::log::elevel::all);
    Endpoint.init_asio(&Service.Io);
    Endpoint.set_open_handshake_timeout(HandshakeTimeoutMs);
    Endpoint.set_close_handshake_timeout(CloseTimeoutMs);
    Endpoint.set_max_http_body_size(Service.Settings.MaxHttpBodyBytes);
    // Beyond this websocketpp closes with "message too big"; up to it, a
    // line over the limit gets the line protocol's own refusal.
    Endpoint.set_max_message_size(2 * Service.Settings.MaxLineLength + 16);
    Endpoint.set_http_handler([this](connection_hdl Handle) { Http(Handle); });
    Endpoint.set_validate_handler([this](connection_hdl Handle) { return Validate(Handle); });
    Endpoint.set_open_handler([this](connection_hdl Handle) { Open(Handle); });
    Endpoint.set_close_handler([this](connection_hdl Handle) { Closed(Handle, "connection closed"); });
    Endpoint.set_fail_handler([this](connection_hdl Handle) { Closed(Handle, "connection failed"); });
    Endpoint.set_message_handler([this](connection_hdl Handle, tEndpoint::message_ptr Message) {
      auto Live = LiveSockets.find(Handle);
      if (Live != LiveSockets.end()) {
        auto Client = Live->second;  // the call may close it
        return Client->Received(Message->get_payload(), Message->get_opcode() == websocketpp::frame::opcode::binary);
      }
      if (Message->get_opcode() != websocketpp::frame::opcode::text) {
        websocketpp::lib::error_code Ignored;  // the connection is going either way
        Endpoint.close(Handle, websocketpp::close::status::unsupported_data, "only text frames are taken", Ignored);
        return;
      }
      auto Client = Find(Handle);
      if (Client) Client->Received(Message->get_payload());
    });
  }

  bool Bind(std::string* Error) {
    unsigned short Port = static_cast<unsigned short>(Service.Settings.WebPort);
    for (const std::string& Address : Service.Settings.Listen) {
      asio::error_code Failure;
      Acceptors.emplace_back(new tcp::acceptor(Service.Io));
      if (!OpenAndBind<tcp::acceptor, tcp>(*Acceptors.back(), Address, Port, Failure)) {
        *Error = "Cannot listen on " + PortName("web", Address, Port) + ": " + Failure.message();
        Acceptors.clear();
        return false;
      }
      Port = Acceptors.back()->local_endpoint().port();
      Service.Log.Info("Listening on " + PortName("web", Address, Port) + " (http://" +
                       (Address == "::" ? std::string("localhost") : Address.find(':') != std::string::npos
                                                                         ? "[" + Address + "]"
                                                                         : Address) +
                       ":" + std::to_string(Port) + "/)");
    }
    BoundPort = Port;
    return true;
  }

  void Serve() {
    for (auto& Acceptor : Acceptors) Accept(*Acceptor);
  }

  void Stop() {
    asio::error_code Ignored;
    for (auto& Acceptor : Acceptors) Acceptor->close(Ignored);
    // Connections still in their HTTP exchange or handshake.
    // Taken out first: terminating a connection erases it from Pending.
    const auto Waiting = std::move(Pending);
    Pending.clear();
    for (const auto& Entry : Waiting) {
      websocketpp::lib::error_code Failure;
      tConnection Connection = Endpoint.get_con_from_hdl(Entry.first, Failure);
      if (!Failure) Connection->terminate(websocketpp::lib::error_code());
    }
  }

  unsigned short BoundPort = 0;

 private:
  void Accept(tcp::acceptor& Acceptor) {
    tConnection Connection = Endpoint.get_connection();
    Acceptor.async_accept(Connection->get_raw_socket(), [this, &Acceptor, Connection](const asio::error_code& Error) {
      if (Error) {
        Connection->terminate(websocketpp::lib::error_code());
        return Service.AfterFailedAccept(Error, Acceptor, [this, &Acceptor] { Accept(Acceptor); });
      }
      if (Pending.size() >= Service.Settings.MaxWebHandshakes) CutOldestPending();
      Pending[Connection->get_handle()] = ++PendingSerial;
      Connection->set_termination_handler([this](connection_hdl Handle) { Pending.erase(Handle); });
      Connection->start();
      Accept(Acceptor);
    });
  }

  // The connection longest in its HTTP exchange or handshake makes room for
  // a new one: idle connections cannot hold every descriptor, and a real
  // request, answered within milliseconds, is seldom the oldest.
  void CutOldestPending() {
    auto Oldest = std::min_element(Pending.begin(), Pending.end(),
                                   [](const auto& A, const auto& B) { return A.second < B.second; });
    connection_hdl Handle = Oldest->first;
    Pending.erase(Oldest);
    Service.WebHandshakesCut.fetch_add(1, std::memory_order_relaxed);
    std::string Text = "Web connection cut: " + std::to_string(Service.Settings.MaxWebHandshakes) +
                       " connections are in their HTTP exchange, and a newer one needs room";
    if (HandshakeCuts.Pass(&Text)) Service.Log.Warning(Text);
    websocketpp::lib::error_code Failure;
    tConnection Connection = Endpoint.get_con_from_hdl(Handle, Failure);
    if (!Failure) Connection->terminate(websocketpp::lib::error_code());
  }

  enum tAccess { Access_Absent, Access_Right, Access_Wrong, Access_Later };
  // The token a request offers (a bearer token; with QueryToo, ?token= as
  // well), through the one guard that AUTH goes through: it slows the
  // address down, counts and logs. Access_Later: refused unchecked for
  // *WaitMs more.
  tAccess Access(const tConnection& Connection, bool QueryToo, int* WaitMs) {
    if (!Service.Commands.NeedsToken()) return Access_Right;
    const std::string Header = Connection->get_request_header("Authorization");
    const std::string Scheme = "Bearer ";
    std::string Offered;
    if (Header.compare(0, Scheme.size(), Scheme) == 0)
      Offered = Header.substr(Scheme.size());
    else if (!QueryToo || !QueryToken(Connection->get_resource(), &Offered))
      return Access_Absent;
    asio::error_code Ignored;
    const tcp::endpoint Peer = Connection->get_raw_socket().remote_endpoint(Ignored);
    const std::string Who = "Web client " + AddressText(Peer.address()) + ":" + std::to_string(Peer.port());
    switch (Service.Commands.CheckToken(GuardKey(Peer.address()), Who, Offered, WaitMs)) {
      case cCommands::Token_Right:
        return Access_Right;
      case cCommands::Token_Wrong:
        return Access_Wrong;
      case cCommands::Token_Later:
        break;
    }
    return Access_Later;
  }

  // The answer while an address must wait before its next token is checked.
  static void TooSoon(const tConnection& Connection, int WaitMs) {
    const int Seconds = (WaitMs + 999) / 1000;
    Connection->set_status(static_cast<Status::value>(429), "Too Many Requests");
    Connection->append_header("Retry-After", std::to_string(Seconds));
    Connection->append_header("Content-Type", "text/plain");
    Connection->set_body("wrong tokens came from this address lately: try again in " + std::to_string(Seconds) +
                         " s\n");
  }

  void Http(connection_hdl Handle) {
    tConnection Connection = Endpoint.get_con_from_hdl(Handle);
    if (!HostAllowed(Connection)) return;
    const std::string Path = PathOf(Connection->get_resource());
    const std::string Method = Connection->get_request().get_method();
    Connection->append_header("Cache-Control", "no-store");
    Connection->append_header("X-Content-Type-Options", "nosniff");
    auto Reply = [&](Status::value Code, const std::string& Type, const std::string& Body) {
      Connection->set_status(Code);
      Connection->append_header("Content-Type", Type);
      Connection->set_body(Body);
    };
    const bool Known = Path == "/" || Path == "/api/plugins" || Path == "/api/routes" || Path == "/api/stats" ||
                       Path == "/metrics" || Path == "/ws";
    if (!Known) return Reply(Status::not_found, "text/plain", "not found\n");
    if (Method != "GET" && Method != "HEAD") {
      Connection->append_header("Allow", "GET, HEAD");
      return Reply(Status::method_not_allowed, "text/plain", "only GET\n");
    }
    if (Path == "/ws") return Reply(Status::upgrade_required, "text/plain", "a WebSocket upgrade is required here\n");
    if (Path == "/") {
      Connection->append_header("Content-Security-Policy",
                                "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
                                "img-src 'self' data:; connect-src 'self'");
      return Reply(Status::ok, "text/html; charset=utf-8", ConsolePage);
    }
    int Wait = 0;
    switch (Access(Connection, false, &Wait)) {
      case Access_Right:
        break;
      case Access_Later:
        return TooSoon(Connection, Wait);
      case Access_Absent:
        Connection->append_header("WWW-Authenticate", "Bearer");
        return Reply(Status::unauthorized, "text/plain", "a bearer token is required\n");
      case Access_Wrong:
        Connection->append_header("WWW-Authenticate", "Bearer");
        return Reply(Status::unauthorized, "text/plain", "the bearer token is wrong\n");
    }
    if (Path == "/metrics") return Reply(Status::ok, "text/plain; version=0.0.4; charset=utf-8", Metrics());
    nlohmann::json Body;
    if (Path == "/api/plugins") Body = PluginsJson(Service.Host.GetPlugins());
    if (Path == "/api/routes") Body = RoutesJson();
    if (Path == "/api/stats") Body = StatsJson();
    Reply(Status::ok, "application/json", Json(Body) + "\n");
  }

  // Invalid UTF-8 in a plugin's name or identifier becomes U+FFFD in JSON.
  static std::string Json(const nlohmann::json& Value) {
    return Value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  static nlohmann::json PluginsJson(const std::vector<tPluginInfo>& Plugins) {
    nlohmann::json List = nlohmann::json::array();
    for (const auto& Plugin : Plugins) {
      List.push_back({{"id", Plugin.ID},
                      {"name", Plugin.Name},
                      {"version", Plugin.Version},
                      {"interface", Plugin.InterfaceVersion},
                      {"state", StateText(Plugin.State, Plugin.Result)},
                      {"delivered", Plugin.Delivered},
                      {"sent", Plugin.Sent},
                      {"waiting", Plugin.Waiting},
                      {"most_waiting", Plugin.MostWaiting},
                      {"dropped", Plugin.Dropped},
                      {"crashes", Plugin.Crashes},
                      {"isolated", Plugin.Isolated}});
      if (Plugin.Isolated) {
        // Its process: 0 while none runs.
        List.back()["pid"] = Plugin.Pid;
        List.back()["resident_bytes"] = Plugin.ResidentBytes;
        List.back()["cpu_seconds"] = Plugin.CpuSeconds;
        List.back()["lost"] = Plugin.Lost;
      }
    }
    return List;
  }

  nlohmann::json RoutesJson() const {
    nlohmann::json List = nlohmann::json::array();
    for (const auto& Route : Service.Host.GetRoutes()) List.push_back({{"from", Route.first}, {"to", Route.second}});
    return List;
  }

  // From the same counters as /metrics.
  nlohmann::json StatsJson() const {
    const tMetricsSnapshot Counters = Service.GetCounters();
    nlohmann::json Clients = nlohmann::json::array();
    for (const auto& Client : Counters.ClientList)
      Clients.push_back({{"id", Client.ID},
                         {"delivered", Client.Delivered},
                         {"sent", Client.Sent},
                         {"waiting", Client.Waiting},
                         {"most_waiting", Client.MostWaiting},
                         {"bytes_in", Client.BytesIn},
                         {"bytes_out", Client.BytesOut}});
    nlohmann::json Record = nullptr;
    if (Counters.Recording)
      Record = {{"state", Counters.Record.StateName()},
                {"file", Counters.Record.File},
                {"error", Counters.Record.Error},
                {"messages", Counters.Record.Messages},
                {"bytes", Counters.Record.Bytes},
                {"dropped", Counters.Record.Dropped}};
    return {{"uptime_seconds", static_cast<double>(Counters.UptimeMs) / 1000.0},
            {"record", Record},
            {"clients", {{"now", Counters.Clients}, {"total", Counters.ClientsAdmitted}, {"refused", Counters.ClientsRefused}}},
            {"plugins", PluginsJson(Counters.Plugins)},
            {"client_list", Clients}};
  }

  std::string Metrics() const { return RenderMetrics(Service.GetCounters()); }

  bool Validate(connection_hdl Handle) {
    tConnection Connection = Endpoint.get_con_from_hdl(Handle);
    if (!HostAllowed(Connection)) return false;
    const std::string Path = PathOf(Connection->get_resource());
    if (Connection->get_resource() != "/ws" && Path != "/") {
      Connection->set_status(Status::not_found);
      return false;
    }
    // The drafts before RFC 6455 (hixie-76 and its kin) have no masking
    // and no origin rules worth the name: refused, with the version taken.
    if (websocketpp::processor::get_websocket_version(Connection->get_request()) < 13) {
      Connection->set_status(Status::upgrade_required);
      Connection->append_header("Sec-WebSocket-Version", "13");
      return false;
    }
    const std::string Origin = Connection->get_request_header("Origin");
    if (!Origin.empty() && !AllowedOrigin(Origin, Connection->get_request_header("Host"))) {
      std::string Text = "Web client refused: a page of the origin ";
      LineProtocol::AppendEscaped(&Text, Origin);
      Text += ", neither this server's nor in web_origins, asked for a WebSocket";
      if (OriginRefusals.Pass(&Text)) Service.Log.Warning(Text);
      Connection->set_status(Status::forbidden);
      return false;
    }
    if (Path == "/") return ValidateLive(Connection);
    return true;
  }

  // A live view's upgrade: it must offer the protocol, and with a token
  // carry it (?token=, or a bearer token), else 401 before any upgrade.
  bool ValidateLive(const tConnection& Connection) {
    auto Plain = [&](Status::value Code, const std::string& Body) {
      Connection->set_status(Code);
      Connection->append_header("Content-Type", "text/plain");
      Connection->set_body(Body);
      return false;
    };
    const std::vector<std::string>& Offered = Connection->get_requested_subprotocols();
    const char* Chosen = nullptr;
    for (const char* Name : LiveSubprotocols)
      if (Chosen == nullptr && std::find(Offered.begin(), Offered.end(), Name) != Offered.end()) Chosen = Name;
    if (Chosen == nullptr)
      return Plain(Status::bad_request, std::string("a WebSocket here speaks ") + LiveSubprotocols[0] +
                                            " (the line protocol is on /ws)\n");
    if (Service.LiveFeed == nullptr) return Plain(Status::service_unavailable, "the live view is off\n");
    int Wait = 0;
    switch (Access(Connection, true, &Wait)) {
      case Access_Right:
        break;
      case Access_Later:
        TooSoon(Connection, Wait);
        return false;
      case Access_Absent:
        Connection->append_header("WWW-Authenticate", "Bearer");
        return Plain(Status::unauthorized, "a token is required: ?token=<token> or Authorization: Bearer <token>\n");
      case Access_Wrong:
        Connection->append_header("WWW-Authenticate", "Bearer");
        return Plain(Status::unauthorized, "the token is wrong\n");
    }
    websocketpp::lib::error_code Failure;
    Connection->select_subprotocol(Chosen, Failure);
    return !Failure;
  }

  // The first token=<token> of Resource's query (percent-encoded or not).
  static bool QueryToken(const std::string& Resource, std::string* Token) {
    const size_t Query = Resource.find('?');
    if (Query == std::string::npos) return false;
    size_t At = Query + 1;
    while (At <= Resource.size()) {
      size_t End = std::min(Resource.find('&', At), Resource.size());
      const std::string Pair = Resource.substr(At, End - At);
      if (Pair.compare(0, 6, "token=") == 0) {
        *Token = Plugins::PercentDecoded(Pair.substr(6));
        return true;
      }
      At = End + 1;
    }
    return false;
  }

  // A resource without its query.
  static std::string PathOf(const std::string& Resource) { return Resource.substr(0, Resource.find('?')); }

  // A request for a name that is not this robot's (a DNS rebinding: a name
  // of the attacker's that now points here) gets 421, so that a page of that
  // name cannot read or drive the robot. True when the request may go on.
  bool HostAllowed(const tConnection& Connection) {
    const std::string Host = Connection->get_request_header("Host");
    if (IsOwnHost(Host, Service.Settings.WebHosts)) return true;
    std::string Text = "Web client refused: a request for the host ";
    LineProtocol::AppendEscaped(&Text, Host);
    Text += ", which is neither an address, localhost, this machine's name nor in web_hosts";
    if (HostRefusals.Pass(&Text)) Service.Log.Warning(Text);
    Connection->set_status(static_cast<Status::value>(421), "Misdirected Request");
    Connection->append_header("Content-Type", "text/plain");
    Connection->set_body("this server does not answer for that host name; add it to web_hosts\n");
    return false;
  }

  // This server's own pages (the origin of the host the browser asked) and
  // those listed.
  bool AllowedOrigin(const std::string& Origin, const std::string& Host) const {
    if (!Host.empty() && (Origin == "http://" + Host || Origin == "https://" + Host)) return true;
    const auto& Listed = Service.Settings.WebOrigins;
    return std::find(Listed.begin(), Listed.end(), Origin) != Listed.end();
  }

  void Open(connection_hdl Handle) {
    tConnection Connection = Endpoint.get_con_from_hdl(Handle);
    Pending.erase(Handle);
    asio::error_code Ignored;
    tcp::endpoint Peer = Connection->get_raw_socket().remote_endpoint(Ignored);
    Connection->get_raw_socket().set_option(tcp::no_delay(true), Ignored);
    if (!Connection->get_subprotocol().empty()) return OpenLive(Handle, Peer);
    auto Client = std::make_shared<cWsClient>(Service, "ws:" + AddressText(Peer.address()) + ":" +
                                                           std::to_string(Peer.port()),
                                              Endpoint, Handle);
    Client->Address = GuardKey(Peer.address());
    int Wait = 0;
    const bool Bearer = Service.Commands.NeedsToken() && Access(Connection, false, &Wait) == Access_Right;
    if (!Service.Admit(Client, Bearer)) {
      // What Admit wrote is queued already: the close goes out after it.
      Client->CloseReason = "refused";
      Client->Close();
      return;
    }
    Sockets[Handle] = Client;
  }

  // A viewer: admitted (its upgrade was authorized) as any client, then greeted.
  void OpenLive(connection_hdl Handle, const tcp::endpoint& Peer) {
    auto Client = std::make_shared<cLiveClient>(Service, "ws:" + AddressText(Peer.address()) + ":" +
                                                             std::to_string(Peer.port()),
                                                Endpoint, Handle);
    Client->Address = GuardKey(Peer.address());
    if (!Service.Admit(Client, true)) {
      Client->CloseCode = websocketpp::close::status::try_again_later;
      Client->CloseReason = "too many clients";
      Client->Close();
      return;
    }
    LiveSockets[Handle] = Client;
    Client->Begin();
  }

  void Closed(connection_hdl Handle, const char* Why) {
    Pending.erase(Handle);
    auto Live = LiveSockets.find(Handle);
    if (Live != LiveSockets.end()) {
      auto Client = Live->second;
      LiveSockets.erase(Live);
      return Service.Disconnect(Client, Why);
    }
    auto Found = Sockets.find(Handle);
    if (Found == Sockets.end()) return;
    auto Client = Found->second;
    Sockets.erase(Found);
    Service.Disconnect(Client, Why);
  }

  std::shared_ptr<cWsClient> Find(connection_hdl Handle) {
    auto Found = Sockets.find(Handle);
    return Found == Sockets.end() ? nullptr : Found->second;
  }

  cNetworkCore& Service;
  tEndpoint Endpoint;
  std::vector<std::unique_ptr<tcp::acceptor>> Acceptors;
  // Network thread only.
  std::map<connection_hdl, std::shared_ptr<cWsClient>, std::owner_less<connection_hdl>> Sockets;
  std::map<connection_hdl, std::shared_ptr<cLiveClient>, std::owner_less<connection_hdl>> LiveSockets;
  // Connections in their HTTP exchange or handshake, by the order they came.
  std::map<connection_hdl, unsigned long long, std::owner_less<connection_hdl>> Pending;
  unsigned long long PendingSerial = 0;
  cLogLimit OriginRefusals, HostRefusals, HandshakeCuts;  // network thread only
};

bool IsOwnHost(const std::string& Host, const std::vector<std::string>& Listed) {
  std::string Name = Host;
  if (!Name.empty() && Name[0] == '[') {
    // [IPv6]:port
    const size_t Close = Name.find(']');
    if (Close == std::string::npos) return false;
    const std::string Rest = Name.substr(Close + 1);
    if (!Rest.empty() && (Rest[0] != ':' || Rest.find_first_not_of("0123456789", 1) != std::string::npos)) return false;
    in6_addr Address;
    return inet_pton(AF_INET6, Name.substr(1, Close - 1).c_str(), &Address) == 1;
  }
  const size_t Colon = Name.find(':');
  if (Colon != std::string::npos) {
    if (Name.find_first_not_of("0123456789", Colon + 1) != std::string::npos) return false;
    Name.erase(Colon);
  }
  if (!Name.empty() && Name.back() == '.') Name.pop_back();
  if (Name.empty()) return false;
  in_addr Address;
  if (inet_pton(AF_INET, Name.c_str(), &Address) == 1) return true;
  auto Same = [&Name](std::string Other) {
    if (!Other.empty() && Other.back() == '.') Other.pop_back();
    return Other.size() == Name.size() && strncasecmp(Other.c_str(), Name.c_str(), Name.size()) == 0;
  };
  if (Same("localhost")) return true;
  char Own[256] = "";
  if (gethostname(Own, sizeof(Own) - 1) == 0 && Own[0] != '\0' && (Same(Own) || Same(std::string(Own) + ".local")))
    return true;
  return std::any_of(Listed.begin(), Listed.end(), Same);
}

cWebService::cWebService(cNetworkCore& Service) : Implementation(new cImplementation(Service)) {}
cWebService::~cWebService() = default;
bool cWebService::Bind(std::string* Error) { return Implementation->Bind(Error); }
void cWebService::Serve() { Implementation->Serve(); }
void cWebService::Stop() { Implementation->Stop(); }
unsigned short cWebService::GetPort() const { return Implementation->BoundPort; }

}  // namespace Server
}  // namespace Dravon
