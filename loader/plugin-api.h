// The plugin interface: what a plugin shared object implements and what the
// server calls. Plugins compile against this header alone (with the message
// record it includes); they are built apart from the server, with the same
// toolchain and standard library, since strings and PluginAPI objects cross
// the boundary.
//
// A plugin:
//   1. derives a final class from PluginAPI and overrides the six operations (the
//      four information operations must work without host functions and
//      without arguments: the server reads them from a short-lived probe
//      instance named "Temporary");
//   2. exports the two entry points "CreatePlugin" and "DestroyPlugin",
//      most simply with DRAVON_PLUGIN(ClassName) in one source file.
//
// The server creates an instance under the plugin identifier of the command
// line (which is also its subscriber name in the router), installs the three
// host functions, calls ProcessArguments with the argument string and runs
// Main on a thread of its own. To stop the plugin it cancels that thread: a
// Main that waits in WaitForMessage (or another cancellation point) ends
// there. Main holds locks only through scope guards and never swallows the
// cancellation (no catch (...) without rethrow). The instance is destroyed
// through DestroyPlugin of the same shared object while the file is open.
#ifndef DRAVON_LOADER_PLUGIN_API_H
#define DRAVON_LOADER_PLUGIN_API_H

#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

#include "loader/plugin-api-version.h"
#include "routing/message-data.h"

namespace Dravon {
namespace Plugins {

// PluginAPIVersion: loader/plugin-api-version.h.

// The server loads plugins of interface versions OldestPluginAPIVersion to
// PluginAPIVersion and refuses others:
//   1  the three host functions: WaitForMessage(), GetMessage, SendMessage;
//   2  adds WaitForMessage(TimeoutMs), served by a fourth host function whose
//      pointer is a field appended to PluginAPI;
//   3  adds SendMessageTo(To, Message), a fifth host function, appended the
//      same way;
//   4  adds Log(Level, Text), a sixth: the plugin's lines go into the
//      server's log with its identifier, a level and a time (or the
//      journal's priority), instead of onto the error stream bare;
//   5  adds typed channels, four more: AdvertiseChannel and Publish (data
//      whose schema the plugin states, which the live view, the recorder
//      and replays carry as it is), SubscribeChannel and GetChannelMessage
//      (a bridge that hears other plugins' typed channels).
// A plugin of an older version was built with a PluginAPI without the later
// fields, so its objects have no room for them: the server installs only the
// functions of the version a plugin reports. The virtual operations and the
// earlier fields are the same in every version, which is why older plugins
// still load.
const unsigned int OldestPluginAPIVersion = 1;

typedef std::string tPluginID;

using Dravon::Messages::tMessageData;

// Host functions: block until a message waits for the plugin; fetch one (true
// when one was fetched, without waiting); hand a message to the router (true
// when at least one subscriber received it).
typedef void (*tWaitForMessageFcn)(tPluginID);
typedef bool (*tGetMessageFcn)(tPluginID, tMessageData*);
typedef bool (*tSendMessageFcn)(tMessageData);
// Interface 2: wait at most TimeoutMs; true when a message waits.
typedef bool (*tWaitForMessageTimedFcn)(tPluginID, unsigned int);
// Interface 3: put a message (whose From is the sender) into the box of
// plugin To alone, whatever the routes, or of client To (a plugin answers
// whoever asked); true when To runs (or will run again), or is a client.
typedef bool (*tSendMessageToFcn)(tPluginID To, tMessageData);
// Interface 4: the levels of a plugin's log lines, and the host function
// that writes one (the level as an int, so that a later level cannot change
// the function's type).
enum tLogLevel { LogLevel_Error = 0, LogLevel_Warning = 1, LogLevel_Info = 2, LogLevel_Debug = 3 };
typedef void (*tLogFcn)(tPluginID, int Level, std::string Text);

// Interface 5: a typed channel, as its plugin advertises it. The server
// passes the messages' bytes through untouched, whatever the encodings;
// the viewers decode them by the schema.
struct tChannelAdvert {
  // Under the plugin's own topic: "fix" is "/<id>/fix". Letters, digits,
  // '_', '-' and '/' (not first, not last, not two in a row), at most 200
  // bytes: what the viewers' message paths take unquoted.
  std::string Topic;
  std::string SchemaName;      // "foxglove.LocationFix"; not empty
  std::string SchemaEncoding;  // "jsonschema", "protobuf", "ros2msg", ...; "" when there is no schema
  std::string Schema;          // the schema's bytes (for protobuf a FileDescriptorSet), at most 1 MiB
  std::string MessageEncoding; // "json", "protobuf", "cdr", ...; not empty
};
// A message of a typed channel, as a subscriber gets it.
struct tChannelMessage {
  std::string From;             // the publisher's identifier
  std::string Topic;            // the channel's whole topic: "/gps/fix"
  std::string SchemaName;       // as advertised
  std::string MessageEncoding;  // as advertised
  uint64_t TimeNs = 0;          // the data's own time (ns since 1970) when its publisher gave one, else when the server took it
  std::string Data;             // the bytes as published
};
// Advertises a channel: its identifier (not 0), or 0 with *Error saying why.
typedef uint32_t (*tAdvertiseChannelFcn)(tPluginID, tChannelAdvert, std::string* Error);
// Publishes Data on a channel of the plugin's; TimeNs 0: the data has no time of its own.
typedef bool (*tPublishFcn)(tPluginID, uint32_t Channel, std::string Data, uint64_t TimeNs);
// Subscribes a topic ("/gps/fix") or "*" (every typed channel, now and later).
typedef bool (*tSubscribeChannelFcn)(tPluginID, std::string Topic, std::string* Error);
// Takes the oldest typed message waiting (true), without waiting.
typedef bool (*tGetChannelMessageFcn)(tPluginID, tChannelMessage*);

// Base of every plugin class. The virtual operations are declared in this
// order, which is part of the contract. There is no virtual destructor: an
// instance is destroyed only by the DestroyPlugin of the shared object that
// created it, which knows the concrete class.
class PluginAPI {
 public:
  explicit PluginAPI(tPluginID ID)
      : PluginID(std::move(ID)),
        WaitForMessagePtr(nullptr),
        GetMessagePtr(nullptr),
        SendMessagePtr(nullptr),
        WaitForMessageTimedPtr(nullptr),
        SendMessageToPtr(nullptr),
        LogPtr(nullptr),
        AdvertiseChannelPtr(nullptr),
        PublishPtr(nullptr),
        SubscribeChannelPtr(nullptr),
        GetChannelMessagePtr(nullptr) {}

