// Inside the network service: the service's state and the client base that
// the TCP, UDP and WebSocket clients share. Asio stays behind this header,
// which only the service's own files include.
#ifndef DRAVON_SERVER_NET_NETWORK_INTERNAL_H
#define DRAVON_SERVER_NET_NETWORK_INTERNAL_H

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "application/log-limit.h"
#include "server/net/commands.h"
#include "server/net/line-splitter.h"
#include "server/net/metrics.h"
#include "server/net/network-settings.h"
#include "server/net/transport.h"
#include "server/observe/recorder.h"
#include "lineprotocol/lineprotocol.h"

namespace Dravon {
namespace Server {

using asio::ip::tcp;
using asio::ip::udp;

class cLiveFeed;

// Opens Socket on Address and binds it to Port. "::" is every address, IPv4
// included where the system allows it, IPv4's 0.0.0.0 where IPv6 is missing.
template <typename tSocket, typename tProtocol>
inline bool OpenAndBind(tSocket& Socket, const std::string& Text, unsigned short Port, asio::error_code& Failure) {
  using tEndpoint = typename tSocket::endpoint_type;
  asio::ip::address Address = asio::ip::make_address(Text, Failure);
  if (Failure) return false;
  tEndpoint Endpoint(Address, Port);
  Socket.open(Endpoint.protocol(), Failure);
  if (!Failure && Address.is_v6()) {
    asio::error_code Ignored;
    Socket.set_option(asio::ip::v6_only(!Address.to_v6().is_unspecified()), Ignored);
  } else if (Failure && Text == "::") {
    Endpoint = tEndpoint(tProtocol::v4(), Port);
    Socket.open(tProtocol::v4(), Failure);
  }
  if (Failure) return false;
  if constexpr (std::is_same_v<tSocket, tcp::acceptor>) Socket.set_option(asio::socket_base::reuse_address(true), Failure);
  if (!Failure) Socket.bind(Endpoint, Failure);
  if constexpr (std::is_same_v<tSocket, tcp::acceptor>)
    if (!Failure) Socket.listen(asio::socket_base::max_listen_connections, Failure);
  return !Failure;
}

// An address as client identifiers show it: IPv4 plain (also when mapped
// into IPv6), IPv6 in brackets.
inline std::string AddressText(const asio::ip::address& Address) {
  if (Address.is_v6() && Address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, Address.to_v6()).to_string();
  if (Address.is_v6()) return "[" + Address.to_string() + "]";
  return Address.to_string();
}

// An address as the AUTH guard counts it: IPv4 whole (also when mapped into
// IPv6), IPv6 by its /64 network, which one host may hold whole.
inline std::string GuardKey(const asio::ip::address& Address) {
  if (Address.is_v4() || Address.to_v6().is_v4_mapped()) return AddressText(Address);
  asio::ip::address_v6::bytes_type Bytes = Address.to_v6().to_bytes();
  std::fill(Bytes.begin() + 8, Bytes.end(), 0);
  return asio::ip::make_address_v6(Bytes).to_string() + "/64";
}

inline std::string PortName(const char* Kind, const std::string& Address, unsigned short Port) {
  return std::string(Kind) + (Address == "::" ? "" : " " + Address) + " port " + std::to_string(Port);
}


class cClient;

// The service's state and its TCP and UDP side, which the web service
// (server/net/web.h) takes to admit its clients and read the counters; the
// public face (server/net/network.h) owns one.
class cNetworkCore {
 public:
  cNetworkCore(cPluginHost& aHost, tNetworkSettings aSettings, cLog& aLog);
  ~cNetworkCore();

