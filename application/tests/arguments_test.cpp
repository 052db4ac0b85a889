/*
 * Checks how a command line becomes settings and plugin calls: which spellings are taken, what is
 * only warned about, what stops the parse and what ends the process. The ArgumentsTest cases pass
 * their words through the fixture's Parse, which builds an argv, resets getopt's position and
 * returns a finished cProgramArguments whose getters are then compared. The remaining tests go
 * below that, to the number conversion, the call and storage classes and the table of long
 * options.
 */
#include <getopt.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application/application.h"

using Dravon::cPluginCall;
using Dravon::cPluginsCallStorage;
using Dravon::cProgramArguments;

namespace {

// argv for a command line; owns the strings.
class cCommandLine {
 public:
  cCommandLine(std::vector<std::string> Words) : Storage(std::move(Words)) {
    Storage.insert(Storage.begin(), "dravon-server");
    // Taken only after the insert, which moves the strings: a short string may keep its text
    // inside the object, so an earlier pointer could miss its word. For the same reason a copy of
    // this object would still point into the old one.
    for (auto& Word : Storage) Pointers.push_back(&Word[0]);
    // C promises that argv[argc] is null. argc() counts Storage, so this entry is left out of the
    // count: "-t", "9000" gives argc 3 and four pointers.
    Pointers.push_back(nullptr);
  }
  int argc() { return static_cast<int>(Storage.size()); }
  char** argv() { return Pointers.data(); }

 private:
  std::vector<std::string> Storage;
  std::vector<char*> Pointers;
};

// The scanner's position is process-global: every parse starts afresh.
class ArgumentsTest : public ::testing::Test {
 protected:
  void SetUp() override { optind = 0; }
  cProgramArguments Parse(std::vector<std::string> Words) {
    // Zero, not one, makes glibc's getopt start over in full, its place inside a word of grouped
    // short options included. It is set on each call because one test may parse several lines.
    optind = 0;
    // Line and its strings are gone once Parse has returned, so the getters are compared when argv
    // no longer exists.
    cCommandLine Line(std::move(Words));
    return cProgramArguments(Line.argc(), Line.argv());
  }
};

// The using-declaration makes StringToUnsignedInt callable from a test. The base is built from a
// bare program name, so there are no options to parse on the way.
class cTestArguments : public cProgramArguments {
 public:
  cTestArguments() : cProgramArguments(1, Argv()) {}
  using cProgramArguments::StringToUnsignedInt;

 private:
  // Static, with static arrays, because it runs before the base class is constructed. It also
  // resets getopt's position before the base constructor can scan.
  static char** Argv() {
    static char Name[] = "dravon-server";
    static char* Vector[] = {Name, nullptr};
    optind = 0;
    return Vector;
  }
};

}  // namespace

TEST_F(ArgumentsTest, DefaultsWithoutOptions) {
  cProgramArguments Arguments = Parse({});
  EXPECT_TRUE(Arguments.GetParseResult());
  EXPECT_EQ(Arguments.GetTcpPort(), 8684u);
  EXPECT_EQ(Arguments.GetUdpPort(), 8684u);
  EXPECT_FALSE(Arguments.GetVerboseFlag());
  EXPECT_FALSE(Arguments.GetPrintVersionFlag());
  EXPECT_FALSE(Arguments.GetPrintHelpFlag());
  EXPECT_FALSE(Arguments.GetListPluginsFlag());
  EXPECT_EQ(Arguments.GetPluginsDir(), Dravon::GetProgramDirectoryPath() + "plugins/lib/");
  EXPECT_EQ(Arguments.GetPluginsCallSize(), 0u);
}

// getopt_long takes a shortened long name while it is unambiguous, so --tcp means --tcp-port;
// another long option beginning with "tcp" would break that row. When the option is repeated, the
// last port wins.
TEST_F(ArgumentsTest, PortSpellings) {
  const std::vector<std::vector<std::string>> Lines = {
      {"-t", "9000"},      {"-t9000"},        {"--tcp-port", "9000"},
      {"--tcp-port=9000"}, {"--tcp", "9000"}, {"-t", "1", "-t", "9000"},
  };
  for (const auto& Line : Lines) {
    cProgramArguments Arguments = Parse(Line);
    EXPECT_EQ(Arguments.GetTcpPort(), 9000u) << Line[0];
    EXPECT_EQ(Arguments.GetUdpPort(), 8684u);
  }
  // These ports are compared as 32-bit values: -1 wraps to 4294967295, and 70000 comes back as
  // given.
  EXPECT_EQ(Parse({"-u", "-1"}).GetUdpPort(), 4294967295u);
  EXPECT_EQ(Parse({"-u", "70000"}).GetUdpPort(), 70000u);
}

