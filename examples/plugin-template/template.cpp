// A small Dravon plugin to start from. It answers every message it receives:
//   UTM <latitude> <longitude>   ->  UTM <zone> <easting> <northing>  (WGS-84, metres)
//   anything else                ->  the same text in upper case
//
//   dravon-server -d build -p shout -f template.so
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "geodesy/geodesy.h"
#include "loader/plugin-api.h"

namespace {

using namespace Dravon::Plugins;

const int WGS84 = 23;  // index in the geodesy library's ellipsoid table

class cTemplatePlugin final : public PluginAPI {
 public:
  explicit cTemplatePlugin(tPluginID ID) : PluginAPI(std::move(ID)) {}

  // Called on a probe instance too: no host, no arguments yet.
  const std::string GetPluginName() override { return "template"; }
  const std::string GetPluginAuthor() override { return "you"; }
  unsigned int GetPluginVersion() override { return 1; }
  unsigned int GetPluginAPIVersion() override { return PluginAPIVersion; }

  // 0 accepts the argument string of the command line; anything else makes
  // the server refuse the plugin and stop with a message naming it.
  int ProcessArguments(std::string Arguments) override { return Arguments.empty() ? 0 : 1; }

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
  static std::string Answer(const std::string& Text) {
    double Latitude = 0, Longitude = 0;
    char End = 0;
    if (std::sscanf(Text.c_str(), "UTM %lf %lf %c", &Latitude, &Longitude, &End) == 2) {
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
};

}  // namespace

DRAVON_PLUGIN(cTemplatePlugin)