  bool Bind(std::string* Error);
  void Serve();
  // A network thread's loop over its context. An exception that escapes a
  // handler is logged (at most once a second, with the number since) and
  // counted in *Failures, and the loop goes on: one bad handler never ends
  // the service for every client.
  static void Run(asio::io_context& Context, cLog& Log, std::atomic<unsigned long>* Failures);
  void Stop();
  // On the client's own thread (its Io's), or before it is admitted.
  // Takes the client by value: the caller's pointer may be the one erased.
  void Disconnect(std::shared_ptr<cClient> Client, const char* Why);
  // Runs one of the client's lines and writes its reply; ends the client
  // after it when the reply says so. An AUTH that the guard delays holds
  // the client (cClient::Held) and runs when the delay is over.
  void Handle(const std::shared_ptr<cClient>& Client, const std::string& Line);
  void RunLine(const std::shared_ptr<cClient>& Client, const LineProtocol::tParsed& Line);
  // A datagram or frame that came while its client was held and could not
  // wait (an AUTH's delay drops all; a command apart keeps MostHeldInputs).
  // First thread.
  void DropHeldInput(const cClient& Client);
  // Runs Line (a command that may take seconds, cCommands::RunsApart) on a
  // thread of the apart runner; the client is held meanwhile, and its reply
  // is written, and its lines go on, on its own thread when it is done.
  void RunApart(const std::shared_ptr<cClient>& Client, const LineProtocol::tParsed& Line);
  // The lines of one datagram of a UDP client. First thread.
  void RunDatagram(const std::shared_ptr<cClient>& Client, const char* Data, size_t Length);
  // A new client, on the first thread: refused (false, with a reply that
  // says why) when the table is full or no eventfd can be had for it; else
  // subscribed, logged and, without a token (or Authenticated: its upgrade
  // carried the token), welcomed. Its deliveries start on its own thread.
  // With a token, clients not yet authenticated hold at most half of the
  // slots (the oldest of them is cut to make room for a new one), and each
  // is cut when it has not authenticated within AuthTimeoutMs.
  bool Admit(const std::shared_ptr<cClient>& Client, bool Authenticated = false);
  // Runs Work for the client on its thread; an exception that escapes it
  // cuts that client alone (logged, counted), the others go on.
  template <typename tWork>
  void Guarded(const std::shared_ptr<cClient>& Client, tWork&& Work);
  // Ends the client once its output is written (BYE, a bad token, a time-out).
  void Close(const std::shared_ptr<cClient>& Client, const char* Why);
  // What the web console and the metrics show. Any thread.
  std::vector<tClientStats> GetClientStats() const;
  // The counters table, read once for a whole page. Any thread.
  tMetricsSnapshot GetCounters() const;

  cPluginHost& Host;
  const tNetworkSettings Settings;
  cLog& Log;
  // The first thread's context: acceptors, UDP peers, the web console, and
  // its share of the TCP clients.
  asio::io_context Io;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> Work;
  // The other network threads, each with a context of its own that serves
  // only TCP clients.
  struct tContext {
    asio::io_context Io;
    asio::executor_work_guard<asio::io_context::executor_type> Work{Io.get_executor()};
    std::thread Thread;
  };
  std::vector<std::unique_ptr<tContext>> Contexts;
  // One acceptor and one UDP socket per listen address.
  struct tUdpListener {
    explicit tUdpListener(asio::io_context& Io) : Socket(Io) {}
    udp::socket Socket;
    std::array<char, 65536> Datagram;
    udp::endpoint Sender;
  };
  std::vector<std::unique_ptr<tcp::acceptor>> Acceptors;
  std::vector<std::unique_ptr<tUdpListener>> UdpListeners;
  std::thread NetworkThread;
  std::atomic<unsigned short> TcpPort{0}, UdpPort{0}, WebPort{0};
  std::atomic<size_t> ClientCount{0};

  // What each line means; every transport's lines go through Handle to it.
  cCommands Commands{Host, Settings.Token, Settings.ClientsHearAll, Log};
  // Commands that may take seconds, off the network threads: at most
  // MostThreads at once, the rest waiting their turn. Stop finishes what
  // was given (a RESTART ends within its own bound).
  class cApartRunner {
   public:
    static constexpr size_t MostThreads = 4;
    ~cApartRunner() { Stop(); }
    void Run(std::function<void()> Job);
    void Stop();

   private:
    void Loop();
    std::mutex Mutex;
    std::condition_variable Wake;
    std::deque<std::function<void()>> Jobs;  // guarded by Mutex
    std::vector<std::thread> Threads;        // guarded by Mutex
    size_t Idle = 0;                         // guarded by Mutex
    bool Stopping = false;                   // guarded by Mutex
  };
  cApartRunner Apart;