TEST_F(ArgumentsTest, FlagsAndDirectory) {
  testing::internal::CaptureStderr();
  // The word foo stands between options, yet those after it still count. The directory comes back
  // as typed, with no slash added.
  cProgramArguments Arguments = Parse({"-v", "-v", "foo", "-h", "-l", "-V", "-d", "/opt/p", "bar"});
  // Stray words are ignored, each with a warning.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: ignoring argument 'foo'\nWarning: ignoring argument 'bar'\n");
  EXPECT_TRUE(Arguments.GetParseResult());
  EXPECT_TRUE(Arguments.GetVerboseFlag());
  EXPECT_TRUE(Arguments.GetPrintHelpFlag());
  EXPECT_TRUE(Arguments.GetListPluginsFlag());
  EXPECT_TRUE(Arguments.GetPrintVersionFlag());
  EXPECT_EQ(Arguments.GetPluginsDir(), "/opt/p");
}

TEST_F(ArgumentsTest, UnrecognisedOptionStopsParsing) {
  testing::internal::CaptureStderr();
  // The bad -x ends the parse before -t is reached, so the TCP port keeps its default of 8684
  // instead of becoming 1.
  cProgramArguments Arguments = Parse({"-x", "-t", "1"});
  std::string Diagnostic = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(Arguments.GetParseResult());
  EXPECT_EQ(Arguments.GetTcpPort(), 8684u);
  EXPECT_NE(Diagnostic.find("invalid option"), std::string::npos);

  testing::internal::CaptureStderr();
  // Here -t lacks its value, which fails the parse, but the -v before it has already taken effect.
  cProgramArguments Missing = Parse({"-v", "-t"});
  // Fetching the text ends the capture; the text itself is not compared.
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(Missing.GetParseResult());
  EXPECT_TRUE(Missing.GetVerboseFlag());
}

TEST_F(ArgumentsTest, PluginCalls) {
  cProgramArguments One = Parse({"-p", "cam", "-f", "/opt/p/cam.so", "-a", "fast"});
  ASSERT_EQ(One.GetPluginsCallSize(), 1u);
  EXPECT_EQ(One[0]->GetPluginID(), "cam");
  EXPECT_EQ(One[0]->GetPluginPath(), "/opt/p/cam.so");
  EXPECT_EQ(One[0]->GetPluginArguments(), "fast");

  cProgramArguments NoArguments = Parse({"-p", "cam", "-f", "cam.so"});
  ASSERT_EQ(NoArguments.GetPluginsCallSize(), 1u);
  EXPECT_TRUE(NoArguments[0]->IsPluginArgumentsEmpty());

  // The call added last is at index 0, so arm comes before cam.
  cProgramArguments Two = Parse({"-p", "cam", "-f", "cam.so", "-p", "arm", "-f", "arm.so"});
  ASSERT_EQ(Two.GetPluginsCallSize(), 2u);
  EXPECT_EQ(Two[0]->GetPluginID(), "arm");
  EXPECT_EQ(Two[1]->GetPluginID(), "cam");

  // A second -f without a new -p replaces the path of the call in hand and starts no other call.
  cProgramArguments LaterPath = Parse({"-p", "cam", "-f", "a.so", "-f", "b.so"});
  ASSERT_EQ(LaterPath.GetPluginsCallSize(), 1u);
  EXPECT_EQ(LaterPath[0]->GetPluginPath(), "b.so");

  // The first call with an ID stays, here the one with a.so. Those with b.so and c.so are dropped,
  // so cam is listed twice below.
  cProgramArguments SameID = Parse({"-p", "cam", "-f", "a.so", "-p", "cam", "-f", "b.so", "-p", "cam", "-f", "c.so"});
  ASSERT_EQ(SameID.GetPluginsCallSize(), 1u);
  EXPECT_EQ(SameID[0]->GetPluginPath(), "a.so");
  // The dropped calls are told to the caller, once per drop.
  EXPECT_EQ(SameID.GetDroppedPluginIDs(), (std::vector<std::string>{"cam", "cam"}));
  EXPECT_TRUE(Two.GetDroppedPluginIDs().empty());
}

