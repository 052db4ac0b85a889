#include "server/observe/message-json.h"

#include <array>
#include <cstdint>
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

// The room that PutString needs at most for Size bytes.
constexpr size_t StringRoom(size_t Size) { return 2 + 6 * Size; }

// Text (UTF-8) as a JSON string, quotes included, written at At (which has
// StringRoom(Text.size()) bytes); where it ends. Runs of bytes that need no
// escape are copied whole.
char* PutString(char* At, std::string_view Text) {
  static const char Hex[] = "0123456789abcdef";
  *At++ = '"';
  const char* Run = Text.data();
  const char* const End = Run + Text.size();
  for (const char* Next = Run; Next != End;) {
    if (End - Next >= 8 && AllPlain(Word8(Next))) {
      Next += 8;
      continue;
    }
    const unsigned char Byte = static_cast<unsigned char>(*Next++);
    if (PlainBytes[Byte]) continue;
    const size_t Plain = static_cast<size_t>(Next - 1 - Run);
    std::memcpy(At, Run, Plain);
    At += Plain;
    Run = Next;
    *At++ = '\\';
    if (Byte == '"' || Byte == '\\') {
      *At++ = static_cast<char>(Byte);
    } else if (Byte == '\n') {
      *At++ = 'n';
    } else if (Byte == '\r') {
      *At++ = 'r';
    } else if (Byte == '\t') {
      *At++ = 't';
    } else {
      std::memcpy(At, "u00", 3);
      At[3] = Hex[Byte >> 4];
      At[4] = Hex[Byte & 0xf];
      At += 5;
    }
  }
  std::memcpy(At, Run, static_cast<size_t>(End - Run));
  At += End - Run;
  *At++ = '"';
  return At;
}

char* Put(char* At, std::string_view Bytes) {
  std::memcpy(At, Bytes.data(), Bytes.size());
  return At + Bytes.size();
}

// The same appended to *Out.
void AppendString(std::string* Out, std::string_view Text) {
  const size_t Old = Out->size();
  Out->resize(Old + StringRoom(Text.size()));
  Out->resize(static_cast<size_t>(PutString(&(*Out)[Old], Text) - Out->data()));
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
  const std::string_view Key = PartyKey != nullptr ? std::string_view(PartyKey) : std::string_view();
  const std::string_view Who = PartyKey != nullptr ? LineProtocol::AsValidUtf8(Party, &FixedParty) : std::string_view();
  // The most it can take: the text as a string; the party's member; and a
  // member for each of at most Text.size() + 1 words, whose keys and values
  // are pieces of the text (6 bytes each of a comma, a colon and two
  // strings' quotes, and 6 for each of the pieces' bytes escaped).
  const size_t Most = 8 + StringRoom(Text.size()) + 2 + StringRoom(Key.size()) + StringRoom(Who.size()) +
                      6 * (Text.size() + 1) + 6 * Text.size() + 1;
  // Written in place: on the stack for a short text (then appended whole),
  // else in *Out's own room.
  char Stack[4096];
  const size_t Old = Out->size();
  const bool InPlace = Most > sizeof Stack;
  if (InPlace) Out->resize(Old + Most);
  char* const Start = InPlace ? &(*Out)[Old] : Stack;
  char* At = Put(Start, "{\"text\":");
  At = PutString(At, Text);
  cKeys Keys;
  Keys.Insert("text");
  if (PartyKey != nullptr) {
    *At++ = ',';
    At = PutString(At, Key);
    *At++ = ':';
    At = PutString(At, Who);
    Keys.Insert(Key);
  }
  // One pass: a word ends at a space (or the end); its key at its first "=".
  size_t Begin = 0, Equals = std::string_view::npos;
  for (size_t Index = 0; Index <= Text.size(); ++Index) {
    const char Byte = Index < Text.size() ? Text[Index] : ' ';
    if (Byte == '=' && Equals == std::string_view::npos) Equals = Index;
    if (Byte != ' ') continue;
    if (Equals != std::string_view::npos && Equals > Begin) {
      const std::string_view Name = Text.substr(Begin, Equals - Begin);
      const std::string_view Value = Text.substr(Equals + 1, Index - Equals - 1);
      if (Keys.Insert(Name)) {
        *At++ = ',';
        At = PutString(At, Name);
        *At++ = ':';
        if (Value == "true" || Value == "false" || IsJsonNumber(Value))
          At = Put(At, Value);
        else
          At = PutString(At, Value);
      }
    }
    Begin = Index + 1;
    Equals = std::string_view::npos;
  }
  *At++ = '}';
  if (InPlace)
    Out->resize(static_cast<size_t>(At - Out->data()));
  else
    Out->append(Stack, static_cast<size_t>(At - Stack));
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
