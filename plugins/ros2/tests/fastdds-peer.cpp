// A ROS 2 peer for the ros2 plugin's tests, on the other DDS implementation
// (eProsima Fast DDS), with ROS 2's names and types: the same messages as
// ../idl/ros2-messages.idl, serialized with Fast CDR in XCDR1 (CDR, little
// endian), on loopback alone (UDPv4 to 127.0.0.1, no builtin transports).
//
//   fastdds-peer <domain>
//
// Commands on stdin, one a line:
//   sub-string <topic> [best_effort]   reads std_msgs/String on the DDS topic
//   sub-fix <topic>                    reads sensor_msgs/NavSatFix
//   sub-discovery                      reads ros_discovery_info (transient local, as ROS 2 does)
//   pub-string <topic> <text>          writes std_msgs/String (its writer made once; "\\n" in
//                                      the text is a line break)
//   quit
// Events on stdout, one a line:
//   ready
//   matched <topic> <count>            a reader's or writer's matches changed
//   incompatible <topic> <policy id>   a requested QoS the other side does not offer
//   string <topic> <data>
//   fix <topic> <sec> <nanosec> <frame_id> <status> <service> <lat> <lon> <alt> <cov x9> <cov type>
//   node <namespace> <name> readers=<n> writers=<n>   (each node of each participant said)
#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>

#include <array>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::rtps::SerializedPayload_t;
using eprosima::fastrtps::rtps::InstanceHandle_t;

namespace {

// Listener callbacks print from Fast DDS's own threads while main prints too; each event is built
// as one string and written under this lock, so two events cannot mix within a line. std::endl
// flushes, so a test reading through a pipe sees the event at once.
std::mutex OutMutex;
void Say(const std::string& Line) {
  std::lock_guard<std::mutex> Lock(OutMutex);
  std::cout << Line << std::endl;
}

struct tString {
  std::string data;
};
// NavSatFix flattened: the header's stamp and the nested status structure become plain fields.
// XCDR1 puts no marker around a nested structure, so the flat fields give the same bytes as long
// as cType writes and reads them in the message's order.
struct tFix {
  int32_t sec = 0;
  uint32_t nanosec = 0;
  std::string frame_id;
  int8_t status = 0;
  uint16_t service = 0;
  double latitude = 0, longitude = 0, altitude = 0;
  std::array<double, 9> covariance{};
  uint8_t covariance_type = 0;
};

// Holds only how many readers and writers a node claims; their identifiers are read and dropped in
// cType's Read.
struct tNode {
  std::string node_namespace, node_name;
  size_t readers = 0, writers = 0;
};
struct tParticipant {
  std::array<uint8_t, 16> gid{};
  std::vector<tNode> nodes;
};

// A type support of the messages: serialize and deserialize in XCDR1.
template <typename tSample>
class cType final : public TopicDataType {
 public:
  // Name must be the DDS type name the other side announces, since differing type names keep
  // endpoints from matching. The type has no key, so a topic is a single instance and a history
  // depth counts for the whole topic, not per key value.
  explicit cType(const char* Name) {
    setName(Name);
    m_typeSize = 64 * 1024;
    m_isGetKeyDefined = false;
  }
  // Fast DDS supplies the payload buffer; max_size bounds what may be written. The encapsulation
  // header comes first, because it tells the reader the byte order, and length counts it: the
  // string "hi" takes 4 bytes of header, 4 of length and 3 of text with its NUL, 11 in all.
  bool serialize(void* Data, SerializedPayload_t* Payload) override {
    eprosima::fastcdr::FastBuffer Buffer(reinterpret_cast<char*>(Payload->data), Payload->max_size);
    eprosima::fastcdr::Cdr Out(Buffer, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN, eprosima::fastcdr::Cdr::DDS_CDR);
    Payload->encapsulation = Out.endianness() == eprosima::fastcdr::Cdr::BIG_ENDIANNESS ? CDR_BE : CDR_LE;
    Out.serialize_encapsulation();
    Write(Out, *static_cast<tSample*>(Data));
    Payload->length = static_cast<uint32_t>(Out.getSerializedDataLength());
    return true;
  }
  // read_encapsulation switches In to the byte order named in the header, so the DEFAULT_ENDIAN
  // given above it is only a starting value. Fast CDR throws when the payload ends too early; that
  // becomes false here, so the exception does not pass through Fast DDS.
  bool deserialize(SerializedPayload_t* Payload, void* Data) override {
    eprosima::fastcdr::FastBuffer Buffer(reinterpret_cast<char*>(Payload->data), Payload->length);
    eprosima::fastcdr::Cdr In(Buffer, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN, eprosima::fastcdr::Cdr::DDS_CDR);
    try {
      In.read_encapsulation();
      Read(In, *static_cast<tSample*>(Data));
    } catch (...) {
      return false;
    }
    return true;
  }
  // One fixed size for every sample, without looking at it; keep it equal to m_typeSize in the
  // constructor.
  std::function<uint32_t()> getSerializedSizeProvider(void*) override {
    return [] { return 64 * 1024u; };
  }
  void* createData() override { return new tSample; }
  void deleteData(void* Data) override { delete static_cast<tSample*>(Data); }
  bool getKey(void*, InstanceHandle_t*, bool) override { return false; }