  tPluginID GetPluginID() const { return PluginID; }
  void SetWaitForMessage(tWaitForMessageFcn Function) { WaitForMessagePtr = Function; }
  void SetGetMessage(tGetMessageFcn Function) { GetMessagePtr = Function; }
  void SetSendMessage(tSendMessageFcn Function) { SendMessagePtr = Function; }
  // Interface 2 only: the host calls it on plugins that report version 2.
  void SetWaitForMessageTimed(tWaitForMessageTimedFcn Function) { WaitForMessageTimedPtr = Function; }
  // Interface 3 only.
  void SetSendMessageTo(tSendMessageToFcn Function) { SendMessageToPtr = Function; }
  // Interface 4 only.
  void SetLog(tLogFcn Function) { LogPtr = Function; }
  // Interface 5 only.
  void SetAdvertiseChannel(tAdvertiseChannelFcn Function) { AdvertiseChannelPtr = Function; }
  void SetPublish(tPublishFcn Function) { PublishPtr = Function; }
  void SetSubscribeChannel(tSubscribeChannelFcn Function) { SubscribeChannelPtr = Function; }
  void SetGetChannelMessage(tGetChannelMessageFcn Function) { GetChannelMessagePtr = Function; }

  virtual const std::string GetPluginName() = 0;
  virtual const std::string GetPluginAuthor() = 0;
  // (A const on a scalar result is no part of the function's type, and
  // -Wignored-qualifiers rejects it, so these two return plain unsigned int.)
  virtual unsigned int GetPluginVersion() = 0;
  virtual unsigned int GetPluginAPIVersion() = 0;
  // Receives the argument string of the command line (possibly empty). 0 for
  // success; any other value, or an exception, makes the server refuse the
  // plugin and stop (at start-up; at a restart the plugin counts as failed).
  virtual int ProcessArguments(std::string Arguments) = 0;
  // The plugin's work, on a thread of its own; may run until cancelled.
  // Returning ends the plugin (logged with the result, state "ended"); an
  // exception fails it (logged with what(), state "failed"). Neither stops
  // the server; a restart policy in the configuration file may start the
  // plugin again.
  virtual int Main() = 0;

