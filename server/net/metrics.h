// The service's one counters table (tMetricsSnapshot: what the network
// service, the live view, the recorder and the host count), taken once per
// request by cNetworkCore::GetCounters and read by /metrics, /api/stats and
// the console that shows /api/stats; and the /metrics page in Prometheus's
// text exposition format (version 0.0.4) rendered from it. A
// pure function, without Asio, so that a test checks the whole text.
//
// Numbers are written exactly: counters and gauges as integers, the uptime
// in seconds with three decimals (milliseconds). Label values are escaped as
// the format says: backslash as \\, double quote as \", line feed as \n.
#ifndef DRAVON_SERVER_NET_METRICS_H
#define DRAVON_SERVER_NET_METRICS_H

#include <string>
#include <vector>

#include "server/host/plugin-host.h"
#include "server/observe/recorder.h"

namespace Dravon {
namespace Server {

// One network client's counters, as the console and the metrics show them.
struct tClientStats {
  std::string ID;
  unsigned long Delivered, Sent, BytesIn, BytesOut;
  unsigned int Waiting, MostWaiting;
};

struct tMetricsSnapshot {
  unsigned long long UptimeMs = 0;
  unsigned long Clients = 0, ClientsAdmitted = 0, ClientsRefused = 0, ClientsCutUnauthenticated = 0;
  unsigned long HandlerFailures = 0;
  // What the service did about hostile or broken peers.
  unsigned long WrongTokens = 0, HeldInputDropped = 0, UdpLinesWithheld = 0, AcceptFailures = 0,
                ConnectionsShed = 0, WebHandshakesCut = 0, WebFramesNotSent = 0;
  // Data frames dropped for live-view clients that read slower than the robot sends.
  unsigned long LiveDropped = 0;
  // The recorder's state and counters; Recording: whether there is a recorder.
  bool Recording = false;
  tRecordStatus Record;
  std::vector<tPluginInfo> Plugins;  // read once for the whole page
  std::vector<tClientStats> ClientList;
};

// A label value with \, " and line feed escaped.
std::string MetricsLabel(const std::string& Value);

// The whole page.
std::string RenderMetrics(const tMetricsSnapshot& Snapshot);

}  // namespace Server
}  // namespace Dravon

#endif
