// A small Dravon plugin to start from. It answers every message it receives:
//   UTM <latitude> <longitude>   ->  UTM <zone> <easting> <northing>  (WGS-84, metres)
//   anything else                ->  the same text in upper case
// and publishes each position it was asked about on a typed channel of its
// own, /<id>/fix as foxglove.LocationFix in JSON, which the viewers' map
// panel shows live, in a recording and in a replay.
//
//   dravon-server -d build -p shout -f template.so
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "geodesy/geodesy.h"
#include "loader/plugin-api.h"

namespace {

using namespace Dravon::Plugins;

const int WGS84 = 23;  // index in the geodesy library's ellipsoid table

// The schema of the typed channel (JSON Schema): the viewers find the map's
// topics by the schema name, and read the fields the schema lists.
const char* const LocationFixSchema =
    R"({"title":"foxglove.LocationFix","type":"object","properties":{)"
    R"("timestamp":{"type":"object","properties":{"sec":{"type":"integer"},"nsec":{"type":"integer"}}},)"
    R"("frame_id":{"type":"string"},"latitude":{"type":"number"},"longitude":{"type":"number"},)"
    R"("altitude":{"type":"number"},"position_covariance":{"type":"array","items":{"type":"number"}},)"
    R"("position_covariance_type":{"type":"integer"}}})";

class cTemplatePlugin final : public PluginAPI {
 public:
  explicit cTemplatePlugin(tPluginID ID) : PluginAPI(std::move(ID)) {}

  // Called on a probe instance too: no host, no arguments yet.
  const std::string GetPluginName() override { return "template"; }
  const std::string GetPluginAuthor() override { return "you"; }
  unsigned int GetPluginVersion() override { return 1; }
  unsigned int GetPluginAPIVersion() override { return PluginAPIVersion; }

  // 0 accepts the argument string of the command line; anything else makes
  // the server refuse the plugin and stop with a message naming it. The
  // plugin's channels are advertised here, before any message flows.
  int ProcessArguments(std::string Arguments) override {
    std::string Why;
    Fix = AdvertiseChannel("fix", "foxglove.LocationFix", "jsonschema", LocationFixSchema, "json", &Why);
    if (Fix == 0) Log(LogLevel_Warning, "no typed channel: " + Why);  // an older server: text alone
    return Arguments.empty() ? 0 : 1;
  }

  // Runs on a thread of its own until the server cancels it, which happens
  // inside WaitForMessage.
  int Main() override {
    tMessageData Message;
    for (;;) {
      WaitForMessage();
      while (GetMessage(&Message)) SendMessage(Answer(Message.Message));
    }
  }

 private:
  std::string Answer(const std::string& Text) {
    double Latitude = 0, Longitude = 0;
    char End = 0;
    if (std::sscanf(Text.c_str(), "UTM %lf %lf %c", &Latitude, &Longitude, &End) == 2) {
      // The position for the map: the bytes go to the viewers as they are.
      char Json[256];
      std::snprintf(Json, sizeof(Json),
                    R"({"timestamp":{"sec":%lld,"nsec":0},"frame_id":"map","latitude":%.8f,"longitude":%.8f,)"
                    R"("altitude":0,"position_covariance":[0,0,0,0,0,0,0,0,0],"position_covariance_type":0})",
                    static_cast<long long>(std::time(nullptr)), Latitude, Longitude);
      if (Fix != 0) Publish(Fix, Json);
      double Northing = 0, Easting = 0;
      char Zone[4] = {0};
      LLtoUTM(WGS84, Latitude, Longitude, Northing, Easting, Zone);
      char Reply[96];
      std::snprintf(Reply, sizeof(Reply), "UTM %s %.3f %.3f", Zone, Easting, Northing);
      return Reply;
    }
    std::string Upper = Text;
    for (char& Character : Upper) Character = static_cast<char>(std::toupper(static_cast<unsigned char>(Character)));
    return Upper;
  }

  uint32_t Fix = 0;  // the typed channel, 0 when the server has none
};

}  // namespace

DRAVON_PLUGIN(cTemplatePlugin)