 protected:
  // Blocks until a message waits for this plugin (a cancellation point).
  // Without a host function it returns at once.
  void WaitForMessage() {
    if (WaitForMessagePtr != nullptr) WaitForMessagePtr(PluginID);
  }
  // Blocks until a message waits or TimeoutMs milliseconds have passed on the
  // monotonic clock: true when a message waits, false when the time ran out
  // (0 looks without waiting). A cancellation point. Without the host
  // function (a plugin that reports interface version 1): false at once.
  bool WaitForMessage(unsigned int TimeoutMs) {
    if (WaitForMessageTimedPtr == nullptr) return false;
    return WaitForMessageTimedPtr(PluginID, TimeoutMs);
  }
  // Takes the oldest waiting message and passes back its text; false, and
  // *Message unchanged, when none waits (it does not block). Without a host
  // function: false.
  bool GetMessage(std::string* Message) {
    tMessageData Data;
    if (!GetMessage(&Data)) return false;
    *Message = std::move(Data.Message);
    return true;
  }
  // The same, passing back the whole record: the sender's identifier in From
  // and the text in Message.
  bool GetMessage(tMessageData* Message) {
    if (GetMessagePtr == nullptr) return false;
    return GetMessagePtr(PluginID, Message);
  }
  // Sends Message through the router with this plugin's identifier as the
  // sender; true when at least one subscriber received it. Without a host
  // function: false.
  bool SendMessage(std::string Message) {
    if (SendMessagePtr == nullptr) return false;
    return SendMessagePtr(tMessageData{PluginID, std::move(Message)});
  }
  // Sends Message to plugin To alone, as a client's TO does, whatever the
  // routes; true when To runs (or will run again). To may also be a client's
  // identifier (the From of a message it sent), to answer it alone. False
  // when there is no such plugin or client, or without the host function (a
  // plugin of an older version).
  bool SendMessageTo(const tPluginID& To, std::string Message) {
    if (SendMessageToPtr == nullptr) return false;
    return SendMessageToPtr(To, tMessageData{PluginID, std::move(Message)});
  }
  // Writes Text as one line of this plugin's into the server's log
  // ("Plugin <id>: <text>", control characters escaped) at Level: errors and
  // warnings always, info lines with -v, debug lines with -vv. Any of the
  // plugin's threads may call it. Without the host function (run by an
  // older server): "<id>: <text>" on the error stream, in one write.
  void Log(tLogLevel Level, const std::string& Text) {
    if (LogPtr != nullptr) return LogPtr(PluginID, Level, Text);
    if (Level == LogLevel_Debug) return;
    const std::string Line = PluginID + ": " + Text + "\n";
    std::fwrite(Line.data(), 1, Line.size(), stderr);
  }

