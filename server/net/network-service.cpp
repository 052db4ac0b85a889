// The network service's face: it makes the core and, with a web port, the
// web service that the core serves beside TCP and UDP.
#include "server/net/network.h"

#include "server/net/network-internal.h"
#include "server/net/web.h"

namespace Dravon {
namespace Server {

cNetworkService::cNetworkService(cPluginHost& Host, tNetworkSettings Settings, cLog& Log)
    : Implementation(new cNetworkCore(Host, Settings, Log)) {}

// The handlers on the network threads hold plain pointers to the core, so the threads must end
// before Implementation is freed. Where Serve never ran, Stop returns at once.
cNetworkService::~cNetworkService() { Stop(); }

bool cNetworkService::Bind(std::string* Error) {
  // Any port from 0 up makes the web service, a negative one leaves it out. It is made once: a
  // second Bind keeps it, unless the core dropped it after a failed web bind, and then a new one
  // is made.
  if (Implementation->Settings.WebPort >= 0 && !Implementation->Web)
    Implementation->Web.reset(new cWebService(*Implementation));
  return Implementation->Bind(Error);
}
void cNetworkService::Serve() { Implementation->Serve(); }
void cNetworkService::SetRecorder(cRecorder* Recorder) {
  // The core reads the recorder's status for its metrics, and the commands get the same pointer.
  // Both are set without a lock, hence before the network threads run.
  Implementation->Recorder = Recorder;
  Implementation->Commands.SetRecorder(Recorder);
}
void cNetworkService::SetReplayer(cReplayer* Replayer) { Implementation->Commands.SetReplayer(Replayer); }
void cNetworkService::SetLiveFeed(cLiveFeed* Feed) { Implementation->LiveFeed = Feed; }
bool cNetworkService::Start(std::string* Error) {
  if (!Bind(Error)) return false;
  Implementation->Serve();
  return true;
}
void cNetworkService::Stop() { Implementation->Stop(); }
unsigned short cNetworkService::GetTcpPort() const { return Implementation->TcpPort; }
unsigned short cNetworkService::GetUdpPort() const { return Implementation->UdpPort; }
unsigned short cNetworkService::GetWebPort() const { return Implementation->WebPort; }
size_t cNetworkService::GetClientCount() const { return Implementation->ClientCount; }
unsigned long cNetworkService::GetUdpLinesWithheld() const { return Implementation->UdpLinesWithheld; }

}  // namespace Server
}  // namespace Dravon