TEST_F(ArgumentsTest, ConfigurationFileAndGivenOptions) {
  cProgramArguments Arguments = Parse({"--config", "robot.toml", "-t", "8684", "-v"});
  EXPECT_EQ(Arguments.GetConfigFile(), "robot.toml");
  EXPECT_EQ(Parse({"-c", "/etc/dravon/robot.toml"}).GetConfigFile(), "/etc/dravon/robot.toml");
  EXPECT_EQ(Parse({}).GetConfigFile(), "");
  cProgramArguments Both = Parse({"-r", "/var/lib/dravon/recordings", "--replay", "field.mcap"});
  EXPECT_EQ(Both.GetRecordDirectory(), "/var/lib/dravon/recordings");
  EXPECT_EQ(Both.GetReplayFile(), "field.mcap");
  EXPECT_EQ(Parse({"--record=out", "-R", "in.mcap"}).GetRecordDirectory(), "out");
  EXPECT_EQ(Parse({}).GetReplayFile(), "");
  // An option given with its default value still counts as given.
  for (char Option : {'c', 't', 'v'}) EXPECT_TRUE(Arguments.IsOptionGiven(Option)) << Option;
  for (char Option : {'u', 'd', 'h', 'p', '?'}) EXPECT_FALSE(Arguments.IsOptionGiven(Option)) << Option;
}

// 0 stays 0 and "off" becomes -1, so the two can be told apart. 65535 is the highest port taken:
// the next test has 65536 refused.
TEST_F(ArgumentsTest, WebPortNumberZeroOrOff) {
  EXPECT_EQ(Parse({}).GetWebPort(), 8686);
  EXPECT_EQ(Parse({"-w", "0"}).GetWebPort(), 0);
  EXPECT_EQ(Parse({"--web-port", "65535"}).GetWebPort(), 65535);
  EXPECT_EQ(Parse({"-w", "off"}).GetWebPort(), -1);
  EXPECT_TRUE(Parse({"-w", "off"}).IsOptionGiven('w'));
}

// Parse ends the process on these lines, so EXPECT_EXIT runs each in a child process and matches
// its exit code and its whole stderr text.
TEST_F(ArgumentsTest, FatalCommandLines) {
  // A call needs both ID and path by the next -p or the end of the line. "-f cam.so -p cam" fails
  // because the -p meets a call that has a path but no ID.
  const char* const Incomplete = "^Error: Required arguments for previous are not specifed\n$";
  // An empty port is fatal here although StringToUnsignedInt accepts "" as 0, so the conversion's
  // result alone does not decide it.
  const struct {
    std::vector<std::string> Line;
    const char* Message;
  } Cases[] = {
      {{"-t", "80x"}, "^Error: Wrong TCP port number option!\n$"},
      {{"--udp-port", "12a"}, "^Error: Wrong UDP port number option!\n$"},
      {{"--udp-port="}, "^Error: Wrong UDP port number option!\n$"},
      {{"-t", ""}, "^Error: Wrong TCP port number option!\n$"},
      {{"-w", "80x"}, "^Error: Wrong web port number option!\n$"},
      {{"--web-port", "65536"}, "^Error: Wrong web port number option!\n$"},
      {{"-w", ""}, "^Error: Wrong web port number option!\n$"},
      {{"-r", ""}, "^Error: The record option needs a directory!\n$"},
      {{"--replay="}, "^Error: The replay option needs a file!\n$"},
      {{"-p", "a", "-p", "b"}, Incomplete},
      {{"-f", "cam.so", "-p", "cam"}, Incomplete},
      {{"-p", "cam"}, Incomplete},
      {{"-p", "cam", "-f", "cam.so", "-a", "x", "-p", "arm", "-a", "y"}, Incomplete},
      {{"-f", "cam.so"}, Incomplete},
  };
  for (const auto& Case : Cases)
    EXPECT_EXIT(Parse(Case.Line), ::testing::ExitedWithCode(1), Case.Message) << Case.Line[0];
}

// Values too large for 32 bits stop at 4294967295, while small negative ones wrap: -5 gives
// 4294967296 - 5 = 4294967291. Blanks may lead but not trail.
TEST(StringToUnsignedIntTest, ThirtyTwoBitConversion) {
  cTestArguments Arguments;
  const struct {
    const char* Text;
    unsigned int Value;
    bool Result;
  } Cases[] = {
      {"9000", 9000, true},
      {"", 0, true},
      {"  42", 42, true},
      {"+7", 7, true},
      {"-1", 4294967295u, true},
      {"-5", 4294967291u, true},
      {"4294967295", 4294967295u, true},
      {"4294967296", 4294967295u, true},
      {"99999999999999999999999", 4294967295u, true},
      {"-99999999999999999999999", 4294967295u, true},
      {"80x", 80, false},
      {"x", 0, false},
      {"12 ", 12, false},
      {"-", 0, false},
  };
  for (const auto& Case : Cases) {
    // A start value found in no row shows that the result is written on failure too: "80x" returns
    // false and still leaves 80, the digits read so far.
    unsigned int Value = 12345;
    EXPECT_EQ(Arguments.StringToUnsignedInt(Case.Text, &Value), Case.Result) << Case.Text;
    EXPECT_EQ(Value, Case.Value) << Case.Text;
  }
}

