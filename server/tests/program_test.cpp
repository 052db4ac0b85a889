// The program as a user runs it.
#include <gtest/gtest.h>

#include <sstream>

#include "server/tests/child-process.h"


namespace {
const std::string Server = DRAVON_SERVER_PATH;
}

TEST(ProgramTest, HelpScreen) {
  auto Result = TestSupport::Run(Server, {"-h"});
  EXPECT_EQ(Result.ExitStatus, 0);
  EXPECT_EQ(Result.Out.find("\n  dravon-server-0.01.01"), 0u);
  std::istringstream Lines(Result.Out);
  std::string Line;
  int OptionLines = 0;
  while (std::getline(Lines, Line)) {
    if (Line.rfind("    -", 0) != 0) continue;
    ++OptionLines;
    EXPECT_EQ(Line.find(" : "), 54u) << Line;
  }
  EXPECT_EQ(OptionLines, 10);
  EXPECT_NE(Result.Out.find("    -a, --arguments" + std::string(22, ' ') + "<\"arguments\"> : Arguments for plugin\n"),
            std::string::npos);
}

TEST(ProgramTest, VersionText) {
  auto Result = TestSupport::Run(Server, {"--version"});
  EXPECT_EQ(Result.ExitStatus, 0);
  EXPECT_EQ(Result.Out, "dravon-server-0.01.01\n");
}

TEST(ProgramTest, CommandLineErrors) {
  const struct {
    std::vector<std::string> Line;
    const char* Err;
  } Cases[] = {
      {{"-t", "80x"}, "Error: Wrong TCP port number option!\n"},
      {{"-u", "x"}, "Error: Wrong UDP port number option!\n"},
      {{"-p", "cam"}, "Error: Required arguments for previous are not specifed\n"},
      {{"-f", "cam.so", "-a", "x"}, "Error: Required arguments for previous are not specifed\n"},
  };
  for (const auto& Case : Cases) {
    auto Result = TestSupport::Run(Server, Case.Line);
    EXPECT_EQ(Result.ExitStatus, 1) << Case.Err;
    EXPECT_EQ(Result.Err, Case.Err);
  }
}

TEST(ProgramTest, UnparsableLineGivesHintAndStatusOne) {
  for (std::vector<std::string> Line : {std::vector<std::string>{"-x"}, std::vector<std::string>{"-v", "-t"}}) {
    auto Result = TestSupport::Run(Server, Line);
    EXPECT_EQ(Result.ExitStatus, 1);
    EXPECT_NE(Result.Err.find("--help"), std::string::npos) << Result.Err;
    EXPECT_EQ(Result.Out, "");
  }
}
