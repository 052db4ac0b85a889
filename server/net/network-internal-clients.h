// The network service's two line clients: a TCP connection and a UDP peer,
// each a cClient (server/net/network-internal.h). Included only by the
// service's own files; the threads are those of cClient.
#ifndef DRAVON_SERVER_NET_NETWORK_INTERNAL_CLIENTS_H
#define DRAVON_SERVER_NET_NETWORK_INTERNAL_CLIENTS_H

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "server/net/network-internal.h"

namespace Dravon {
namespace Server {

// A TCP connection. Output is sent at once when the socket takes it; what it
// does not take waits in Pending and is written asynchronously.
class cTcpClient : public cClient {
 public:
  // Socket belongs to Io.
  cTcpClient(cNetworkCore& aService, asio::io_context& aIo, std::string aID, tcp::socket aSocket)
      : cClient(aService, aIo, std::move(aID)), Socket(std::move(aSocket)) {}

  void Write(const std::string& Bytes) override {
    if (Closed || Bytes.empty()) return;
    BytesOut.fetch_add(Bytes.size(), std::memory_order_relaxed);
    size_t Offset = 0;
    if (!Writing) {
      ssize_t Sent = ::send(Socket.native_handle(), Bytes.data(), Bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (Sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;  // the reader sees the failure
      Offset = Sent < 0 ? 0 : static_cast<size_t>(Sent);
      if (Offset == Bytes.size()) return;
    }
    Pending.append(Bytes, Offset, std::string::npos);
    auto Self = std::static_pointer_cast<cTcpClient>(shared_from_this());
    if (Pending.size() + InFlight.size() > Service.Settings.MaxPendingBytes) {
      Closed = true;
      // Later: the caller may be in the middle of this client's input.
      asio::post(Io, [Self] {
        Self->Abort();
        Self->Service.Disconnect(Self, "too much output waiting");
      });
    } else if (!Writing) {
      Writing = true;
      Flush();
    }
  }

  // Ends the connection once what waits has been written.
  void CloseWhenFlushed(const char* Why) override {
    CloseReason = Why;
    if (!Writing) {
      auto Self = shared_from_this();
      asio::post(Io, [Self, Why] { Self->Service.Disconnect(Self, Why); });
    } else {
      CloseAfterFlush = true;
    }
  }

  void Close() override {
    Closed = true;
    asio::error_code Ignored;
    Linger.cancel();
    if (!Aborted) Socket.shutdown(tcp::socket::shutdown_both, Ignored);
    Socket.close(Ignored);
  }

  void Read() {
    auto Self = std::static_pointer_cast<cTcpClient>(shared_from_this());
    Socket.async_read_some(asio::buffer(Buffer), [Self](const asio::error_code& Error, size_t Length) {
      if (Self->Disconnected) return;
      if (Error == asio::error::eof) {
        Self->EndOfInput();
        return;
      }
      if (Error) {
        Self->Service.Disconnect(Self, "connection closed");
        return;
      }
      Self->Received(Length);
    });
  }

  void Resume() override {
    if (HandleLines(false)) Read();
  }

  // Cuts a client that fell behind: an abortive close, so that what the
  // kernel still holds for it is thrown away instead of trickling out.
  void Abort() {
    asio::error_code Ignored;
    Socket.set_option(asio::socket_base::linger(true, 0), Ignored);
    Aborted = true;
  }

 private:
  void Received(size_t Length) {
    BytesIn.fetch_add(Length, std::memory_order_relaxed);
    Lines.Append(Buffer.data(), Length);
    if (HandleLines(false)) Read();
  }

  // The client will send nothing more (a half-close): what it sent is
  // answered, an unfinished last line as well, and deliveries reach it for
  // HalfClosedLingerMs before the connection ends.
  void EndOfInput() {
    std::string Last;
    if (!Ending && Lines.Finish(&Last) == cLineSplitter::Line_Ready) Service.Handle(shared_from_this(), Last);
    if (Disconnected || Ending) return;
    Ending = true;
    auto Self = std::static_pointer_cast<cTcpClient>(shared_from_this());
    Linger.expires_after(std::chrono::milliseconds(Service.Settings.HalfClosedLingerMs));
    Linger.async_wait([Self](const asio::error_code& Error) {
      if (!Error && !Self->Disconnected) Self->CloseWhenFlushed("end of input");
    });
  }

  // While Writing: writes Pending, and again what came meanwhile.
  void Flush() {
    InFlight.swap(Pending);
    Pending.clear();
    auto Self = std::static_pointer_cast<cTcpClient>(shared_from_this());
    asio::async_write(Socket, asio::buffer(InFlight), [Self](const asio::error_code& Error, size_t) {
      if (Error) {
        Self->Service.Disconnect(Self, "write failed");
        return;
      }
      Self->InFlight.clear();
      if (Self->Closed) return;
      if (!Self->Pending.empty()) {
        Self->Flush();
        return;
      }
      Self->Writing = false;
      if (Self->CloseAfterFlush) Self->Service.Disconnect(Self, Self->CloseReason);
    });
  }

  tcp::socket Socket;
  asio::steady_timer Linger{Socket.get_executor()};  // after a half-close
  bool Aborted = false;
  std::array<char, 16384> Buffer;

  std::string Pending;   // not yet handed to the socket
  std::string InFlight;  // being written asynchronously
  bool Writing = false;  // an asynchronous write owns the output
  bool Closed = false;
  bool CloseAfterFlush = false;
  const char* CloseReason = "";
};

// A UDP peer: one datagram per reply line and delivery, once it is proven
// (it authenticated or, without a token, sent a datagram after it had been
// answered: its address is not a forged one). Until then the replies to a
// datagram go back in one datagram no larger than it (the lines that do not
// fit are withheld and counted), and nothing is delivered to it: a forged
// datagram cannot make the server send more than it was sent. It is
// subscribed to the plugins (clients = "all") once it is proven.
class cUdpClient : public cClient {
 public:
  cUdpClient(cNetworkCore& aService, std::string aID, udp::socket& aSocket, udp::endpoint aPeer)
      : cClient(aService, aService.Io, std::move(aID)), Peer(aPeer), Socket(aSocket), Timer(aService.Io) {}

  bool IsUdp() const override { return true; }

  bool IsProven() const { return Service.Settings.Token.empty() ? Proven : Authenticated.load(); }

  // Around the lines of one datagram of Length bytes. True from
  // BeginDatagram when this datagram proves the peer (clients = "all": it
  // is to be welcomed now).
  bool BeginDatagram(size_t Length) {
    const bool Proves = !IsProven() && Answered && Service.Settings.Token.empty();
    if (Proves) Proven = true;
    LastLength = Length;
    Packing = !IsProven();
    Budget = Length;
    Packed.clear();
    return Proves;
  }
  // Around what a datagram's lines write after a hold (a command run apart):
  // the budget of the datagram that asked, which proves nothing anew.
  void ContinueDatagram() {
    Packing = !IsProven();
    Budget = LastLength;
    Packed.clear();
  }

  void WriteLate(const std::string& Bytes) override {
    ContinueDatagram();
    Write(Bytes);
    EndDatagram();
  }

  // The rest of the datagram that held it, then the datagrams that came
  // meanwhile, each as it would have run.
  void Resume() override {
    ContinueDatagram();
    HandleLines(true);
    EndDatagram();
    TakeHeldInput();
  }
  void TakeInput(const char* Data, size_t Length) override { Service.RunDatagram(shared_from_this(), Data, Length); }
  void EndDatagram() {
    if (!Packing) return;
    Packing = false;
    if (Packed.empty()) return;
    Answered = true;
    SendDatagram(Packed.data(), Packed.size());
  }

  void Write(const std::string& Bytes) override {
    if (Closed) return;
    if (!IsProven()) return Pack(Bytes);
    BytesOut.fetch_add(Bytes.size(), std::memory_order_relaxed);
    size_t Start = 0;
    while (Start < Bytes.size()) {
      size_t End = Bytes.find('\n', Start);
      size_t Stop = End == std::string::npos ? Bytes.size() : End + 1;
      // A peer that does not keep up loses datagrams, as UDP does. A line
      // that no datagram can carry is replaced by a line that says so.
      static const char TooLarge[] = "ERROR too large for UDP\n";
      const bool Fits = Stop - Start <= MaxDatagram;
      if (!Fits) ++TooLargeCount;
      SendDatagram(Fits ? Bytes.data() + Start : TooLarge, Fits ? Stop - Start : sizeof(TooLarge) - 1);
      Start = Stop;
    }
  }

  void Close() override {
    Closed = true;
    Timer.cancel();
  }

  void CloseWhenFlushed(const char* Why) override { Service.Disconnect(shared_from_this(), Why); }

  void Touch() {
    LastHeard = std::chrono::steady_clock::now();
    Timer.expires_after(std::chrono::milliseconds(Service.Settings.UdpIdleTimeoutMs));
    std::weak_ptr<cClient> Weak = shared_from_this();
    Timer.async_wait([Weak](const asio::error_code& Error) {
      if (Error) return;  // re-armed or cancelled
      if (auto Self = Weak.lock()) Self->Service.Disconnect(Self, "silent too long");
    });
  }

  udp::endpoint Peer;
  // The largest UDP payload over IPv4 (65535 less the IP and UDP headers).
  static const size_t MaxDatagram = 65507;
  std::atomic<unsigned long> Withheld{0};  // lines not sent to a peer not yet proven
  std::chrono::steady_clock::time_point LastHeard;  // first network thread only
  std::atomic<unsigned long> TooLargeCount{0};  // lines replaced, for the log
  size_t LastLength = 0;  // of the datagram begun last; first network thread only

 private:
  void SendDatagram(const char* Data, size_t Length) {
    ::sendto(Socket.native_handle(), Data, Length, MSG_DONTWAIT | MSG_NOSIGNAL, Peer.data(),
             static_cast<socklen_t>(Peer.size()));
  }

  // Whole lines into the reply datagram while they fit the datagram that
  // asked; from the first that does not, the rest are withheld.
  void Pack(const std::string& Bytes) {
    size_t Start = 0;
    while (Start < Bytes.size()) {
      const size_t End = Bytes.find('\n', Start);
      const size_t Stop = End == std::string::npos ? Bytes.size() : End + 1;
      if (Packing && Packed.size() + (Stop - Start) <= Budget) {
        Packed.append(Bytes, Start, Stop - Start);
        BytesOut.fetch_add(Stop - Start, std::memory_order_relaxed);
      } else {
        const size_t Asked = Budget;
        Budget = 0;
        Withheld.fetch_add(1, std::memory_order_relaxed);
        Service.UdpLinesWithheld.fetch_add(1, std::memory_order_relaxed);
        if (!SaidWithheld) {
          // Said once for this peer: an operator whose nc hears nothing
          // learns why from the log.
          SaidWithheld = true;
          std::string Text = "UDP client " + ID +
                             ": a reply withheld: a peer not yet proven gets back no more than the size of its "
                             "datagram (" + std::to_string(Asked) +
                             " bytes), as its address may be forged; pad the first datagram, send a second, or AUTH";
          if (Service.WithheldLog.Pass(&Text)) Service.Log.Warning(Text);
        }
      }
      Start = Stop;
    }
  }

  udp::socket& Socket;  // the listener's, which outlives every client
  asio::steady_timer Timer;
  std::atomic<bool> Closed{false};
  // First network thread only.
  bool Proven = false;    // without a token: it has shown that it hears the server
  bool Answered = false;  // a reply datagram went to it
  bool SaidWithheld = false;  // the log said that a reply to it was cut
  bool Packing = false;   // within a datagram of a peer not yet proven
  size_t Budget = 0;      // bytes the reply datagram may still take
  std::string Packed;
};

}  // namespace Server
}  // namespace Dravon

#endif
