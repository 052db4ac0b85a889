/*
 * Turns the command line into stored options and a table of plugin calls. The constructor sets the
 * defaults and runs Parse, which takes one option at a time from getopt_long and either stores its
 * value or adds to the plugin call being built. That call is a local of Parse; FinishPluginCall
 * puts it into the storage when the next identifier arrives or the line ends. The storage sorts by
 * identifier, so a separate list keeps the command-line order. Wrong values leave through
 * PrintError, which does not return.
 */
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "application/application.h"

namespace Dravon {

// ---- cPluginCall ----

cPluginCall::cPluginCall(std::string ID, std::string Path, std::string Arguments)
    : PluginID(std::move(ID)), PluginPath(std::move(Path)), PluginArguments(std::move(Arguments)) {}

void cPluginCall::SetPluginID(std::string ID) { PluginID = std::move(ID); }
void cPluginCall::SetPluginPath(std::string Path) { PluginPath = std::move(Path); }
void cPluginCall::SetPluginArguments(std::string Arguments) { PluginArguments = std::move(Arguments); }
std::string cPluginCall::GetPluginID() const { return PluginID; }
std::string cPluginCall::GetPluginPath() const { return PluginPath; }
std::string cPluginCall::GetPluginArguments() const { return PluginArguments; }

void cPluginCall::Clear() {
  PluginID.clear();
  PluginPath.clear();
  PluginArguments.clear();
}

bool cPluginCall::IsPluginIDEmpty() const { return PluginID.empty(); }
bool cPluginCall::IsPluginPathEmpty() const { return PluginPath.empty(); }
bool cPluginCall::IsPluginArgumentsEmpty() const { return PluginArguments.empty(); }
bool cPluginCall::IsEmpty() const { return IsPluginIDEmpty() && IsPluginPathEmpty() && IsPluginArgumentsEmpty(); }
bool cPluginCall::IsComplete() const { return !IsPluginIDEmpty() && !IsPluginPathEmpty(); }

// ---- cPluginsCallStorage ----

bool cPluginsCallStorage::Add(cPluginCall Call) {
  // The key is a copy of the identifier inside Call, so the key and the stored call carry the same
  // text.
  std::string ID = Call.GetPluginID();
  // The first call under an identifier stays; the false result is how FinishPluginCall learns that
  // a later one was dropped.
  if (CheckIfKeyExists(ID)) return false;
  PluginsCallTable.emplace(std::move(ID), std::move(Call));
  return true;
}

// A call inserted here for an unknown ID is wholly empty, its own PluginID included, and Size()
// grows by one. Ask CheckIfKeyExists first when a lookup must not change the table.
cPluginCall* cPluginsCallStorage::operator[](std::string ID) { return &PluginsCallTable[ID]; }

cPluginCall* cPluginsCallStorage::operator[](unsigned int Index) {
  // Map iterators move one entry at a time, so reaching Index takes that many steps.
  auto Iterator = PluginsCallTable.begin();
  std::advance(Iterator, Index);
  return &Iterator->second;
}

bool cPluginsCallStorage::CheckIfKeyExists(std::string ID) const { return PluginsCallTable.count(ID) != 0; }

unsigned int cPluginsCallStorage::Size() const { return static_cast<unsigned int>(PluginsCallTable.size()); }

// ---- scanning tables ----

const char* const ShortOptions = "t:u:w:vVhld:p:f:a:c:r:R:";

// With a null third field, getopt_long returns the letter in the fourth, so long and short forms
// meet in the same case of Parse. An option with required_argument here needs a colon after its
// letter in ShortOptions. The zero entry ends the table and counts in the 17, a size the header
// repeats.
const struct option LongOptions[17] = {
    {"tcp-port", required_argument, nullptr, 't'},
    {"udp-port", required_argument, nullptr, 'u'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},
    {"help", no_argument, nullptr, 'h'},
    {"list-plugins", no_argument, nullptr, 'l'},
    {"plugins-dir", required_argument, nullptr, 'd'},
    {"plugin-id", required_argument, nullptr, 'p'},
    {"file", required_argument, nullptr, 'f'},
    {"arguments", required_argument, nullptr, 'a'},
    // Options added later follow the first ten, so that their places stay.
    {"config", required_argument, nullptr, 'c'},
    {"web-port", required_argument, nullptr, 'w'},
    {"check", no_argument, nullptr, 'k'},  // no short form: 'k' only tells it apart
    {"record", required_argument, nullptr, 'r'},
    {"replay", required_argument, nullptr, 'R'},
    {"paused", no_argument, nullptr, 'P'},  // no short form: 'P' only tells it apart
    {nullptr, 0, nullptr, 0},
};

// ---- cProgramArguments ----

cProgramArguments::cProgramArguments(int argc, char** argv)
    : TcpPort(8684),
      UdpPort(8684),
      WebPort(8686),
      VerboseFlag(false),
      PrintVersionFlag(false),
      PrintHelpFlag(false),
      ListPluginsFlag(false),
      PluginsDir(GetProgramDirectoryPath() + "plugins/lib/"),
      ParseResult(false) {
  // Called from the body, not the initialiser list: ParseResult is declared before GivenOptions
  // and the identifier lists, which Parse fills and which must be constructed by then.
  ParseResult = Parse(argc, argv);
}

unsigned int cProgramArguments::GetTcpPort() const { return TcpPort; }
unsigned int cProgramArguments::GetUdpPort() const { return UdpPort; }
int cProgramArguments::GetWebPort() const { return WebPort; }
bool cProgramArguments::GetVerboseFlag() const { return VerboseFlag; }
bool cProgramArguments::GetPrintVersionFlag() const { return PrintVersionFlag; }
bool cProgramArguments::GetPrintHelpFlag() const { return PrintHelpFlag; }
bool cProgramArguments::GetListPluginsFlag() const { return ListPluginsFlag; }
bool cProgramArguments::GetCheckFlag() const { return CheckFlag; }
unsigned int cProgramArguments::GetVerboseCount() const { return VerboseCount; }
std::string cProgramArguments::GetPluginsDir() const { return PluginsDir; }
std::string cProgramArguments::GetConfigFile() const { return ConfigFile; }
std::string cProgramArguments::GetRecordDirectory() const { return RecordDirectory; }
std::string cProgramArguments::GetReplayFile() const { return ReplayFile; }
bool cProgramArguments::GetReplayPausedFlag() const { return ReplayPausedFlag; }
// Long forms count as well, under the letter from LongOptions: 'k' asks for --check and 'P' for
// --paused.
bool cProgramArguments::IsOptionGiven(char Option) const { return GivenOptions.find(Option) != std::string::npos; }
const std::vector<std::string>& cProgramArguments::GetDroppedPluginIDs() const { return DroppedPluginIDs; }
const std::vector<std::string>& cProgramArguments::GetGivenPluginIDs() const { return GivenPluginIDs; }
unsigned int cProgramArguments::GetPluginsCallSize() const { return PluginsCall.Size(); }
// Index follows the identifiers, not the command line: after "-p b -f x -p a -f y", index 0 is a,
// while GetGivenPluginIDs begins with b.
cPluginCall* cProgramArguments::operator[](unsigned int Index) { return PluginsCall[Index]; }
bool cProgramArguments::GetParseResult() const { return ParseResult; }

void cProgramArguments::SetTcpPort(unsigned int Port) { TcpPort = Port; }
void cProgramArguments::SetUdpPort(unsigned int Port) { UdpPort = Port; }
void cProgramArguments::SetVerboseFlag(bool Flag) { VerboseFlag = Flag; }
void cProgramArguments::SetPrintVersionFlag(bool Flag) { PrintVersionFlag = Flag; }
void cProgramArguments::SetPrintHelpFlag(bool Flag) { PrintHelpFlag = Flag; }
void cProgramArguments::SetPluginsDir(std::string Dir) { PluginsDir = std::move(Dir); }
void cProgramArguments::SetListPluginsFlag(bool Flag) { ListPluginsFlag = Flag; }
void cProgramArguments::SetConfigFile(std::string File) { ConfigFile = std::move(File); }

bool cProgramArguments::Parse(int argc, char** argv) {
  cPluginCall PC;
  for (;;) {
    int OptionIndex = 0;
    int Option = getopt_long(argc, argv, ShortOptions, LongOptions, &OptionIndex);
    unsigned int Number = 0;
    // Each letter is kept once, however often the option occurs. The end mark -1 and the scanner's
    // '?' are not options and stay out.
    if (Option > 0 && Option != '?' && GivenOptions.find(static_cast<char>(Option)) == std::string::npos)
      GivenOptions.push_back(static_cast<char>(Option));
    switch (Option) {
      // By the end of the scan getopt_long has normally moved the words that are no options to the
      // back, so they lie from optind up to argc.
      case -1:
        // A call left half-made at the end would otherwise vanish silently
        // and the server would start without it.
        FinishPluginCall(&PC);
        // Words that are no options stay ignored, but not unnoticed: a
        // mistyped option ("- p") would otherwise be lost without a word.
        for (int Index = optind; Index < argc; ++Index)
          PrintWarning(std::string("ignoring argument '") + argv[Index] + "'");
        return true;
      case 't':
        // An empty text converts to 0 with the whole text consumed; as a
        // port it is a mistake, not a request for any port.
        if (*optarg == '\0' || !StringToUnsignedInt(optarg, &Number)) PrintError("Wrong TCP port number option!");
        SetTcpPort(Number);
        break;
      case 'u':
        if (*optarg == '\0' || !StringToUnsignedInt(optarg, &Number)) PrintError("Wrong UDP port number option!");
        SetUdpPort(Number);
        break;
      case 'w':
        // Tested before the conversion, which would refuse the word. Since 0 already means a port
        // chosen by the system, "off" needs a value of its own.
        if (std::string(optarg) == "off") {
          WebPort = -1;
          break;
        }
        // The upper bound also refuses "-1", which converts to 4294967295, so the stored -1 can
        // come only from "off". It keeps the cast to int exact too.
        if (*optarg == '\0' || !StringToUnsignedInt(optarg, &Number) || Number > 65535)
          PrintError("Wrong web port number option!");
        WebPort = static_cast<int>(Number);
        break;
      case 'v':
        SetVerboseFlag(true);
        ++VerboseCount;
        break;
      case 'V':
        SetPrintVersionFlag(true);
        break;
      case 'h':
        SetPrintHelpFlag(true);
        break;
      case 'l':
        SetListPluginsFlag(true);
        break;
      case 'd':
        SetPluginsDir(optarg);
        break;
      case 'p':
        // The result can be ignored: the three Add functions fail only on a null pointer.
        AddPluginID(&PC, optarg);
        break;
      case 'f':
        AddPluginPath(&PC, optarg);
        break;
      case 'a':
        AddPluginArguments(&PC, optarg);
        break;
      case 'c':
        SetConfigFile(optarg);
        break;
      case 'k':
        CheckFlag = true;
        break;
      case 'r':
        // An empty RecordDirectory means that the option was absent, so an empty argument must not
        // be stored as if it were a directory. The same holds for ReplayFile.
        if (*optarg == '\0') PrintError("The record option needs a directory!");
        RecordDirectory = optarg;
        break;
      case 'R':
        if (*optarg == '\0') PrintError("The replay option needs a file!");
        ReplayFile = optarg;
        break;
      case 'P':
        ReplayPausedFlag = true;
        break;
      case '?':
        // Leaves without FinishPluginCall: the call under construction is lost with PC, even a
        // complete one, while calls already stored remain.
        return false;
      default:
        PrintError("Unable to parse arguments!");
    }
  }
}

void cProgramArguments::FinishPluginCall(cPluginCall* PC) {
  // Arguments alone, or an identifier without a path, count as half-made and end the process. An
  // empty call passes both tests and nothing happens, which is the normal case at the first -p.
  if (!PC->IsEmpty() && !PC->IsComplete()) PrintError("Required arguments for previous are not specifed");
  if (PC->IsComplete()) {
    if (PluginsCall.Add(*PC))
      GivenPluginIDs.push_back(PC->GetPluginID());
    else
      DroppedPluginIDs.push_back(PC->GetPluginID());
    // Without this, parts would carry over: in "-p a -f x -a 1 -p b -f y" the call b would inherit
    // the argument string 1.
    PC->Clear();
  }
}

bool cProgramArguments::AddPluginID(cPluginCall* PC, std::string ID) {
  if (PC == nullptr) return false;
  // Closes the previous call before the new identifier overwrites it. A path given ahead of its
  // identifier looks like a previous call without one, so "-f x -p a" ends the process here; -p
  // has to come first.
  FinishPluginCall(PC);
  PC->SetPluginID(std::move(ID));
  return true;
}

bool cProgramArguments::AddPluginPath(cPluginCall* PC, std::string Path) {
  if (PC == nullptr) return false;
  PC->SetPluginPath(std::move(Path));
  return true;
}

bool cProgramArguments::AddPluginArguments(cPluginCall* PC, std::string Arguments) {
  if (PC == nullptr) return false;
  PC->SetPluginArguments(std::move(Arguments));
  return true;
}

bool cProgramArguments::StringToUnsignedInt(const char* Text, unsigned int* Value) {
  // The format is that of a 32-bit strtoul whatever the width of unsigned
  // long here: convert with 64 bits, then saturate and negate in 32 bits.
  char* End = nullptr;
  // strtoull sets errno on overflow but does not reset it on success, so an old ERANGE would be
  // taken for an overflow.
  errno = 0;
  unsigned long long Raw = std::strtoull(Text, &End, 10);
  bool Overflow = errno == ERANGE;
  // Repeats the white-space skipping of strtoull to find the sign, which its result does not tell.
  const char* Cursor = Text;
  while (std::isspace(static_cast<unsigned char>(*Cursor))) ++Cursor;
  bool Negative = *Cursor == '-' && End != Text;
  // strtoull negates in 64 bits, so "-5" arrives as 2^64 - 5. Subtracting from 0 gives back 5,
  // which is compared with the 32-bit limit and then negated in 32 bits, giving 4294967291.
  unsigned long long Magnitude = Negative ? 0ULL - Raw : Raw;
  uint32_t Result;
  if (Overflow || Magnitude > UINT32_MAX)
    Result = UINT32_MAX;
  else
    Result = Negative ? static_cast<uint32_t>(0U - static_cast<uint32_t>(Magnitude)) : static_cast<uint32_t>(Magnitude);
  *Value = Result;
  // Saturation is no failure: "99999999999" stores 4294967295 and returns true. "80x" stores 80
  // and returns false, and so does "80" with a space behind it.
  return *End == '\0';
}

}  // namespace Dravon
