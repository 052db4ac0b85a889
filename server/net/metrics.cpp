/*
 * Turns one metrics snapshot into a single page in the Prometheus text format. RenderMetrics walks
 * the snapshot from server-wide totals through per-subscriber figures to per-plugin and per-client
 * ones, and appends everything to the one string that a cPage holds. Each metric is written as a
 * family: its header first, then its samples, with no other metric between them, so the order of
 * the calls is the order of the page. Identifiers go through MetricsLabel before they stand
 * between quotes in a label.
 */
#include "server/net/metrics.h"

#include <cstdio>

namespace Dravon {
namespace Server {

// Escapes the three characters that would end or break a quoted label value. It is one pass over
// the input, so a backslash it adds is not escaped again: the three characters a"b come out as the
// four a\"b. Other bytes pass unchanged, and an empty value stays empty. The caller adds the
// surrounding quotes.
std::string MetricsLabel(const std::string& Value) {
  std::string Out;
  Out.reserve(Value.size());
  for (char C : Value) {
    if (C == '\\')
      Out += "\\\\";
    else if (C == '"')
      Out += "\\\"";
    else if (C == '\n')
      Out += "\\n";
    else
      Out += C;
  }
  return Out;
}

namespace {

class cPage {
 public:
  // Call this once per metric, before its samples: the format allows one HELP and one TYPE line
  // for a name. Help is written as it stands, so it must hold no line break or backslash.
  void Family(const char* Name, const char* Type, const char* Help) {
    Text += std::string("# HELP ") + Name + " " + Help + "\n# TYPE " + Name + " " + Type + "\n";
  }
  // Name{Labels} Value
  void Sample(const char* Name, const std::string& Labels, unsigned long long Value) {
    Text += Name;
    if (!Labels.empty()) Text += "{" + Labels + "}";
    Text += " " + std::to_string(Value) + "\n";
  }
  std::string Text;
};

}  // namespace

std::string RenderMetrics(const tMetricsSnapshot& Snapshot) {
  cPage Page;
  Page.Family("dravon_uptime_seconds", "gauge", "Seconds since the server started.");
  char Uptime[48];
  // The remainder is padded to three digits because it stands for thousandths: 61005 ms gives 61
  // and 5, written 61.005, where an unpadded 5 would read as half a second.
  std::snprintf(Uptime, sizeof Uptime, "%llu.%03llu", Snapshot.UptimeMs / 1000, Snapshot.UptimeMs % 1000);
  Page.Text += std::string("dravon_uptime_seconds ") + Uptime + "\n";
  Page.Family("dravon_clients", "gauge", "Network clients connected now.");
  Page.Sample("dravon_clients", "", Snapshot.Clients);
  Page.Family("dravon_clients_admitted_total", "counter", "Network clients admitted since the start.");
  Page.Sample("dravon_clients_admitted_total", "", Snapshot.ClientsAdmitted);
  Page.Family("dravon_clients_refused_total", "counter", "Network clients refused (too many, no thread).");
  Page.Sample("dravon_clients_refused_total", "", Snapshot.ClientsRefused);
  Page.Family("dravon_clients_cut_unauthenticated_total", "counter",
              "Network clients cut for not authenticating in time, or to make room for a newer one.");
  Page.Sample("dravon_clients_cut_unauthenticated_total", "", Snapshot.ClientsCutUnauthenticated);
  Page.Family("dravon_network_handler_failures_total", "counter", "Exceptions that escaped a network handler.");
  Page.Sample("dravon_network_handler_failures_total", "", Snapshot.HandlerFailures);
  const struct {
    const char* Name;
    const char* Help;
    unsigned long Value;
  } Guards[] = {
      {"dravon_auth_wrong_tokens_total",
       "Wrong tokens offered (AUTH, a bearer token, ?token=), each slowing down its address.",
       Snapshot.WrongTokens},
      {"dravon_auth_held_input_dropped_total", "Datagrams and frames dropped while their client's AUTH waited, or beyond 64 while its RESTART ran.",
       Snapshot.HeldInputDropped},
      {"dravon_udp_lines_withheld_total", "Reply lines and deliveries withheld from UDP peers not yet proven.",
       Snapshot.UdpLinesWithheld},
      {"dravon_accept_failures_total", "Connections that could not be accepted (out of descriptors, say).",
       Snapshot.AcceptFailures},
      {"dravon_connections_shed_total", "Waiting connections closed unanswered while descriptors ran out.",
       Snapshot.ConnectionsShed},
      {"dravon_web_handshakes_cut_total", "Web connections cut in their HTTP exchange to make room.",
       Snapshot.WebHandshakesCut},
      {"dravon_web_frames_not_sent_total", "WebSocket frames that could not be handed over.",
       Snapshot.WebFramesNotSent},
      {"dravon_live_dropped_total", "Messages dropped for live-view clients that read slower than the robot sends.",
       Snapshot.LiveDropped},
  };
  // A new unlabelled counter needs only a row in the table above; its header and sample are both
  // made from that row.
  for (const auto& Guard : Guards) {
    Page.Family(Guard.Name, "counter", Guard.Help);
    Page.Sample(Guard.Name, "", Guard.Value);
  }
  // Without a recording these families are absent from the page altogether, rather than present
  // with the value 0.
  if (Snapshot.Recording) {
    const struct {
      const char* Name;
      const char* Help;
      unsigned long long Value;
    } Record[] = {
        {"dravon_record_messages_total", "Messages written into recordings.", Snapshot.Record.Messages},
        {"dravon_record_bytes_total", "Bytes written into recordings.", Snapshot.Record.Bytes},
        {"dravon_record_dropped_total", "Messages dropped because the disk did not keep up.", Snapshot.Record.Dropped},
    };
    for (const auto& Counter : Record) {
      Page.Family(Counter.Name, "counter", Counter.Help);
      Page.Text += std::string(Counter.Name) + " " + std::to_string(Counter.Value) + "\n";
    }
  }

  // What plugins and clients have in common, gathered once. Samples of one metric must stay
  // together, so the page goes through all rows again for each metric instead of writing all
  // metrics of one subscriber in turn.
  struct tRow {
    std::string Labels;
    unsigned long Delivered, Sent, Dropped;
    unsigned int Waiting, MostWaiting;
  };
  std::vector<tRow> Rows;
  // The kind label keeps a plugin and a client with the same identifier apart; without it both
  // would give the same series twice.
  for (const auto& Plugin : Snapshot.Plugins)
    Rows.push_back({"subscriber=\"" + MetricsLabel(Plugin.ID) + "\",kind=\"plugin\"", Plugin.Delivered, Plugin.Sent,
                    Plugin.Dropped, Plugin.Waiting, Plugin.MostWaiting});
  // The 0 stands in the Dropped column: a client's row reports no drops in
  // dravon_messages_dropped_total, whatever happened to its messages.
  for (const auto& Client : Snapshot.ClientList)
    Rows.push_back({"subscriber=\"" + MetricsLabel(Client.ID) + "\",kind=\"client\"", Client.Delivered, Client.Sent, 0,
                    Client.Waiting, Client.MostWaiting});
  // Value picks one column of a row. It is a generic parameter because each lambda has its own
  // type; the unsigned long and unsigned int results both widen to Sample's argument. With no
  // rows, only the header is written.
  auto PerSubscriber = [&](const char* Name, const char* Type, const char* Help, auto Value) {
    Page.Family(Name, Type, Help);
    for (const auto& Row : Rows) Page.Sample(Name, Row.Labels, Value(Row));
  };
  PerSubscriber("dravon_messages_delivered_total", "counter", "Messages put into the subscriber's box.",
                [](const tRow& Row) { return Row.Delivered; });
  PerSubscriber("dravon_messages_sent_total", "counter", "Messages the subscriber sent.",
                [](const tRow& Row) { return Row.Sent; });
  PerSubscriber("dravon_messages_waiting", "gauge", "Messages waiting in the subscriber's box now.",
                [](const tRow& Row) { return Row.Waiting; });
  PerSubscriber("dravon_messages_waiting_max", "gauge", "The most messages that ever waited in the box.",
                [](const tRow& Row) { return Row.MostWaiting; });
  PerSubscriber("dravon_messages_dropped_total", "counter", "Messages dropped for the box limit.",
                [](const tRow& Row) { return Row.Dropped; });
  Page.Family("dravon_plugin_running", "gauge", "1 when the plugin runs (or restarts, or a replay speaks for it), else 0.");
  // A restarting or replaying plugin counts as 1 as well, so a restart alone does not show up as a
  // dip to 0.
  for (const auto& Plugin : Snapshot.Plugins)
    Page.Sample("dravon_plugin_running", "plugin=\"" + MetricsLabel(Plugin.ID) + "\"",
                Plugin.State == PluginState_Running || Plugin.State == PluginState_Restarting ||
                        Plugin.State == PluginState_Replaying
                    ? 1
                    : 0);
  Page.Family("dravon_plugin_crashes_total", "counter",
              "Times the plugin failed: its Main threw, or its process died.");
  for (const auto& Plugin : Snapshot.Plugins)
    Page.Sample("dravon_plugin_crashes_total", "plugin=\"" + MetricsLabel(Plugin.ID) + "\"", Plugin.Crashes);
  // An isolated plugin's process (0 while none runs).
  Page.Family("dravon_plugin_resident_bytes", "gauge", "Resident memory of an isolated plugin's process.");
  // Plugins that are not isolated get no sample here or in the CPU family, so a missing series
  // differs from an isolated plugin that reports 0.
  for (const auto& Plugin : Snapshot.Plugins)
    if (Plugin.Isolated)
      Page.Sample("dravon_plugin_resident_bytes", "plugin=\"" + MetricsLabel(Plugin.ID) + "\"", Plugin.ResidentBytes);
  Page.Family("dravon_plugin_cpu_seconds_total", "counter", "CPU time of an isolated plugin's process (user and system).");
  for (const auto& Plugin : Snapshot.Plugins)
    if (Plugin.Isolated) {
      char Seconds[32];
      // Formatted here because Sample would cut the fraction off: 1.5 seconds is written 1.500,
      // not 1.
      std::snprintf(Seconds, sizeof(Seconds), "%.3f", Plugin.CpuSeconds);
      Page.Text += "dravon_plugin_cpu_seconds_total{plugin=\"" + MetricsLabel(Plugin.ID) + "\"} " + Seconds + "\n";
    }
  Page.Family("dravon_client_received_bytes_total", "counter", "Bytes received from the client.");
  for (const auto& Client : Snapshot.ClientList)
    Page.Sample("dravon_client_received_bytes_total", "client=\"" + MetricsLabel(Client.ID) + "\"", Client.BytesIn);
  Page.Family("dravon_client_sent_bytes_total", "counter", "Bytes sent to the client.");
  for (const auto& Client : Snapshot.ClientList)
    Page.Sample("dravon_client_sent_bytes_total", "client=\"" + MetricsLabel(Client.ID) + "\"", Client.BytesOut);
  return Page.Text;
}

}  // namespace Server
}  // namespace Dravon