  // Advertises a typed channel (tChannelAdvert says what each field takes):
  // the live view shows it at once, recordings hold it with its schema, a
  // replay plays it back. Its identifier, for Publish; the same one again
  // when this plugin (or this plugin restarted) advertises the same topic
  // with the same schema. 0, with *Error (when given) saying why, for a
  // topic or schema the server refuses, a topic advertised already with
  // another schema, a plugin past 256 channels, or without the host
  // function (an older server). Any of the plugin's threads.
  uint32_t AdvertiseChannel(const std::string& Topic, const std::string& SchemaName,
                            const std::string& SchemaEncoding, const std::string& Schema,
                            const std::string& MessageEncoding, std::string* Error = nullptr) {
    std::string Ignored;
    std::string* Why = Error != nullptr ? Error : &Ignored;
    if (AdvertiseChannelPtr == nullptr) {
      *Why = "this server carries no typed channels (it runs interface 4 or older)";
      return 0;
    }
    return AdvertiseChannelPtr(PluginID, tChannelAdvert{Topic, SchemaName, SchemaEncoding, Schema, MessageEncoding},
                               Why);
  }
  // Publishes Data (at most 16 MiB) on Channel, one of this plugin's, with
  // the data's own time when it has one (TimeNs, ns since 1970; 0: the
  // server's time of taking it). It goes to the observers (the live view,
  // the recorder) and to every plugin that subscribed its topic, never
  // through routes. False for a channel that is not this plugin's, data
  // too long, or without the host function.
  bool Publish(uint32_t Channel, std::string Data, uint64_t TimeNs = 0) {
    if (PublishPtr == nullptr) return false;
    return PublishPtr(PluginID, Channel, std::move(Data), TimeNs);
  }
  // From now on the messages of Topic (a whole topic, "/gps/fix", which
  // need not be advertised yet) or of every typed channel ("*") wait in
  // this plugin's box beside its text messages, to be taken with
  // GetChannelMessage; WaitForMessage wakes for either. A plugin that
  // subscribes takes both kinds. False, with *Error, for a topic that is
  // neither, or without the host function.
  bool SubscribeChannel(const std::string& Topic, std::string* Error = nullptr) {
    std::string Ignored;
    std::string* Why = Error != nullptr ? Error : &Ignored;
    if (SubscribeChannelPtr == nullptr) {
      *Why = "this server carries no typed channels (it runs interface 4 or older)";
      return false;
    }
    return SubscribeChannelPtr(PluginID, Topic, Why);
  }
  // Takes the oldest typed message waiting for this plugin; false, and
  // *Message unchanged, when none waits (it does not block).
  bool GetChannelMessage(tChannelMessage* Message) {
    if (GetChannelMessagePtr == nullptr) return false;
    return GetChannelMessagePtr(PluginID, Message);
  }

  tPluginID PluginID;
  tWaitForMessageFcn WaitForMessagePtr;
  tGetMessageFcn GetMessagePtr;
  tSendMessageFcn SendMessagePtr;
  tWaitForMessageTimedFcn WaitForMessageTimedPtr;  // interface 2
  tSendMessageToFcn SendMessageToPtr;              // interface 3
  tLogFcn LogPtr;                                  // interface 4
  tAdvertiseChannelFcn AdvertiseChannelPtr;        // interface 5
  tPublishFcn PublishPtr;                          // interface 5
  tSubscribeChannelFcn SubscribeChannelPtr;        // interface 5
  tGetChannelMessageFcn GetChannelMessagePtr;      // interface 5
};

// Entry point types: "CreatePlugin" returns a new instance under ID (null
// when it cannot); "DestroyPlugin" destroys one it returned.
typedef PluginAPI* (*tCreatePluginFcn)(tPluginID ID);
typedef void (*tDestroyPluginFcn)(PluginAPI* Plugin);

// What a plugin was built against, exported by DRAVON_PLUGIN as the C symbol
// "DravonPluginBuildStamp". Strings and PluginAPI objects cross the plugin
// boundary, so a plugin built with another standard library, string ABI,
// pointer size or interface would crash the server in ways nobody could
// diagnose; the loader compares the stamp with its own before it creates any
// instance and refuses a mismatch. Only fixed-width fields, so the layout is
// the same in every build; Size guards against a layout of another version.
struct tPluginBuildStamp {
  uint32_t Size;                  // sizeof(tPluginBuildStamp)
  uint32_t InterfaceVersion;      // PluginAPIVersion
  uint32_t PointerSize;           // bytes
  uint32_t StandardLibrary;       // StandardLibrary_... below
  uint32_t StandardLibraryMajor;  // major version of the standard library
  uint32_t Cxx11StringAbi;        // libstdc++'s _GLIBCXX_USE_CXX11_ABI (0 elsewhere)
};

enum tStandardLibrary : uint32_t { StandardLibrary_Other = 0, StandardLibrary_Libstdcxx = 1, StandardLibrary_Libcxx = 2 };

// The stamp of the code that includes this header.
inline constexpr tPluginBuildStamp CurrentBuildStamp() {
  return tPluginBuildStamp{static_cast<uint32_t>(sizeof(tPluginBuildStamp)), PluginAPIVersion,
                           static_cast<uint32_t>(sizeof(void*)),
#if defined(_GLIBCXX_RELEASE)
                           StandardLibrary_Libstdcxx, _GLIBCXX_RELEASE, _GLIBCXX_USE_CXX11_ABI
#elif defined(_LIBCPP_VERSION)
                           StandardLibrary_Libcxx, _LIBCPP_VERSION / 1000, 0
#else
                           StandardLibrary_Other, 0, 0
#endif
  };
}

}  // namespace Plugins
}  // namespace Dravon

