// The fleet's topic levels, as the MQTT bridge writes them and the ground
// station's tool reads and writes them: a sender's or plugin's identifier
// escaped into one level, and the test of a name that may be one. Pure
// functions; any thread. Needs libmosquitto's header (for its UTF-8 check).
#ifndef DRAVON_PLUGINS_MQTT_TOPICS_H
#define DRAVON_PLUGINS_MQTT_TOPICS_H

#include <mosquitto.h>

#include <string>

namespace Dravon {
namespace Mqtt {

// MQTT's topic separators and wildcards, NUL, control characters and the
// escape character itself become %XX.
inline std::string EscapeTopicLevel(const std::string& Text) {
  static const char Hex[] = "0123456789ABCDEF";
  std::string Escaped;
  for (unsigned char Byte : Text) {
    if (Byte == '%' || Byte == '+' || Byte == '#' || Byte == '/' || Byte < 0x20 || Byte == 0x7F) {
      Escaped += '%';
      Escaped += Hex[Byte >> 4];
      Escaped += Hex[Byte & 0xF];
    } else {
      Escaped += static_cast<char>(Byte);
    }
  }
  return Escaped;
}

// A name that may be a topic level of its own: not empty, valid UTF-8, no
// separator, wildcard or NUL.
inline bool IsTopicLevel(const std::string& Text) {
  return !Text.empty() && Text.find_first_of(std::string("/+#\0", 4)) == std::string::npos &&
         mosquitto_validate_utf8(Text.c_str(), static_cast<int>(Text.size())) == MOSQ_ERR_SUCCESS;
}

}  // namespace Mqtt
}  // namespace Dravon

#endif