  const std::chrono::steady_clock::time_point StartedAt = std::chrono::steady_clock::now();
  std::atomic<unsigned long> ClientsInTotal{0}, ClientsRefused{0};
  // Cut for not authenticating in time or to make room for a newer one.
  std::atomic<unsigned long> ClientsCutUnauthenticated{0};
  // Exceptions that escaped a handler (a client's or the loop's).
  std::atomic<unsigned long> HandlerFailures{0};
  // WebSocket frames that could not be handed over (the connection closing).
  std::atomic<unsigned long> FramesNotSent{0};
  // Reply lines and deliveries not sent to UDP peers not yet proven.
  std::atomic<unsigned long> UdpLinesWithheld{0};
  // Datagrams and frames that came while their client's AUTH was held.
  std::atomic<unsigned long> HeldInputDropped{0};
  cLogLimit HeldInputLog;  // first thread only
  // Once per UDP peer not yet proven whose reply was cut, at most ten a second.
  cLogLimit WithheldLog{std::chrono::seconds(1), 10};  // first thread only
  std::unique_ptr<cTransport> Web;  // null without a web port; set by the face before Bind
  cRecorder* Recorder = nullptr;       // set before Serve
  cLiveFeed* LiveFeed = nullptr;       // set before Serve
  cLogLimit AcceptFailures;  // first thread only
  cLogLimit LiveDropLog;     // first thread only
  // Kept open to be given up when descriptors run out: with it, one waiting
  // connection is accepted and closed at once, so that the kernel's queue
  // does not fill with connections nobody answers. First thread only.
  int SpareDescriptor = -1;
  std::atomic<unsigned long> AcceptFailuresCounted{0}, ConnectionsShed{0};
  // Web connections cut while still in their HTTP exchange, to make room.
  std::atomic<unsigned long> WebHandshakesCut{0};

  // After an accept failed: nothing when the acceptor is closing; else (out
  // of descriptors or the like) the failure is logged, at most once a
  // second, and counted; when descriptors ran out, one waiting connection
  // is shed through the spare descriptor; Again runs after 100 ms, a pause
  // rather than a spin. On the first thread, where every acceptor is.
  void AfterFailedAccept(const asio::error_code& Error, tcp::acceptor& Acceptor, std::function<void()> Again);


 private:
  void Accept(tcp::acceptor& Acceptor);
  // With a token, for a new client not yet authenticated: cuts the oldest
  // other client not yet authenticated when those hold half of the slots or
  // more, or when the table is full (TableFull); true when one was cut.
  // First thread.
  bool MakeRoom(const std::shared_ptr<cClient>& Client, bool TableFull);
  // The client's time to authenticate starts, on its own thread.
  void StartAuthTimer(const std::shared_ptr<cClient>& Client);
  void ReceiveDatagram(tUdpListener& Listener);
  // The context of the next TCP client, the threads taken in turn. First
  // thread only.
  asio::io_context& NextContext();
  static void Name(std::thread& Thread);

  // Every admitted client, whichever thread serves it. A client is erased
  // before its subscriber is detached, so that a box reached through the
  // table is alive while ClientsMutex is held.
  mutable std::mutex ClientsMutex;
  std::map<std::string, std::shared_ptr<cClient>> Clients;  // guarded by ClientsMutex
  // First thread only.
  std::map<udp::endpoint, std::shared_ptr<cClient>> UdpClients;
  unsigned long Serial = 0;
  size_t NextContextIndex = 0;
};

// A client: a subscriber whose box signals an eventfd that its network
// thread (the one running Io) watches; that thread takes what waits and
// writes it out in one piece. No client has a thread of its own. Once
// admitted, everything here runs on the client's network thread; only the
// counters are read from others.
class cClient : public std::enable_shared_from_this<cClient>, public tSession {
 public:
  cClient(cNetworkCore& aService, asio::io_context& aIo, std::string aID)
      : tSession(std::move(aID)), Service(aService), Io(aIo), Lines(aService.Settings.MaxLineLength) {}
  virtual ~cClient() = default;