 private:
  // The Write and Read overloads are chosen at compile time by tSample. A new message type needs
  // both, plus a constructor call in main with its DDS name.
  static void Write(eprosima::fastcdr::Cdr& Out, const tString& Sample) { Out << Sample.data; }
  static void Read(eprosima::fastcdr::Cdr& In, tString& Sample) { In >> Sample.data; }
  // The order of the fields is the wire format; Cdr adds the alignment padding itself, as before
  // service, which follows a single byte. A std::array goes out as its bare elements with no
  // count, as IDL's fixed-size arrays do, where a std::vector would put a length in front.
  static void Write(eprosima::fastcdr::Cdr& Out, const tFix& Sample) {
    Out << Sample.sec << Sample.nanosec << Sample.frame_id << Sample.status << Sample.service << Sample.latitude
        << Sample.longitude << Sample.altitude << Sample.covariance << Sample.covariance_type;
  }
  // This peer only reads ros_discovery_info, but serialize is virtual and so is compiled for
  // tParticipant as well: without this overload the class would not build.
  static void Write(eprosima::fastcdr::Cdr&, const tParticipant&) {}
  // The sequences are walked by hand: a count, then that many elements. Each node has its two
  // names, then its readers' identifiers, then its writers'. With two readers and one writer that
  // is a count of 2, 32 bytes, a count of 1, 16 bytes. The identifiers must be read although
  // nothing keeps them, or the next count would be taken from the middle of one.
  static void Read(eprosima::fastcdr::Cdr& In, tParticipant& Sample) {
    In >> Sample.gid;
    uint32_t Nodes = 0;
    In >> Nodes;
    for (uint32_t Node = 0; Node < Nodes && Node < 1000; ++Node) {
      tNode One;
      In >> One.node_namespace >> One.node_name;
      std::array<uint8_t, 16> Gid{};
      uint32_t Count = 0;
      In >> Count;
      for (uint32_t Index = 0; Index < Count && Index < 100000; ++Index) In >> Gid;
      One.readers = Count;
      In >> Count;
      for (uint32_t Index = 0; Index < Count && Index < 100000; ++Index) In >> Gid;
      One.writers = Count;
      Sample.nodes.push_back(One);
    }
  }
  static void Read(eprosima::fastcdr::Cdr& In, tFix& Sample) {
    In >> Sample.sec >> Sample.nanosec >> Sample.frame_id >> Sample.status >> Sample.service >> Sample.latitude >>
        Sample.longitude >> Sample.altitude >> Sample.covariance >> Sample.covariance_type;
  }
};

// Ten significant digits without trailing zeros: 545.40 prints as "545.4" and 0 as "0". A NaN,
// which the plugin sends for an altitude it was not given, prints as "nan". The longest result,
// with sign, point and exponent, stays well below 40 characters.
std::string Number(double Value) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%.10g", Value);
  return Text;
}

