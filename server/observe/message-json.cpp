#include "server/observe/message-json.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lineprotocol/lineprotocol.h"

namespace Dravon {
namespace Server {

const char* const MessageJsonSchemaName = "dravon.Text";
const char* const MessageJsonSchema =
    "{\"$schema\":\"https://json-schema.org/draft/2020-12/schema\",\"title\":\"dravon.Text\","
    "\"description\":\"A message text, and its key=value words as fields\",\"type\":\"object\","
    "\"properties\":{\"text\":{\"type\":\"string\"}},\"required\":[\"text\"],"
    "\"additionalProperties\":{\"type\":[\"number\",\"string\",\"boolean\"]}}";

namespace {

// Whether a byte goes into a JSON string as it is.
constexpr std::array<bool, 256> PlainBytes = [] {
  std::array<bool, 256> Plain{};
  for (int Byte = 0; Byte < 256; ++Byte) Plain[Byte] = Byte >= 0x20 && Byte != '"' && Byte != '\\' && Byte != 0x7f;
  return Plain;
}();

// Eight bytes at a time: whether any byte of Word is Byte, or is below
// Limit (at most 0x80); exact for "any", whatever the other bytes are.
constexpr uint64_t EveryByte = 0x0101010101010101ull, TopBits = 0x8080808080808080ull;
uint64_t Word8(const char* At) {
  uint64_t Word;
  std::memcpy(&Word, At, 8);
  return Word;
}
bool HasByte(uint64_t Word, unsigned char Byte) {
  const uint64_t Equal = Word ^ (EveryByte * Byte);
  return ((Equal - EveryByte) & ~Equal & TopBits) != 0;
}
bool HasBelow(uint64_t Word, unsigned char Limit) { return ((Word - EveryByte * Limit) & ~Word & TopBits) != 0; }
bool AllPlain(uint64_t Word) {
  return !HasBelow(Word, 0x20) && !HasByte(Word, '"') && !HasByte(Word, '\\') && !HasByte(Word, 0x7f);
}

// Text (UTF-8) as a JSON string, quotes included: runs of bytes that need
// no escape are appended whole.
void AppendString(std::string* Out, std::string_view Text) {
  Out->push_back('"');
  const char* Run = Text.data();
  const char* const End = Run + Text.size();
  for (const char* At = Run; At != End;) {
    if (End - At >= 8 && AllPlain(Word8(At))) {
      At += 8;
      continue;
    }
    const unsigned char Byte = static_cast<unsigned char>(*At++);
    if (PlainBytes[Byte]) continue;
    Out->append(Run, static_cast<size_t>(At - 1 - Run));
    Run = At;
    if (Byte == '"' || Byte == '\\') {
      Out->push_back('\\');
      Out->push_back(static_cast<char>(Byte));
    } else if (Byte == '\n') {
      Out->append("\\n");
    } else if (Byte == '\r') {
      Out->append("\\r");
    } else if (Byte == '\t') {
      Out->append("\\t");
    } else {
      char Code[8];
      std::snprintf(Code, sizeof(Code), "\\u%04x", Byte);
      Out->append(Code);
    }
  }
  Out->append(Run, static_cast<size_t>(End - Run));
  Out->push_back('"');
}

// Whether Text is a number as JSON writes one: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view Text) {
  size_t At = 0;
  auto Digits = [&] {
    const size_t Start = At;
    while (At < Text.size() && Text[At] >= '0' && Text[At] <= '9') ++At;
    return At > Start;
  };
  if (At < Text.size() && Text[At] == '-') ++At;
  if (At < Text.size() && Text[At] == '0') {
    ++At;
  } else if (!Digits()) {
    return false;
  }
  if (At < Text.size() && Text[At] == '.') {
    ++At;
    if (!Digits()) return false;
  }
  if (At < Text.size() && (Text[At] == 'e' || Text[At] == 'E')) {
    ++At;
    if (At < Text.size() && (Text[At] == '+' || Text[At] == '-')) ++At;
    if (!Digits()) return false;
  }
  return At == Text.size() && At <= 64;  // a longer one is kept as a string
}

// The keys given so far: a short list looked through (left unset until
// used, and nothing allocated, for a message's few keys), a set once it is
// long.
class cKeys {
 public:
  // False when Key was given already.
  bool Insert(std::string_view Key) {
    if (Count < Most) {
      for (size_t Index = 0; Index < Count; ++Index)
        if (std::string_view(Few[Index].Data, Few[Index].Size) == Key) return false;
      Few[Count++] = {Key.data(), Key.size()};
      return true;
    }
    if (Many.empty())
      for (const tKey& Known : Few) Many.insert(std::string_view(Known.Data, Known.Size));
    return Many.insert(Key).second;
  }

