// The ros2 plugin's side of DDS, on Eclipse Cyclone DDS (its C API and the
// types idlc makes of idl/ros2-messages.idl): one participant in a domain of
// its own configuration, a writer per topic made with its first message,
// and readers of command topics that remote writers offer.
//
// Ownership: cDdsLink owns the domain, the participant and every entity;
// its destructor deletes them, and returns once no command handler runs any
// more. Threads: the publishing calls from one thread (the plugin's Main),
// Wait, FindCommandTopics and TakeIncompatible from another (the plugin's
// DDS thread), Wake, MatchedReaders and MatchedWriters from any; the command
// handler runs on DDS's own receiving threads, two readers' at once.
#ifndef DRAVON_PLUGINS_ROS2_DDS_LINK_H
#define DRAVON_PLUGINS_ROS2_DDS_LINK_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace Dravon {
namespace Ros2 {

struct tDdsSettings {
  uint32_t Domain = 0;
  std::string Interface;  // the network interface's address; empty: DDS picks
  bool Reliable = true;   // else best effort
  int Depth = 10;         // keep last
  bool NoPeers = false;   // ROS_AUTOMATIC_DISCOVERY_RANGE=OFF: no discovery beyond this process
  // ROS 2's own variables: ROS_LOCALHOST_ONLY=1 or
  // ROS_AUTOMATIC_DISCOVERY_RANGE=LOCALHOST keep DDS on 127.0.0.1, =OFF
  // keeps it to itself.
  void TakeRosEnvironment();
};

// sensor_msgs/msg/NavSatFix's fields.
struct tNavSatFix {
  int32_t Seconds = 0;
  uint32_t Nanoseconds = 0;
  std::string FrameID;
  int8_t Status = 0;      // 0: a fix
  uint16_t Service = 1;   // GPS
  double Latitude = 0, Longitude = 0, Altitude = 0;
  double Covariance[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  uint8_t CovarianceType = 0;
};

class cDdsLink {
 public:
  explicit cDdsLink(tDdsSettings Settings);
  ~cDdsLink();
  cDdsLink(const cDdsLink&) = delete;
  cDdsLink& operator=(const cDdsLink&) = delete;

  // Makes the domain and the participant, and says on ros_discovery_info
  // that the participant holds the ROS 2 node /<Node> (so that "ros2 node
  // list" shows it; again whenever a writer or reader is made). False, with
  // *Why.
  bool Open(const std::string& Node, std::string* Why);
  // "interface 127.0.0.1, reliable, keep last 10".
  std::string Describe() const;

  // A std_msgs/String or sensor_msgs/NavSatFix on the DDS topic Topic
  // ("rt/dravon/echo"); false when DDS refused it (said once through the
  // error text of LastError).
  bool PublishString(const std::string& Topic, const std::string& Text);
  bool PublishNavSatFix(const std::string& Topic, const tNavSatFix& Fix);
  // Commands are std_msgs/String on Prefix<id>Suffix ("rt/dravon/" <id>
  // "/cmd"); each sample's identifier and text go to Handle as the sample
  // arrives, on the DDS thread that received it (no hop to another thread).
  // Set once, before FindCommandTopics.
  using tCommandHandler = std::function<void(const std::string& ID, const std::string& Text)>;
  void HandleCommands(std::string Prefix, std::string Suffix, tCommandHandler Handle);
  // Makes a reader for each command topic that a remote writer newly
  // offers. Does not wait.
  void FindCommandTopics();
  // Each of this plugin's writers and readers that a remote one was found
  // incompatible with since the last call (its QoS, as "reliability"),
  // handed to Handle with the topic.
  void TakeIncompatible(const std::function<void(const std::string& Topic, const std::string& Policy)>& Handle);
  // Waits up to TimeoutMs for a new remote writer or Wake.
  void Wait(int TimeoutMs);
  void Wake();
  unsigned long MatchedReaders() const;
  unsigned long MatchedWriters() const;

 private:
  int32_t Writer(const std::string& Topic, const void* Descriptor);
  // ros_discovery_info: this participant, its node and the node's writers
  // and readers (EntitiesMutex held).
  void SayEntitiesLocked();

  // A command reader's listener argument: the link and the identifier.
  struct tCommandTopic {
    cDdsLink* Link;
    std::string ID;
  };
  static void OnCommand(int32_t Reader, void* Topic);

  const tDdsSettings Settings;
  std::string CommandPrefix, CommandSuffix;
  tCommandHandler Handle;
  // The DDS thread's; they outlive the participant's listeners.
  std::map<std::string, std::unique_ptr<tCommandTopic>> CommandTopics;
  int32_t Domain = 0, Participant = 0, Publications = 0;  // deleting the participant deletes what it made
  int32_t Discovery = 0;  // the writer of ros_discovery_info
  int32_t Waitset = 0, Guard = 0;
  std::string Node;
  std::map<std::string, int32_t> Writers, Readers, Topics;  // by DDS topic
  mutable std::mutex EntitiesMutex;                         // guards the maps' reads from other threads
};

}  // namespace Ros2
}  // namespace Dravon

#endif