// One listener class for three message types. The flags must agree with the type of the reader's
// topic, because take_next_sample gets the sample as an untyped pointer and cType casts it back: a
// tString handed to a NavSatFix reader would be overwritten as a tFix. Nodes is looked at before
// Fix.
class cReaderListener final : public DataReaderListener {
 public:
  cReaderListener(std::string aTopic, bool aFix, bool aNodes = false)
      : Topic(std::move(aTopic)), Fix(aFix), Nodes(aNodes) {}
  // One call may stand for several samples, so each branch takes until nothing is left. Samples
  // without valid_data only report a change of state, such as a writer going away, and carry no
  // message to print.
  void on_data_available(DataReader* Reader) override {
    SampleInfo Info;
    if (Nodes) {
      tParticipant Sample;
      while (Reader->take_next_sample(&Sample, &Info) == ReturnCode_t::RETCODE_OK)
        if (Info.valid_data)
          for (const tNode& Node : Sample.nodes)
            Say("node " + Node.node_namespace + " " + Node.node_name + " readers=" + std::to_string(Node.readers) +
                " writers=" + std::to_string(Node.writers));
    } else if (Fix) {
      tFix Sample;
      while (Reader->take_next_sample(&Sample, &Info) == ReturnCode_t::RETCODE_OK)
        if (Info.valid_data) {
          std::string Line = "fix " + Topic + " " + std::to_string(Sample.sec) + " " + std::to_string(Sample.nanosec) +
                             " " + Sample.frame_id + " " + std::to_string(Sample.status) + " " +
                             std::to_string(Sample.service) + " " + Number(Sample.latitude) + " " +
                             Number(Sample.longitude) + " " + Number(Sample.altitude);
          for (double Value : Sample.covariance) Line += " " + Number(Value);
          Say(Line + " " + std::to_string(Sample.covariance_type));
        }
    } else {
      tString Sample;
      while (Reader->take_next_sample(&Sample, &Info) == ReturnCode_t::RETCODE_OK)
        if (Info.valid_data) Say("string " + Topic + " " + Sample.data);
    }
  }
  // Called when a match is lost as well as when one is made, so the count can go back down to 0.
  void on_subscription_matched(DataReader*, const SubscriptionMatchedStatus& Status) override {
    Say("matched " + Topic + " " + std::to_string(Status.current_count));
  }
  // Reported for readers only; cWriterListener has no counterpart, so a pub-string writer that
  // suits no reader stays silent.
  void on_requested_incompatible_qos(DataReader*, const RequestedIncompatibleQosStatus& Status) override {
    Say("incompatible " + Topic + " " + std::to_string(Status.last_policy_id));
  }

 private:
  const std::string Topic;
  const bool Fix, Nodes;
};

class cWriterListener final : public DataWriterListener {
 public:
  explicit cWriterListener(std::string aTopic) : Topic(std::move(aTopic)) {}
  void on_publication_matched(DataWriter*, const PublicationMatchedStatus& Status) override {
    Say("matched " + Topic + " " + std::to_string(Status.current_count));
  }

 private:
  const std::string Topic;
};

}  // namespace

