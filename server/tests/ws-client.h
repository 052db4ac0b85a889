// A WebSocket client of websocketpp for tests and benchmarks: connects to
// ws://127.0.0.1:<port>/ws and collects the text frames that arrive. By
// default its Asio runs on a thread of its own; an inline client runs it in
// the caller's Read instead (one thread: Send and Read only from the thread
// that made it), so that a round trip crosses no thread of the client's.
#ifndef DRAVON_SERVER_TESTS_WS_CLIENT_H
#define DRAVON_SERVER_TESTS_WS_CLIENT_H

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

namespace TestSupport {

class cWsClient {
 public:
  using tClient = websocketpp::client<websocketpp::config::asio_client>;

  // Headers go with the upgrade request (an Authorization, say).
  enum tMode { OwnThread, Inline };
  explicit cWsClient(unsigned short Port, const std::vector<std::pair<std::string, std::string>>& Headers = {},
                     const std::string& Path = "/ws", tMode aMode = OwnThread)
      : Mode(aMode) {
    Client.clear_access_channels(websocketpp::log::alevel::all);
    Client.clear_error_channels(websocketpp::log::elevel::all);
    Client.init_asio();
    Client.set_open_handler([this](websocketpp::connection_hdl) { Change([this] { Opened = true; }); });
    Client.set_fail_handler([this](websocketpp::connection_hdl) { Change([this] { Ended = true; }); });
    Client.set_close_handler([this](websocketpp::connection_hdl Closed) {
      auto Connection = Client.get_con_from_hdl(Closed);
      Change([&] {
        Ended = true;
        CloseCode = Connection->get_remote_close_code();
        CloseReason = Connection->get_remote_close_reason();
      });
    });
    Client.set_message_handler([this](websocketpp::connection_hdl, tClient::message_ptr Message) {
      Change([&] { Frames.push_back(Message->get_payload()); });
    });
    websocketpp::lib::error_code Error;
    auto Connection = Client.get_connection("ws://127.0.0.1:" + std::to_string(Port) + Path, Error);
    if (Error) return;
    for (const auto& Header : Headers) Connection->append_header(Header.first, Header.second);
    Handle = Connection->get_handle();
    Client.connect(Connection);
    if (Mode == Inline) {
      RunUntil(std::chrono::seconds(5), [this] { return Opened || Ended; });
      return;
    }
    Thread = std::thread([this] { Client.run(); });
    std::unique_lock<std::mutex> Lock(Mutex);
    Changed.wait_for(Lock, std::chrono::seconds(5), [this] { return Opened || Ended; });
  }
  ~cWsClient() {
    Close();
    if (Mode == Inline) RunUntil(std::chrono::milliseconds(500), [this] { return Ended; });
    if (Thread.joinable()) Thread.join();
  }
  cWsClient(const cWsClient&) = delete;
  cWsClient& operator=(const cWsClient&) = delete;

  bool IsOpen() {
    std::lock_guard<std::mutex> Lock(Mutex);
    return Opened && !Ended;
  }
  // Whether the server ended the connection (waits up to TimeoutMs).
  bool WaitForEnd(int TimeoutMs = 3000) {
    std::unique_lock<std::mutex> Lock(Mutex);
    return Changed.wait_for(Lock, std::chrono::milliseconds(TimeoutMs), [this] { return Ended; });
  }
  void Send(const std::string& Text) {
    websocketpp::lib::error_code Ignored;
    Client.send(Handle, Text, websocketpp::frame::opcode::text, Ignored);
  }
  void SendBinary(const std::string& Bytes) {
    websocketpp::lib::error_code Ignored;
    Client.send(Handle, Bytes, websocketpp::frame::opcode::binary, Ignored);
  }
  // The server's close code and reason, once it has closed ("" before).
  std::string Closing() {
    std::lock_guard<std::mutex> Lock(Mutex);
    return Ended ? std::to_string(CloseCode) + " " + CloseReason : "";
  }
  // The next frame; false after TimeoutMs without one.
  bool Read(std::string* Frame, int TimeoutMs = 3000) {
    if (Mode == Inline) {
      if (!RunUntil(std::chrono::milliseconds(TimeoutMs), [this] { return !Frames.empty(); })) return false;
    }
    std::unique_lock<std::mutex> Lock(Mutex);
    if (!Changed.wait_for(Lock, std::chrono::milliseconds(TimeoutMs), [this] { return !Frames.empty(); }))
      return false;
    *Frame = Frames.front();
    Frames.pop_front();
    return true;
  }
  void Close() {
    websocketpp::lib::error_code Ignored;
    if (IsOpen()) Client.close(Handle, websocketpp::close::status::normal, "", Ignored);
    Client.stop_perpetual();
  }

 private:
  // Inline: runs the client's Asio here until Done or the time is up.
  template <typename tDone>
  bool RunUntil(std::chrono::steady_clock::duration Limit, tDone Done) {
    const auto Deadline = std::chrono::steady_clock::now() + Limit;
    auto& Io = Client.get_io_service();
    for (;;) {
      {
        std::lock_guard<std::mutex> Lock(Mutex);
        if (Done()) return true;
      }
      const auto Now = std::chrono::steady_clock::now();
      if (Now >= Deadline) return false;
      if (Io.stopped()) Io.restart();
      Io.run_one_for(Deadline - Now);
    }
  }

  template <typename tChange>
  void Change(tChange What) {
    std::lock_guard<std::mutex> Lock(Mutex);
    What();
    Changed.notify_all();
  }

  const tMode Mode;
  tClient Client;
  websocketpp::connection_hdl Handle;
  std::thread Thread;
  std::mutex Mutex;
  std::condition_variable Changed;
  bool Opened = false, Ended = false;
  int CloseCode = 0;
  std::string CloseReason;
  std::deque<std::string> Frames;
};

}  // namespace TestSupport

#endif
