// ROS 2's QoS on Cyclone DDS, as its middlewares set it for a topic:
// reliable (or best effort), volatile, keep last Depth, in XCDR1 (what
// ROS 2's middlewares interoperate on). The caller deletes the QoS
// (dds_delete_qos). Shared by the ros2 plugin and its benchmark's bare
// pair, so that both speak with one QoS.
#ifndef DRAVON_PLUGINS_ROS2_ROS_QOS_H
#define DRAVON_PLUGINS_ROS2_ROS_QOS_H

#include <dds/dds.h>

namespace Dravon {
namespace Ros2 {

inline dds_qos_t* NewRosQos(bool Reliable, int Depth) {
  dds_qos_t* Qos = dds_create_qos();
  dds_qset_reliability(Qos, Reliable ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT, DDS_MSECS(100));
  dds_qset_durability(Qos, DDS_DURABILITY_VOLATILE);
  dds_qset_history(Qos, DDS_HISTORY_KEEP_LAST, Depth);
  const dds_data_representation_id_t Xcdr1 = DDS_DATA_REPRESENTATION_XCDR1;
  dds_qset_data_representation(Qos, 1, &Xcdr1);
  return Qos;
}

}  // namespace Ros2
}  // namespace Dravon

#endif