// Arguments alone make a call non-empty but not complete; with ID and path added it is complete.
// The copy must keep its texts after the original is cleared.
TEST(PluginCallTest, States) {
  cPluginCall Call;
  EXPECT_TRUE(Call.IsEmpty());
  EXPECT_FALSE(Call.IsComplete());
  Call.SetPluginArguments("x");
  EXPECT_FALSE(Call.IsEmpty());
  EXPECT_FALSE(Call.IsComplete());
  Call.SetPluginID("id");
  Call.SetPluginPath("p.so");
  EXPECT_TRUE(Call.IsComplete());
  cPluginCall Copy = Call;
  Call.Clear();
  EXPECT_TRUE(Call.IsEmpty());
  EXPECT_EQ(Copy.GetPluginID(), "id");
  EXPECT_EQ(Copy.GetPluginPath(), "p.so");
  EXPECT_EQ(Copy.GetPluginArguments(), "x");
}

TEST(PluginsCallStorageTest, OrderDuplicatesAndLookup) {
  cPluginsCallStorage Storage;
  EXPECT_TRUE(Storage.Add(cPluginCall("camera", "camera.so")));
  EXPECT_TRUE(Storage.Add(cPluginCall("arm", "arm.so")));
  EXPECT_EQ(Storage.Size(), 2u);
  EXPECT_EQ(Storage[0u]->GetPluginID(), "arm");
  EXPECT_EQ(Storage[1u]->GetPluginID(), "camera");
  // A second call with a known ID is refused, and the path stored first stays.
  EXPECT_FALSE(Storage.Add(cPluginCall("arm", "other.so")));
  EXPECT_EQ(Storage[std::string("arm")]->GetPluginPath(), "arm.so");
  // Looking up an unknown name adds an empty call under it, so the size goes from 2 to 3 and the
  // pointer is not null. Such a lookup therefore changes the storage.
  cPluginCall* Missing = Storage[std::string("gps")];
  ASSERT_NE(Missing, nullptr);
  EXPECT_TRUE(Missing->IsEmpty());
  EXPECT_EQ(Storage.Size(), 3u);
  EXPECT_TRUE(Storage.CheckIfKeyExists("gps"));
}

// The first ten rows keep their places; later options follow them, and the
// table ends with a row of zeros.
TEST(LongOptionsTest, TheTableInItsOrder) {
  const struct {
    const char* Name;
    int HasArgument;
    int Letter;
  } Rows[] = {
      {"tcp-port", 1, 't'},   {"udp-port", 1, 'u'},  {"verbose", 0, 'v'},   {"version", 0, 'V'},
      {"help", 0, 'h'},       {"list-plugins", 0, 'l'}, {"plugins-dir", 1, 'd'}, {"plugin-id", 1, 'p'},
      {"file", 1, 'f'},       {"arguments", 1, 'a'}, {"config", 1, 'c'},    {"web-port", 1, 'w'},
      {"check", 0, 'k'},      {"record", 1, 'r'},    {"replay", 1, 'R'},    {"paused", 0, 'P'},
  };
  const size_t Count = sizeof(Rows) / sizeof(Rows[0]);
  // One more than the rows above, for the closing row of zeros at which getopt_long stops. A new
  // option needs its row here as well.
  ASSERT_EQ(sizeof(Dravon::LongOptions) / sizeof(Dravon::LongOptions[0]), Count + 1);
  for (size_t Index = 0; Index < Count; ++Index) {
    EXPECT_STREQ(Dravon::LongOptions[Index].name, Rows[Index].Name) << Index;
    EXPECT_EQ(Dravon::LongOptions[Index].has_arg, Rows[Index].HasArgument) << Index;
    // With a null flag getopt_long returns val, so a long option arrives as the same letter as its
    // short form.
    EXPECT_EQ(Dravon::LongOptions[Index].flag, nullptr) << Index;
    EXPECT_EQ(Dravon::LongOptions[Index].val, Rows[Index].Letter) << Index;
  }
  EXPECT_EQ(Dravon::LongOptions[Count].name, nullptr);
  EXPECT_EQ(Dravon::LongOptions[Count].val, 0);
}
