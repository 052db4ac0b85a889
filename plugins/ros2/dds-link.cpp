/*
 * Joins a Cyclone DDS domain as one ROS 2 node, publishes strings and GPS fixes, and receives
 * command strings from topics found at run time. Open builds the domain, the participant and the
 * waitset, and has to succeed before anything is published or waited for. A thread then alternates
 * Wait with FindCommandTopics, which makes a reader for each matching topic; the commands
 * themselves arrive in OnCommand on a thread of DDS's. Writers come into being at the first
 * publish to a name. EntitiesMutex guards the Readers and Writers maps, and each addition to them
 * is announced again on ros_discovery_info.
 */
#include "plugins/ros2/dds-link.h"

#include <dds/dds.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <vector>

#include "plugins/ros2/ros-qos.h"
#include "ros2-messages.h"

namespace Dravon {
namespace Ros2 {

namespace {

std::string Reason(dds_return_t Code) { return dds_strretcode(Code); }

}  // namespace

// Overrides the settings from ROS 2's own variables. Only the exact values tested here count; with
// others, or with none set, the settings stay as they were.
void tDdsSettings::TakeRosEnvironment() {
  const char* Localhost = std::getenv("ROS_LOCALHOST_ONLY");
  const char* Range = std::getenv("ROS_AUTOMATIC_DISCOVERY_RANGE");
  if ((Localhost != nullptr && std::string(Localhost) == "1") || (Range != nullptr && std::string(Range) == "LOCALHOST"))
    Interface = "127.0.0.1";
  // OFF leaves the interface alone and only sets NoPeers, which Open turns into no multicast and
  // no peer list.
  if (Range != nullptr && std::string(Range) == "OFF") NoPeers = true;
}

cDdsLink::cDdsLink(tDdsSettings aSettings) : Settings(std::move(aSettings)) {}

cDdsLink::~cDdsLink() {
  // Deleting waits for listeners that run, so the handler is not called afterwards.
  if (Participant > 0) dds_delete(Participant);
  // The participant goes first and takes its readers, writers, topics, waitset and guard condition
  // with it.
  if (Domain > 0) dds_delete(Domain);
}

bool cDdsLink::Open(const std::string& aNode, std::string* Why) {
  Node = aNode;
  // The interface alone, and on loopback unicast discovery to it: a
  // default participant would announce itself by multicast on every
  // interface of the robot.
  std::string Config = "<CycloneDDS><Domain Id=\"any\"><General>";
  if (!Settings.Interface.empty())
    Config += "<Interfaces><NetworkInterface address=\"" + Settings.Interface + "\"/></Interfaces>";
  const bool Loopback = Settings.Interface.compare(0, 4, "127.") == 0 || Settings.NoPeers;
  if (Loopback) Config += "<AllowMulticast>false</AllowMulticast>";
  // With an automatic index each participant takes a predictable unicast port, which peers on the
  // same host can find without multicast.
  Config += "</General><Discovery><ParticipantIndex>auto</ParticipantIndex>";
  if (Loopback && !Settings.NoPeers) Config += "<Peers><Peer address=\"127.0.0.1\"/></Peers>";
  Config += "</Discovery></Domain></CycloneDDS>";
  // This has to come before the participant, which would otherwise create the domain itself with
  // the default configuration.
  Domain = dds_create_domain(Settings.Domain, Config.c_str());
  if (Domain < 0) {
    *Why = "domain " + std::to_string(Settings.Domain) + ": " + Reason(Domain);
    Domain = 0;
    return false;
  }
  Participant = dds_create_participant(Settings.Domain, nullptr, nullptr);
  if (Participant < 0) {
    *Why = "participant: " + Reason(Participant);
    Participant = 0;
    return false;
  }
  Publications = dds_create_reader(Participant, DDS_BUILTIN_TOPIC_DCPSPUBLICATION, nullptr, nullptr);
  if (Publications < 0) {
    *Why = "the publications' builtin topic: " + Reason(Publications);
    Publications = 0;
    return false;
  }
  // As ROS 2's middlewares keep it: reliable, transient local, the last one.
  const dds_entity_t Topic = dds_create_topic(Participant, &rmw_dds_common_msg_dds__ParticipantEntitiesInfo__desc,
                                              "ros_discovery_info", nullptr, nullptr);
  dds_qos_t* Qos = dds_create_qos();
  // A write may block for up to 100 ms when a reliable reader is behind.
  dds_qset_reliability(Qos, DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
  dds_qset_durability(Qos, DDS_DURABILITY_TRANSIENT_LOCAL);
  dds_qset_history(Qos, DDS_HISTORY_KEEP_LAST, 1);
  const dds_data_representation_id_t Xcdr1 = DDS_DATA_REPRESENTATION_XCDR1;
  dds_qset_data_representation(Qos, 1, &Xcdr1);
  // A failed topic passes its negative code on, so the one check below reports either failure.
  Discovery = Topic < 0 ? Topic : dds_create_writer(Participant, Topic, Qos, nullptr);
  dds_delete_qos(Qos);
  if (Discovery < 0) {
    *Why = "ros_discovery_info: " + Reason(Discovery);
    Discovery = 0;
    return false;
  }
  // What the DDS thread waits for: new remote writers, a wake-up.
  Waitset = dds_create_waitset(Participant);
  Guard = dds_create_guardcondition(Participant);
  if (Waitset < 0 || Guard < 0 || dds_waitset_attach(Waitset, Guard, Guard) != DDS_RETCODE_OK) {
    *Why = "a waitset: " + Reason(Waitset < 0 ? Waitset : Guard);
    return false;
  }
  // The reader triggers the waitset only for the statuses in its mask, here the arrival of data.
  dds_set_status_mask(Publications, DDS_DATA_AVAILABLE_STATUS);
  dds_waitset_attach(Waitset, Publications, Publications);
  std::lock_guard<std::mutex> Lock(EntitiesMutex);
  // Announces the node before it has any reader or writer, so that ROS 2 tools can list it at
  // once.
  SayEntitiesLocked();
  return true;
}

// Returns on a new publication, on Wake or after the timeout, without saying which.
// FindCommandTopics should follow, since taking the samples is what clears the publications'
// trigger.
void cDdsLink::Wait(int TimeoutMs) {
  dds_attach_t Triggered[8];
  dds_waitset_wait(Waitset, Triggered, 8, DDS_MSECS(TimeoutMs));
  bool Was = false;
  // Taking the guard resets it; left set, it would make each later wait return immediately.
  dds_take_guardcondition(Guard, &Was);
}

// For other threads. The guard stays set until taken, so a wake-up that comes before Wait is not
// lost.
void cDdsLink::Wake() {
  if (Guard > 0) dds_set_guardcondition(Guard, true);
}

// The caller holds EntitiesMutex, as the maps are read here without locking. The sample lists the
// node's whole state, not a change, so the single one that the writer keeps is enough for a
// participant that joins late.
void cDdsLink::SayEntitiesLocked() {
  auto Gid = [](dds_entity_t Entity, rmw_dds_common_msg_dds__Gid_* Out) {
    dds_guid_t Guid{};
    dds_get_guid(Entity, &Guid);
    std::memcpy(Out->data, Guid.v, sizeof(Out->data));
  };
  std::vector<rmw_dds_common_msg_dds__Gid_> ReaderGids(Readers.size()), WriterGids(Writers.size());
  size_t At = 0;
  for (const auto& Entry : Readers) Gid(Entry.second, &ReaderGids[At++]);
  At = 0;
  for (const auto& Entry : Writers) Gid(Entry.second, &WriterGids[At++]);
  rmw_dds_common_msg_dds__NodeEntitiesInfo_ Info{};
  std::snprintf(Info.node_namespace, sizeof(Info.node_namespace), "/");
  std::snprintf(Info.node_name, sizeof(Info.node_name), "%s", Node.c_str());
  Info.reader_gid_seq._length = Info.reader_gid_seq._maximum = static_cast<uint32_t>(ReaderGids.size());
  // The sequences borrow the vectors' memory, which therefore has to live until dds_write returns.
  Info.reader_gid_seq._buffer = ReaderGids.data();
  Info.writer_gid_seq._length = Info.writer_gid_seq._maximum = static_cast<uint32_t>(WriterGids.size());
  Info.writer_gid_seq._buffer = WriterGids.data();
  rmw_dds_common_msg_dds__ParticipantEntitiesInfo_ Sample{};
  Gid(Participant, &Sample.gid);
  Sample.node_entities_info_seq._length = Sample.node_entities_info_seq._maximum = 1;
  Sample.node_entities_info_seq._buffer = &Info;
  dds_write(Discovery, &Sample);
}

std::string cDdsLink::Describe() const {
  return "interface " + (Settings.Interface.empty() ? std::string("of DDS's choice") : Settings.Interface) + ", " +
         (Settings.Reliable ? "reliable" : "best effort") + ", keep last " + std::to_string(Settings.Depth);
}

// Gives the writer for a name, making it at first use, or a negative DDS code. A failure is not
// recorded, so the next publish tries again. Name alone is the key: Descriptor matters only when
// the writer is made.
int32_t cDdsLink::Writer(const std::string& Name, const void* Descriptor) {
  {
    std::lock_guard<std::mutex> Lock(EntitiesMutex);
    auto Found = Writers.find(Name);
    if (Found != Writers.end()) return Found->second;
  }
  const dds_entity_t Topic =
      dds_create_topic(Participant, static_cast<const dds_topic_descriptor_t*>(Descriptor), Name.c_str(), nullptr, nullptr);
  if (Topic < 0) return Topic;
  dds_qos_t* Qos_ = NewRosQos(Settings.Reliable, Settings.Depth);
  const dds_entity_t Made = dds_create_writer(Participant, Topic, Qos_, nullptr);
  dds_delete_qos(Qos_);
  if (Made < 0) return Made;
  std::lock_guard<std::mutex> Lock(EntitiesMutex);
  Topics[Name] = Topic;
  Writers[Name] = Made;
  SayEntitiesLocked();
  return Made;
}

// True means that DDS accepted the sample, not that a reader got it. The text goes out as a C
// string and so ends at its first NUL.
bool cDdsLink::PublishString(const std::string& Topic, const std::string& Text) {
  const dds_entity_t Made = Writer(Topic, &std_msgs_msg_dds__String__desc);
  if (Made < 0) return false;
  std_msgs_msg_dds__String_ Sample;
  Sample.data = const_cast<char*>(Text.c_str());
  return dds_write(Made, &Sample) == DDS_RETCODE_OK;
}

bool cDdsLink::PublishNavSatFix(const std::string& Topic, const tNavSatFix& Fix) {
  const dds_entity_t Made = Writer(Topic, &sensor_msgs_msg_dds__NavSatFix__desc);
  if (Made < 0) return false;
  sensor_msgs_msg_dds__NavSatFix_ Sample{};
  Sample.header.stamp.sec = Fix.Seconds;
  Sample.header.stamp.nanosec = Fix.Nanoseconds;
  Sample.header.frame_id = const_cast<char*>(Fix.FrameID.c_str());
  Sample.status.status = Fix.Status;
  Sample.status.service = Fix.Service;
  Sample.latitude = Fix.Latitude;
  Sample.longitude = Fix.Longitude;
  Sample.altitude = Fix.Altitude;
  // The size is that of the message's array, nine doubles in ROS's NavSatFix, so Fix.Covariance
  // must hold at least as many bytes.
  std::memcpy(Sample.position_covariance, Fix.Covariance, sizeof(Sample.position_covariance));
  Sample.position_covariance_type = Fix.CovarianceType;
  return dds_write(Made, &Sample) == DDS_RETCODE_OK;
}

// Call this before the first FindCommandTopics: publications taken while no handler is set are
// dropped, and OnCommand reads the handler on another thread without a lock.
void cDdsLink::HandleCommands(std::string Prefix, std::string Suffix, tCommandHandler aHandle) {
  CommandPrefix = std::move(Prefix);
  CommandSuffix = std::move(Suffix);
  Handle = std::move(aHandle);
}

void cDdsLink::OnCommand(int32_t Reader, void* Argument) {
  const auto* Topic = static_cast<const tCommandTopic*>(Argument);
  for (;;) {
    // Null pointers ask DDS to lend its own samples, which dds_return_loan gives back after each
    // batch.
    void* Samples[16] = {nullptr};
    dds_sample_info_t Info[16];
    const dds_return_t Count = dds_take(Reader, Samples, Info, 16, 16);
    if (Count <= 0) break;
    for (dds_return_t Index = 0; Index < Count; ++Index)
      if (Info[Index].valid_data) {
        const auto* Sample = static_cast<const std_msgs_msg_dds__String_*>(Samples[Index]);
        // The handler runs while the samples are on loan and holds up DDS's thread until it
        // returns.
        Topic->Link->Handle(Topic->ID, Sample->data != nullptr ? Sample->data : "");
      }
    dds_return_loan(Reader, Samples, Count);
  }
}

void cDdsLink::FindCommandTopics() {
  const std::string &Prefix = CommandPrefix, &Suffix = CommandSuffix;
  void* Found[16] = {nullptr};
  dds_sample_info_t Infos[16];
  // Takes batches until none is left: 20 waiting publications come as 16, then 4, and the next
  // take ends the loop.
  for (;;) {
    const dds_return_t Count = dds_take(Publications, Found, Infos, 16, 16);
    if (Count <= 0) break;
    for (dds_return_t Index = 0; Index < Count; ++Index) {
      // A sample without valid data only reports a change of state, such as a writer that went
      // away.
      if (!Infos[Index].valid_data || !Handle) continue;
      const auto* Endpoint = static_cast<const dds_builtintopic_endpoint_t*>(Found[Index]);
      const std::string Topic = Endpoint->topic_name != nullptr ? Endpoint->topic_name : "";
      const std::string Type = Endpoint->type_name != nullptr ? Endpoint->type_name : "";
      // The strict length test keeps the ID from being empty and the subtractions from wrapping.
      // With prefix "rt/fleet/" (9) and suffix "/command" (8), "rt/fleet/d7/command" has 19
      // characters, more than 17, and gives the ID "d7". A second publisher of a known topic needs
      // no second reader.
      if (Type != "std_msgs::msg::dds_::String_" || Topic.size() <= Prefix.size() + Suffix.size() ||
          Topic.compare(0, Prefix.size(), Prefix) != 0 ||
          Topic.compare(Topic.size() - Suffix.size(), Suffix.size(), Suffix) != 0 || CommandTopics.count(Topic) != 0)
        continue;
      // The listener gets this object's address and may run as soon as the reader exists, so it is
      // made first, and on the heap, where it stays put as the map grows.
      auto& Slot = CommandTopics[Topic];
      Slot.reset(new tCommandTopic{this, Topic.substr(Prefix.size(), Topic.size() - Prefix.size() - Suffix.size())});
      const dds_entity_t Made = dds_create_topic(Participant, &std_msgs_msg_dds__String__desc, Topic.c_str(), nullptr, nullptr);
      if (Made < 0) continue;
      dds_qos_t* Qos_ = NewRosQos(Settings.Reliable, Settings.Depth);
      dds_listener_t* Listener = dds_create_listener(Slot.get());
      dds_lset_data_available(Listener, &cDdsLink::OnCommand);
      const dds_entity_t Reader = dds_create_reader(Participant, Made, Qos_, Listener);
      // The reader has its own copy of the listener and the QoS by now.
      dds_delete_listener(Listener);
      dds_delete_qos(Qos_);
      if (Reader < 0) continue;
      std::lock_guard<std::mutex> Lock(EntitiesMutex);
      Readers[Topic] = Reader;
      SayEntitiesLocked();
    }
    dds_return_loan(Publications, Found, Count);
  }
}

// DDS's QoS policy ids, by name.
static std::string PolicyName(dds_qos_policy_id_t Policy) {
  switch (Policy) {
    case DDS_RELIABILITY_QOS_POLICY_ID:
      return "reliability";
    case DDS_DURABILITY_QOS_POLICY_ID:
      return "durability";
    case DDS_DEADLINE_QOS_POLICY_ID:
      return "deadline";
    case DDS_HISTORY_QOS_POLICY_ID:
      return "history";
    case DDS_DATA_REPRESENTATION_QOS_POLICY_ID:
      return "data representation";
    default:
      return "policy " + std::to_string(static_cast<int>(Policy));
  }
}

// Reports writers and readers that met an endpoint with unsuitable QoS since the last call. Handle
// here is the parameter, not the command handler.
void cDdsLink::TakeIncompatible(const std::function<void(const std::string&, const std::string&)>& Handle) {
  std::map<std::string, int32_t> Out, In;
  {
    std::lock_guard<std::mutex> Lock(EntitiesMutex);
    // Works on copies, so that the callback runs without the lock and may itself publish.
    Out = Writers;
    In = Readers;
  }
  for (const auto& Entry : Out) {
    dds_offered_incompatible_qos_status_t Status{};
    // Reading the status resets its change count. Two mismatches between calls give one report,
    // naming the last policy, and a further call without news gives none.
    if (dds_get_offered_incompatible_qos_status(Entry.second, &Status) == DDS_RETCODE_OK && Status.total_count_change != 0)
      Handle(Entry.first, PolicyName(static_cast<dds_qos_policy_id_t>(Status.last_policy_id)));
  }
  for (const auto& Entry : In) {
    dds_requested_incompatible_qos_status_t Status{};
    if (dds_get_requested_incompatible_qos_status(Entry.second, &Status) == DDS_RETCODE_OK &&
        Status.total_count_change != 0)
      Handle(Entry.first, PolicyName(static_cast<dds_qos_policy_id_t>(Status.last_policy_id)));
  }
}

// Counts matches, not distinct readers: one remote reader on each of two writers' topics adds up
// to 2. A writer whose status can't be read adds nothing.
unsigned long cDdsLink::MatchedReaders() const {
  std::lock_guard<std::mutex> Lock(EntitiesMutex);
  unsigned long Sum = 0;
  for (const auto& Entry : Writers) {
    dds_publication_matched_status_t Status{};
    if (dds_get_publication_matched_status(Entry.second, &Status) == DDS_RETCODE_OK) Sum += Status.current_count;
  }
  return Sum;
}

// The same sum for the command readers, so two publishers on one command topic count as 2.
unsigned long cDdsLink::MatchedWriters() const {
  std::lock_guard<std::mutex> Lock(EntitiesMutex);
  unsigned long Sum = 0;
  for (const auto& Entry : Readers) {
    dds_subscription_matched_status_t Status{};
    if (dds_get_subscription_matched_status(Entry.second, &Status) == DDS_RETCODE_OK) Sum += Status.current_count;
  }
  return Sum;
}

}  // namespace Ros2
}  // namespace Dravon
