// A Mosquitto broker started on a free loopback port and stopped by its
// process id, and a small MQTT client on libmosquitto: what the MQTT
// plugin's tests and benchmark share.
#ifndef DRAVON_PLUGINS_MQTT_TESTS_MQTT_SUPPORT_H
#define DRAVON_PLUGINS_MQTT_TESTS_MQTT_SUPPORT_H

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/tests/ports.h"
#include "server/tests/server-process.h"

namespace TestSupport {

inline void SleepMs(int Ms) { std::this_thread::sleep_for(std::chrono::milliseconds(Ms)); }

// Mosquitto on a port of its own, persistent (sessions and queued messages
// survive a stop with SIGTERM and a start on the same port).
class cBroker {
 public:
  explicit cBroker(const cScratchDirectory& Scratch, const std::string& Extra = "") : Port(FreePort()) {
    Config = Scratch.Write("broker-" + std::to_string(Port) + ".conf",
                           "listener " + std::to_string(Port) + " 127.0.0.1\n" +
                               (Extra.find("password_file") == std::string::npos ? "allow_anonymous true\n" : "") +
                               "persistence true\npersistence_location " + Scratch.Path + "/\n" +
                               // Started as root, it would become user "mosquitto", who may not
                               // read the scratch directory: it stays who the test is.
                               "user " + getpwuid(getuid())->pw_name + "\n" + Extra);
    Start();
  }
  void Start() {
    Process = std::make_unique<cChild>("/usr/sbin/mosquitto", std::vector<std::string>{"-c", Config});
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!Accepts(Port) && std::chrono::steady_clock::now() < Deadline) SleepMs(10);
    Failure = Accepts(Port) ? "" : "the broker did not start: " + Process->Finish(1000).Err;
  }
  // SIGTERM by process id: the broker saves its sessions and ends.
  void Stop() {
    Process->Signal(SIGTERM);
    Process->Finish();
  }
  unsigned short Port;
  std::string Failure;  // why the last start failed; empty when it is up

 private:
  std::string Config;
  std::unique_ptr<cChild> Process;
};

struct tReceived {
  std::string Topic, Payload;
  bool Retained;
};

// A test's own MQTT client (libmosquitto on its own thread): what a ground
// station or a dashboard would be. It reconnects by itself and subscribes
// again after each connection.
class cMqttClient {
 public:
  cMqttClient(unsigned short Port, const std::string& Id = "", bool Clean = true) {
    static const int Initialised = mosquitto_lib_init();
    (void)Initialised;
    Client = mosquitto_new(Id.empty() ? nullptr : Id.c_str(), Clean, this);
    mosquitto_reconnect_delay_set(Client, 1, 1, false);
    mosquitto_connect_callback_set(Client, [](mosquitto*, void* Self, int Code) {
      if (Code == 0) static_cast<cMqttClient*>(Self)->OnConnect();
    });
    mosquitto_subscribe_callback_set(Client, [](mosquitto*, void* Self, int, int, const int*) {
      auto* This = static_cast<cMqttClient*>(Self);
      std::lock_guard<std::mutex> Lock(This->Mutex);
      ++This->Acknowledged;
      This->Changed.notify_all();
    });
    mosquitto_message_callback_set(Client, [](mosquitto*, void* Self, const mosquitto_message* Message) {
      auto* This = static_cast<cMqttClient*>(Self);
      std::lock_guard<std::mutex> Lock(This->Mutex);
      This->Messages.push_back({Message->topic,
                                std::string(static_cast<const char*>(Message->payload), Message->payloadlen),
                                Message->retain});
      This->Changed.notify_all();
    });
    mosquitto_connect(Client, "127.0.0.1", Port, 10);
    mosquitto_loop_start(Client);
    std::unique_lock<std::mutex> Lock(Mutex);
    Changed.wait_for(Lock, std::chrono::seconds(5), [&] { return Connections > 0; });
  }
  ~cMqttClient() {
    mosquitto_disconnect(Client);
    mosquitto_loop_stop(Client, false);
    mosquitto_destroy(Client);
  }
  // Subscribes (now and after every reconnection) and waits for the broker's
  // acknowledgement.
  bool Subscribe(const std::string& Filter, int Qos = 1) {
    std::unique_lock<std::mutex> Lock(Mutex);
    int Before = Acknowledged;
    Filters.emplace_back(Filter, Qos);
    mosquitto_subscribe(Client, nullptr, Filter.c_str(), Qos);
    return Changed.wait_for(Lock, std::chrono::seconds(5), [&] { return Acknowledged > Before; });
  }
  void Publish(const std::string& Topic, const std::string& Payload, int Qos = 1, bool Retain = false) {
    mosquitto_publish(Client, nullptr, Topic.c_str(), static_cast<int>(Payload.size()), Payload.data(), Qos, Retain);
  }
  // Waits until Count messages have come, at most TimeoutMs; all of them.
  std::vector<tReceived> WaitFor(size_t Count, int TimeoutMs = 5000) {
    std::unique_lock<std::mutex> Lock(Mutex);
    Changed.wait_for(Lock, std::chrono::milliseconds(TimeoutMs), [&] { return Messages.size() >= Count; });
    return Messages;
  }
  // The payloads on Topic that have come so far.
  std::vector<std::string> Payloads(const std::string& Topic) {
    std::lock_guard<std::mutex> Lock(Mutex);
    std::vector<std::string> Found;
    for (const auto& Message : Messages)
      if (Message.Topic == Topic) Found.push_back(Message.Payload);
    return Found;
  }

 private:
  // Subscribes again after a reconnection (a persistent session would not
  // need it; a clean one does).
  void OnConnect() {
    std::lock_guard<std::mutex> Lock(Mutex);
    if (Connections++ > 0)
      for (const auto& Filter : Filters) mosquitto_subscribe(Client, nullptr, Filter.first.c_str(), Filter.second);
    Changed.notify_all();
  }

  mosquitto* Client = nullptr;
  std::mutex Mutex;
  std::condition_variable Changed;
  std::vector<std::pair<std::string, int>> Filters;
  int Acknowledged = 0, Connections = 0;
  std::vector<tReceived> Messages;
};

}  // namespace TestSupport

#endif
