/*
 * Checks the texts that the program prints for people: errors, warnings, the version, single
 * option lines and the whole help screen, and also the directory it finds itself in. Output is
 * captured from stdout or stderr and compared with exact texts, so a changed blank or version
 * number shows up here. The tests share no state and may run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "application/application.h"

// PrintError ends the process and so runs in a child process; PrintWarning returns, and its output
// can be captured in this one.
TEST(ConsoleTest, ErrorExitsAndWarningReturns) {
  EXPECT_EXIT(Dravon::PrintError("Disk full"), ::testing::ExitedWithCode(1), "^Error: Disk full\n$");
  testing::internal::CaptureStderr();
  Dravon::PrintWarning("Disk full");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: Disk full\n");
}

// The second and third numbers are padded to two digits but not cut, so 123 stays whole. A
// negative number ends the text there: 2, -1, 7 gives "2", and the 7 is not printed.
TEST(ConsoleTest, VersionText) {
  const struct {
    int a, b, c;
    const char* Text;
  } Cases[] = {
      {0, 1, 1, "0.01.01"}, {2, -1, 7, "2"}, {3, 4, -1, "3.04"}, {1, 12, 123, "1.12.123"}, {10, 0, 9, "10.00.09"},
  };
  for (const auto& Case : Cases) EXPECT_EQ(Dravon::GetFormatedProgramVersion(Case.a, Case.b, Case.c), Case.Text);
}

TEST(ConsoleTest, PrintVersionLeavesArgvAlone) {
  // The trailing slash must not yield an empty name. The array is writable, so a change made to it
  // while finding the last part would show in the comparison below.
  char Name[] = "/opt/srv/bin/server/";
  char* Argv[] = {Name, nullptr};
  testing::internal::CaptureStdout();
  Dravon::PrintVersion(Argv);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "server-0.05.01");
  EXPECT_STREQ(Name, "/opt/srv/bin/server/");

  char Relative[] = "./server";
  char* Argv2[] = {Relative, nullptr};
  testing::internal::CaptureStdout();
  Dravon::PrintVersion(Argv2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "server-0.05.01");
}

// The value is set flush right before the colon. In the row for "s", 4 blanks, "-s", 45 blanks and
// "<v>" fill 54 columns, so " : " starts at 54. A name too long for its column is not cut but
// pushes the colon to the right.
TEST(ConsoleTest, OptionLines) {
  const struct {
    const char *Short, *Long, *Value, *Help;
    std::string Line;
  } Cases[] = {
      {"t", "tcp-port", "port-nummber", "Set TCP port",
       "    -t, --tcp-port                      <port-nummber> : Set TCP port\n"},
      {"v", "verbose", "", "Print more", "    -v, --verbose                                      : Print more\n"},
      {"d", "plugins-dir", "path", "Default plugins dir",
       "    -d, --plugins-dir                           <path> : Default plugins dir\n"},
      {"", "", "", "", "                                                       : \n"},
      {"", "long", "", "x", "        --long                                         : x\n"},
      {"s", "", "v", "y", "    -s" + std::string(45, ' ') + "<v> : y\n"},
      {"a", "an-option-name-far-too-long", "", "z",
       "    -a, --an-option-name-far-too-long                          : z\n"},
  };
  for (const auto& Case : Cases) {
    std::string Line = GetFormatedOptionHelp(Case.Short, Case.Long, Case.Value, Case.Help);
    EXPECT_EQ(Line, Case.Line);
  }
  EXPECT_EQ(GetFormatedOptionHelp("t", "tcp-port", "x", "y").find(" : "), 54u);
}

TEST(ConsoleTest, HelpScreenLayout) {
  char Name[] = "/usr/bin/dravon-server";
  char* Argv[] = {Name, nullptr};
  testing::internal::CaptureStdout();
  Dravon::PrintHelp(Argv);
  std::string Screen = testing::internal::GetCapturedStdout();
  EXPECT_STREQ(Name, "/usr/bin/dravon-server");
  // With fewer than two characters, size() - 2 below would wrap around and substr would throw.
  ASSERT_GE(Screen.size(), 2u);
  EXPECT_EQ(Screen.substr(0, 1), "\n");
  EXPECT_EQ(Screen.substr(Screen.size() - 2), "\n\n");
  EXPECT_EQ(Screen.find("\n  dravon-server-0.05.01"), 0u);
  const std::string InOrder[] = {"\n\n  usage: dravon-server [general-options] [plugins-options]\n\n  General options:\n\n",
                           "-t, --tcp-port",
                           "-u, --udp-port",
                           "-w, --web-port",
                           "-v, --verbose",
                           "-V, --version",
                           "-h, --help",
                           "\n    -c, --config                                <path> : Read settings from file\n",
                           "\n        --check" + std::string(39, ' ') + " : Check settings and plugins only\n",
                           "\n    -R, --replay                                <file> : Replay a recording\n",
                           "\n        --paused" + std::string(38, ' ') + " : Start the replay paused\n\n  Plugins options:\n\n",
                           "-l, --list-plugins",
                           "-d, --plugins-dir",
                           "-p, --plugin-id",
                           "-f, --file",
                           "<\"arguments\"> : Arguments for plugin\n\n"};
  std::string::size_type Position = 0;
  for (const std::string& Part : InOrder) {
    std::string::size_type Found = Screen.find(Part, Position);
    ASSERT_NE(Found, std::string::npos) << Part;
    // The next search starts at the beginning of this match, not after it, because adjacent parts
    // may share a newline: one ends with it and the next begins with it.
    Position = Found;
  }
}

TEST(ConsoleTest, ProgramDirectory) {
  std::string Directory = Dravon::GetProgramDirectoryPath();
  ASSERT_FALSE(Directory.empty());
  EXPECT_EQ(Directory.back(), '/');
  // "/tests/" has 7 characters and find gives the first match. The test program must therefore lie
  // in a directory named tests, with no directory of that name further up.
  EXPECT_EQ(Directory.find("/tests/"), Directory.size() - 7);
}