  virtual void Write(const std::string& Bytes) = 0;
  // After delivery has stopped: release the socket side.
  virtual void Close() = 0;
  // Ends the client once what waits has been written.
  virtual void CloseWhenFlushed(const char* Why) = 0;
  virtual bool IsUdp() const { return false; }
  // Whether a new client hears every plugin (with clients = "all"): not a
  // live-view client, which hears through the live view's feed.
  virtual bool HearsPlugins() const { return true; }

  // Once Box is set: deliveries reach the client from now on (the first
  // from its own thread). False, with the system's reason in *Error, when
  // no descriptor can be had for it.
  bool StartDelivery(std::string* Error);
  // Only after the subscriber has been detached: no producer can signal the
  // descriptor any more when it is closed.
  void StopDelivery();
  // Runs the commands of the lines that Lines holds, in order; with Whole
  // (a datagram, a frame: what Lines holds is complete) the last line needs
  // no "\n". A line too long is refused and ends the client. False when the
  // client is ending (BYE, a line too long, a cut): read no more from it.
  bool HandleLines(bool Whole);
  // "ERROR line too long", then the client ends.
  void RefuseLongLine();
  // After a hold: runs what Lines still holds and reads on.
  virtual void Resume() { HandleLines(true); }

  cNetworkCore& Service;
  asio::io_context& Io;  // the context of the client's network thread
  Messages::cMessagesBox* Box = nullptr;
  bool Disconnected = false;
  // No line runs and (TCP) nothing is read meanwhile: an AUTH waits for
  // the guard's delay (a datagram or frame that comes is dropped and
  // counted), or a command runs apart (KeepsHeldInput: what comes waits in
  // HeldInput, at most MostHeldInputs, beyond them dropped and counted).
  bool Held = false;
  bool KeepsHeldInput = false;
  static constexpr size_t MostHeldInputs = 64;
  std::deque<std::string> HeldInput;  // datagrams or frames, for Resume
  // A datagram or frame while held: kept for Resume, or dropped. First thread.
  void HoldInput(const char* Data, size_t Length);
  // A whole datagram or frame: its lines run (a WebSocket's; a UDP peer's
  // within its reply's budget).
  virtual void TakeInput(const char* Data, size_t Length) {
    Lines.Clear();
    Lines.Append(Data, Length);
    HandleLines(true);
  }
  // After a hold: the datagrams or frames kept meanwhile, in order, until
  // one of their lines holds the client again.
  void TakeHeldInput();
  // A reply that comes after its line's turn (a command run apart).
  virtual void WriteLate(const std::string& Bytes) { Write(Bytes); }
  std::atomic<bool> Evicted{false};  // to be cut for a newer unauthenticated client
  std::chrono::steady_clock::time_point AdmittedAt = std::chrono::steady_clock::now();
  std::unique_ptr<asio::steady_timer> AuthTimer;  // the client's thread; cancelled at disconnection
  cLineSplitter Lines;     // what the client sent, as lines
  // Read by the web console and the metrics, on the first thread.
  std::atomic<unsigned long> BytesIn{0}, BytesOut{0};

 private:
  void WaitForDeliveries();
  // Takes what waits, up to a fair share, and writes it in one piece.
  void Deliver();

  std::unique_ptr<asio::posix::stream_descriptor> Signal;
  uint64_t SignalCount = 0;
  Messages::tMessageData Taken;  // reused: taking allocates nothing
  std::string Batch;
};

template <typename tWork>
void cNetworkCore::Guarded(const std::shared_ptr<cClient>& Client, tWork&& Work) {
  std::string What;
  try {
    Work();
    return;
  } catch (const std::exception& Exception) {
    What = Exception.what();
  }
  HandlerFailures.fetch_add(1, std::memory_order_relaxed);
  std::string Text = "Client " + Client->ID + " cut: ";
  LineProtocol::AppendEscaped(&Text, What);
  Log.Error(Text);
  Disconnect(Client, "internal error");
}

}  // namespace Server
}  // namespace Dravon

#endif
