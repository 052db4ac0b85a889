// What the MQTT bridge (plugins/mqtt) and the ground station's tool
// (tools/dravon-fleet) share, in a folder of its own so that neither
// reaches into the other's:
// the fleet's topic levels (a sender's or plugin's identifier escaped into
// one level, the test of a name that may be one) and the set-up of a
// libmosquitto client's connection (log-in, TLS, no Nagle wait). Pure
// functions but ConfigureClient, which changes the client it is given (the
// caller's thread must be the only one using it).
#ifndef DRAVON_FLEET_MQTT_COMMON_H
#define DRAVON_FLEET_MQTT_COMMON_H

#include <mosquitto.h>

#include <cerrno>
#include <cstring>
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

// How a client logs in: a user name (none when empty) with a password
// (HasPassword: read from a file; else none is sent), and TLS with the
// certificate authority CaFile (none when empty), with a client certificate
// when CertFile and KeyFile are given.
struct tLogin {
  std::string Username, Password, CaFile, CertFile, KeyFile;
  bool HasPassword = false;
};

// The library's text for Result (the system's for MOSQ_ERR_ERRNO).
inline std::string Reason(int Result) {
  return Result == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(Result);
}

// Sets up Client before it connects: small messages go out at once (not
// after the acknowledgement of the one before, Nagle's wait of some 40 ms),
// and the log-in. False, with *Error naming the step and the library's
// reason, when the library refuses one (a TLS file it cannot read).
inline bool ConfigureClient(mosquitto* Client, const tLogin& Login, std::string* Error) {
  auto Check = [&](int Result, const char* What) {
    if (Result == MOSQ_ERR_SUCCESS) return true;
    *Error = std::string(What) + ": " + Reason(Result);
    return false;
  };
  if (!Check(mosquitto_int_option(Client, MOSQ_OPT_TCP_NODELAY, 1), "TCP_NODELAY")) return false;
  if (!Login.Username.empty() &&
      !Check(mosquitto_username_pw_set(Client, Login.Username.c_str(), Login.HasPassword ? Login.Password.c_str() : nullptr),
             "user name"))
    return false;
  return Login.CaFile.empty() ||
         Check(mosquitto_tls_set(Client, Login.CaFile.c_str(), nullptr,
                                 Login.CertFile.empty() ? nullptr : Login.CertFile.c_str(),
                                 Login.KeyFile.empty() ? nullptr : Login.KeyFile.c_str(), nullptr),
               "TLS files");
}

}  // namespace Mqtt
}  // namespace Dravon

#endif