 private:
  static constexpr size_t Most = 32;
  struct tKey {
    const char* Data;
    size_t Size;
  };
  tKey Few[Most];  // the first Count are set
  size_t Count = 0;
  std::set<std::string_view> Many;
};

}  // namespace

void AppendMessageJson(std::string* Out, const std::string& Raw, const char* PartyKey, const std::string& Party) {
  // Not copied when it is well-formed, as it nearly always is.
  std::string Fixed, FixedParty;
  const std::string_view Text = LineProtocol::AsValidUtf8(Raw, &Fixed);
  Out->reserve(Out->size() + Text.size() * 2 + 16 + Party.size());
  Out->append("{\"text\":");
  AppendString(Out, Text);
  cKeys Keys;
  Keys.Insert("text");
  if (PartyKey != nullptr) {
    Out->push_back(',');
    AppendString(Out, PartyKey);
    Out->push_back(':');
    AppendString(Out, LineProtocol::AsValidUtf8(Party, &FixedParty));
    Keys.Insert(PartyKey);
  }
  // One pass: a word ends at a space (or the end); its key at its first "=".
  size_t Start = 0, Equals = std::string_view::npos;
  for (size_t At = 0; At <= Text.size(); ++At) {
    const char Byte = At < Text.size() ? Text[At] : ' ';
    if (Byte == '=' && Equals == std::string_view::npos) Equals = At;
    if (Byte != ' ') continue;
    if (Equals != std::string_view::npos && Equals > Start) {
      const std::string_view Key = Text.substr(Start, Equals - Start);
      const std::string_view Value = Text.substr(Equals + 1, At - Equals - 1);
      if (Keys.Insert(Key)) {
        Out->push_back(',');
        AppendString(Out, Key);
        Out->push_back(':');
        if (Value == "true" || Value == "false" || IsJsonNumber(Value))
          Out->append(Value.data(), Value.size());
        else
          AppendString(Out, Value);
      }
    }
    Start = At + 1;
    Equals = std::string_view::npos;
  }
  Out->push_back('}');
}

std::string MessageJson(const std::string& Text, const char* PartyKey, const std::string& Party) {
  std::string Out;
  AppendMessageJson(&Out, Text, PartyKey, Party);
  return Out;
}

const char* const LogJsonSchemaName = "foxglove.Log";
const char* const LogJsonSchema =
    "{\"$schema\":\"https://json-schema.org/draft/2020-12/schema\",\"title\":\"foxglove.Log\","
    "\"description\":\"A log line of the server or of one of its plugins\",\"type\":\"object\","
    "\"properties\":{"
    "\"timestamp\":{\"type\":\"object\",\"properties\":{\"sec\":{\"type\":\"integer\",\"minimum\":0},"
    "\"nsec\":{\"type\":\"integer\",\"minimum\":0,\"maximum\":999999999}}},"
    "\"level\":{\"type\":\"integer\",\"description\":\"0 unknown, 1 debug, 2 info, 3 warning, 4 error, 5 fatal\"},"
    "\"message\":{\"type\":\"string\"},\"name\":{\"type\":\"string\"},"
    "\"file\":{\"type\":\"string\"},\"line\":{\"type\":\"integer\",\"minimum\":0}},"
    "\"required\":[\"timestamp\",\"level\",\"message\",\"name\",\"file\",\"line\"]}";

std::string LogJson(int Level, const std::string& Name, const std::string& Message, uint64_t Ns) {
  std::string Out = "{\"timestamp\":{\"sec\":" + std::to_string(Ns / 1000000000u) +
                    ",\"nsec\":" + std::to_string(Ns % 1000000000u) + "},\"level\":" + std::to_string(Level) +
                    ",\"message\":";
  std::string Fixed;
  AppendString(&Out, LineProtocol::AsValidUtf8(Message, &Fixed));
  Out += ",\"name\":";
  AppendString(&Out, LineProtocol::AsValidUtf8(Name, &Fixed));
  Out += ",\"file\":\"\",\"line\":0}";
  return Out;
}

namespace {

// Finds the "text" member of a top-level object and stops the parse there:
// a recorded payload has it first, so the rest is never parsed.
class cTextFinder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool Found = false;
  std::string Text;

  bool null() override { return Other(); }
  bool boolean(bool) override { return Other(); }
  bool number_integer(number_integer_t) override { return Other(); }
  bool number_unsigned(number_unsigned_t) override { return Other(); }
  bool number_float(number_float_t, const string_t&) override { return Other(); }
  bool string(string_t& Value) override {
    if (Depth == 0) return false;  // not an object
    if (Depth == 1 && Wanted) {
      Text = std::move(Value);
      Found = true;
      return false;  // what follows is not needed
    }
    return Other();
  }
  bool binary(binary_t&) override { return Other(); }
  bool start_object(std::size_t) override {
    Wanted = false;
    ++Depth;
    return true;
  }
  bool key(string_t& Key) override {
    Wanted = Depth == 1 && Key == "text";
    return true;
  }
  bool end_object() override {
    --Depth;
    return true;
  }
  bool start_array(std::size_t) override {
    if (Depth == 0) return false;
    Wanted = false;
    ++Depth;
    return true;
  }
  bool end_array() override {
    --Depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool Other() {
    Wanted = false;
    return Depth != 0;
  }
  int Depth = 0;
  bool Wanted = false;
};

}  // namespace

bool MessageJsonText(const std::string& Json, std::string* Text) {
  // The parser keeps its own stack (no recursion), so no nesting overflows it.
  cTextFinder Finder;
  nlohmann::json::sax_parse(Json, &Finder, nlohmann::json::input_format_t::json, false);
  if (!Finder.Found) return false;
  *Text = std::move(Finder.Text);
  return true;
}

}  // namespace Server
}  // namespace Dravon