// Fast DDS 2.9's statistics module deletes one of its readers through a
// base of another size as a participant goes (its own fault, at this
// peer's end): AddressSanitizer is told not to stop on that kind alone.
extern "C" const char* __asan_default_options();
// The sanitizer's runtime finds this function by its unmangled name, hence extern "C"; in a build
// without the sanitizer nothing calls it.
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fastdds-peer <domain>" << std::endl;
    return 2;
  }
  DomainParticipantQos Qos;
  Qos.name("dravon_test_peer");
  // Loopback alone: one UDPv4 transport on 127.0.0.1, unicast discovery.
  auto Udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
  Udp->interfaceWhiteList.push_back("127.0.0.1");
  Qos.transport().user_transports.push_back(Udp);
  // Otherwise Fast DDS would add its own transports beside the one above, and traffic could leave
  // loopback or go through shared memory.
  Qos.transport().use_builtin_transports = false;
  eprosima::fastrtps::rtps::Locator_t Peer;
  eprosima::fastrtps::rtps::IPLocator::setIPv4(Peer, "127.0.0.1");
  // Naming an initial peer replaces the default multicast announcement, so discovery goes by
  // unicast to this host.
  Qos.wire_protocol().builtin.initialPeersList.push_back(Peer);
  DomainParticipant* Participant =
      DomainParticipantFactory::get_instance()->create_participant(std::stoi(argv[1]), Qos);
  if (Participant == nullptr) {
    std::cerr << "fastdds-peer: no participant" << std::endl;
    return 1;
  }
  // Each TypeSupport takes ownership of its cType. Registration has to come before TopicOf runs,
  // since create_topic refuses a type name the participant does not know.
  TypeSupport Strings(new cType<tString>("std_msgs::msg::dds_::String_"));
  TypeSupport Fixes(new cType<tFix>("sensor_msgs::msg::dds_::NavSatFix_"));
  TypeSupport Participants(new cType<tParticipant>("rmw_dds_common::msg::dds_::ParticipantEntitiesInfo_"));
  Strings.register_type(Participant);
  Fixes.register_type(Participant);
  Participants.register_type(Participant);
  Publisher* Pub = Participant->create_publisher(PUBLISHER_QOS_DEFAULT);
  Subscriber* Sub = Participant->create_subscriber(SUBSCRIBER_QOS_DEFAULT);
  std::map<std::string, Topic*> Topics;
  std::map<std::string, DataWriter*> Writers;
  // The readers and writers keep raw pointers to these listeners. Holding them by unique_ptr
  // leaves their addresses unchanged as the vectors grow, and they live until main returns, after
  // the entities are deleted.
  std::vector<std::unique_ptr<DataReaderListener>> ReaderListeners;
  std::vector<std::unique_ptr<DataWriterListener>> WriterListeners;
  // Makes a topic at its first use and hands out the same one afterwards, as a participant cannot
  // create two topics of one name. Type counts only at that first use.
  auto TopicOf = [&](const std::string& Name, const TypeSupport& Type) {
    Topic*& Made = Topics[Name];
    if (Made == nullptr) Made = Participant->create_topic(Name, Type.get_type_name(), TOPIC_QOS_DEFAULT);
    return Made;
  };
  Say("ready");
  // End of input leaves the loop just as quit does, so the peer also shuts down when the test
  // closes its pipe.
  for (std::string Line; std::getline(std::cin, Line);) {
    std::istringstream Words(Line);
    std::string Verb, Name, Option;
    Words >> Verb >> Name;
    if (Verb == "quit") break;
    if (Verb == "sub-discovery") {
      DataReaderQos ReaderQos = DATAREADER_QOS_DEFAULT;
      ReaderQos.reliability().kind = RELIABLE_RELIABILITY_QOS;
      // Transient local lets a reader that arrives late still get what a writer said before, so
      // the command works after the plugin has started.
      ReaderQos.durability().kind = TRANSIENT_LOCAL_DURABILITY_QOS;
      ReaderQos.history().kind = KEEP_LAST_HISTORY_QOS;
      ReaderQos.history().depth = 1;
      ReaderListeners.emplace_back(new cReaderListener("ros_discovery_info", false, true));
      Sub->create_datareader(TopicOf("ros_discovery_info", Participants), ReaderQos, ReaderListeners.back().get());
    } else if (Verb == "sub-string" || Verb == "sub-fix") {
      // With no third word Option stays empty, and the reader is reliable; only the exact word
      // best_effort changes that.
      Words >> Option;
      const bool Fix = Verb == "sub-fix";
      DataReaderQos ReaderQos = DATAREADER_QOS_DEFAULT;  // ROS 2's: reliable, volatile, keep last 10
      ReaderQos.reliability().kind = Option == "best_effort" ? BEST_EFFORT_RELIABILITY_QOS : RELIABLE_RELIABILITY_QOS;
      ReaderQos.durability().kind = VOLATILE_DURABILITY_QOS;
      ReaderQos.history().kind = KEEP_LAST_HISTORY_QOS;
      ReaderQos.history().depth = 10;
      ReaderListeners.emplace_back(new cReaderListener(Name, Fix));
      Sub->create_datareader(TopicOf(Name, Fix ? Fixes : Strings), ReaderQos, ReaderListeners.back().get());
    } else if (Verb == "pub-string") {
      std::string Text;
      std::getline(Words, Text);
      // Extracting Name leaves the separating space in the stream. Only that one is dropped;
      // further leading spaces belong to the text.
      if (!Text.empty() && Text[0] == ' ') Text.erase(0, 1);
      // Two characters become one, and the search resumes right after it, so adjacent escapes are
      // both found: in a\n\nb the first is replaced at 1 and the second at 2.
      for (size_t At = Text.find("\\n"); At != std::string::npos; At = Text.find("\\n", At + 1)) Text.replace(At, 2, "\n");
      // A reference into the map, so the writer made below is stored for the next command on this
      // topic.
      DataWriter*& Writer = Writers[Name];
      if (Writer == nullptr) {
        DataWriterQos WriterQos = DATAWRITER_QOS_DEFAULT;
        WriterQos.reliability().kind = RELIABLE_RELIABILITY_QOS;
        WriterQos.durability().kind = VOLATILE_DURABILITY_QOS;
        WriterQos.history().kind = KEEP_LAST_HISTORY_QOS;
        WriterQos.history().depth = 10;
        WriterListeners.emplace_back(new cWriterListener(Name));
        Writer = Pub->create_datawriter(TopicOf(Name, Strings), WriterQos, WriterListeners.back().get());
      }
      // Without text the command only makes the writer. A test can then wait for "matched" before
      // it sends, which matters because a volatile writer does not resend old samples to a reader
      // that matches later.
      if (!Text.empty()) {
        tString Sample{Text};
        Writer->write(&Sample);
      }
    }
  }
  // The participant can be deleted only once it contains nothing, so its readers, writers and
  // topics go first.
  Participant->delete_contained_entities();
  DomainParticipantFactory::get_instance()->delete_participant(Participant);
  return 0;
}