namespace Dravon {
namespace Plugins {

// What a plugin says of itself beyond its information calls, exported as
// the C symbol "DravonPluginTraits" by DRAVON_PLUGIN_TRAITS (optional: a
// plugin without it has no trait). A record of fixed-width fields, so that
// plugins of every interface version may carry it.
struct tPluginTraits {
  uint32_t Size;   // sizeof(tPluginTraits)
  uint32_t Flags;  // PluginTrait_... below, or-ed
};

enum tPluginTrait : uint32_t {
  // It never sends on what it hears (a bridge that hands messages to a
  // broker, a logger), so routes may lead both ways through it: a cycle of
  // routes through it passes no message round. A configuration's
  // "relays = true" overrides it.
  PluginTrait_DoesNotRelay = 1u << 0,
};

}  // namespace Plugins
}  // namespace Dravon

#define DRAVON_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

// Exports the plugin's traits, as in
//   DRAVON_PLUGIN_TRAITS(Dravon::Plugins::PluginTrait_DoesNotRelay)
#define DRAVON_PLUGIN_TRAITS(Flags)                                                   \
  DRAVON_PLUGIN_EXPORT const Dravon::Plugins::tPluginTraits DravonPluginTraits = { \
      static_cast<uint32_t>(sizeof(Dravon::Plugins::tPluginTraits)), static_cast<uint32_t>(Flags)};

// Defines both entry points for a plugin class whose constructor takes the
// plugin identifier, and exports the build stamp. Declare the class final: it
// is deleted through its own type, and PluginAPI has no virtual destructor.
#define DRAVON_PLUGIN(ClassName)      \
  DRAVON_PLUGIN_ENTRY_POINTS(ClassName) \
  DRAVON_PLUGIN_BUILD_STAMP(Dravon::Plugins::CurrentBuildStamp())

// The two entry points alone.
#define DRAVON_PLUGIN_ENTRY_POINTS(ClassName)                                                    \
  DRAVON_PLUGIN_EXPORT Dravon::Plugins::PluginAPI* CreatePlugin(Dravon::Plugins::tPluginID ID) { \
    return new (std::nothrow) ClassName(std::move(ID));                                          \
  }                                                                                              \
  DRAVON_PLUGIN_EXPORT void DestroyPlugin(Dravon::Plugins::PluginAPI* Plugin) {                  \
    delete static_cast<ClassName*>(Plugin);                                                      \
  }

// Exports Stamp as "DravonPluginBuildStamp". DRAVON_PLUGIN does it; a plugin
// with entry points of its own should do it too (without a stamp the server
// loads it with a warning).
#define DRAVON_PLUGIN_BUILD_STAMP(Stamp) \
  DRAVON_PLUGIN_EXPORT const Dravon::Plugins::tPluginBuildStamp DravonPluginBuildStamp = Stamp;

#endif
