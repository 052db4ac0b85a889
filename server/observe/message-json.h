// A message text as the JSON object that recordings and the live view carry
// for it, so that plots and tables in the field's viewers see its fields:
//
//   "move speed=1.5 count=3 on=true mode=auto"
//   {"text":"move speed=1.5 count=3 on=true mode=auto","speed":1.5,"count":3,"on":true,"mode":"auto"}
//
// Each word of the form key=value (split at spaces; the key before the first
// "=" and not empty) becomes a field: a JSON number where the value is one
// as JSON writes numbers, true or false as booleans, else a string. The first
// word of a key wins, and "text" is always the whole text. Text that is not
// UTF-8 gets U+FFFD in its place; control characters are escaped. Pure; any
// thread.
#ifndef DRAVON_SERVER_OBSERVE_MESSAGE_JSON_H
#define DRAVON_SERVER_OBSERVE_MESSAGE_JSON_H

#include <cstdint>
#include <string>

namespace Dravon {
namespace Server {

std::string MessageJson(const std::string& Text, const char* PartyKey = nullptr, const std::string& Party = "");
// (With PartyKey, the second field is PartyKey with Party, before any of
// the words: a client's message says who sent it, "from", and a plugin's
// answer to a client whom, "to".)
// The same, appended to *Out (whose room a caller may keep for the next).
void AppendMessageJson(std::string* Out, const std::string& Text, const char* PartyKey = nullptr,
                       const std::string& Party = "");

// A log line as foxglove.Log (level 1 debug to 4 error, Name the plugin's
// identifier or "server", Ns its time), in the key order of the schema.
std::string LogJson(int Level, const std::string& Name, const std::string& Message, uint64_t Ns);
extern const char* const LogJsonSchemaName;
extern const char* const LogJsonSchema;

// The reverse, for a recorded message: the "text" of a JSON object that
// has a string "text" (the parse ends there, so what follows it is not
// checked). False (Text unchanged) for anything else.
bool MessageJsonText(const std::string& Json, std::string* Text);

// The JSON Schema (draft 2020-12) of what MessageJson makes, named
// MessageJsonSchemaName.
extern const char* const MessageJsonSchemaName;
extern const char* const MessageJsonSchema;

}  // namespace Server
}  // namespace Dravon

#endif
