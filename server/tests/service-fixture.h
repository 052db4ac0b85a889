// A fixture for tests of the network service in-process: a real host with
// the example plugin loaded as "echo", and the service over it on real
// sockets. The log is kept in Log.
#ifndef DRAVON_SERVER_TESTS_SERVICE_FIXTURE_H
#define DRAVON_SERVER_TESTS_SERVICE_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "server/net/network.h"
#include "server/tests/locked-log.h"

namespace TestSupport {

class cServiceTest : public ::testing::Test {
 protected:
  explicit cServiceTest(bool Verbose = false) : HostLog(Log, Verbose) {}

  // Loads and starts the plugin, then the service with Settings as they are,
  // on two network threads unless they say otherwise (on any machine, so
  // that clients served by different threads are what the tests see).
  void StartService(Dravon::Server::tNetworkSettings Settings) {
    std::string Error;
    ASSERT_TRUE(Host.LoadPlugin("echo", std::string(DRAVON_PLUGIN_DIR) + "example.so", "", &Error)) << Error;
    ASSERT_TRUE(Host.StartPlugins(&Error)) << Error;
    if (Settings.Threads == 0) Settings.Threads = 2;
    Service.reset(new Dravon::Server::cNetworkService(Host, Settings, HostLog));
    ASSERT_TRUE(Service->Start(&Error)) << Error;
  }
  void TearDown() override {
    if (Service) Service->Stop();
  }
  // Waits until the service counts Count clients.
  bool ClientsBecome(size_t Count, int TimeoutMs = 3000) {
    for (int Waited = 0; Waited < TimeoutMs; Waited += 5) {
      if (Service->GetClientCount() == Count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  cLockedLog Log;
  Dravon::Server::cLog HostLog;
  Dravon::Server::cPluginHost Host{HostLog};
  std::unique_ptr<Dravon::Server::cNetworkService> Service;
};

}  // namespace TestSupport

#endif
