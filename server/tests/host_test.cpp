// The plugin host in-process, against the project's own plugins.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>

#include "server/host/plugin-host.h"
#include "server/host/restart-schedule.h"
#include "server/tests/locked-log.h"

using namespace Dravon::Server;

namespace {

// Both directory macros are joined to the file name with no separator, so their values must end in
// a slash.
const std::string Example = std::string(DRAVON_PLUGIN_DIR) + "example.so";
std::string TestPlugin(const std::string& Kind) { return std::string(DRAVON_TEST_PLUGIN_DIR) + "test-" + Kind + ".so"; }

// Takes the next message from a box, waiting for it.
tMessageData Next(cMessagesBox* Box) {
  Box->WaitForMessage();
  tMessageData* Front = nullptr;
  Box->Get(&Front);
  // The message is copied out before Remove, so nothing reads through Front once its message has
  // left the box.
  tMessageData Copy = *Front;
  Box->Remove();
  return Copy;
}

}  // namespace

// A path with a slash anywhere in it is kept as it stands; a bare file name is put behind the
// directory, with a slash added when the directory lacks one. An empty directory leaves the bare
// name alone instead of turning it into "/x.so".
TEST(PluginHostTest, ResolvePath) {
  const struct {
    const char *Path, *Dir, *Resolved;
  } Cases[] = {
      {"example.so", "/opt/p/", "/opt/p/example.so"},
      {"example.so", "/opt/p", "/opt/p/example.so"},
      {"./example.so", "/opt/p/", "./example.so"},
      {"/abs/x.so", "/opt/p/", "/abs/x.so"},
      {"sub/x.so", "/opt/p/", "sub/x.so"},
      {"x.so", "", "x.so"},
  };
  for (const auto& Case : Cases) EXPECT_EQ(cPluginHost::ResolvePath(Case.Path, Case.Dir), Case.Resolved);
}

TEST(PluginHostTest, EchoThroughTheExamplePlugin) {
  // Declared before the log and the host, and so destroyed after them: what the host still writes
  // while it is torn down finds the stream alive.
  std::ostringstream Log;
  Dravon::Server::cLog HostLog{Log, true};
  cPluginHost Host{HostLog};
  std::string Error;
  ASSERT_TRUE(Host.LoadPlugin("echo", Example, "", &Error)) << Error;
  ASSERT_TRUE(Host.StartPlugins(&Error)) << Error;
  EXPECT_NE(Log.str().find("Plugin echo: running"), std::string::npos);
  cMessagesBox* Box = nullptr;
  ASSERT_TRUE(Host.AttachSubscriber("client", &Box));
  // The identifier is taken, so the second attach is refused. The test goes on reading through
  // Box, so it relies on the refusal leaving the pointer usable.
  EXPECT_FALSE(Host.AttachSubscriber("client", &Box));
  // Not yet subscribed: nobody hears the client.
  EXPECT_FALSE(Host.Send(tMessageData{"client", "lost"}));
  ASSERT_TRUE(Host.SubscribeBothWays("client", "echo"));
  EXPECT_FALSE(Host.SubscribeBothWays("client", "nobody"));
  // An empty text and one with a line break must come back whole: a message is neither skipped for
  // being empty nor split into lines. Each echo is taken before the next send, so a reply is
  // matched to its own text.
  for (const char* Text : {"hello", "", "second\nline"}) {
    ASSERT_TRUE(Host.Send(tMessageData{"client", Text}));
    tMessageData Echo = Next(Box);
    EXPECT_EQ(Echo.From, "echo");
    EXPECT_EQ(Echo.Message, Text);
  }
  auto Plugins = Host.GetPlugins();
  ASSERT_EQ(Plugins.size(), 1u);
  // The identifier is the one given to LoadPlugin, while the name is the plugin's own; messages
  // carry the identifier in From.
  EXPECT_EQ(Plugins[0].ID, "echo");
  EXPECT_EQ(Plugins[0].Name, "example");
  EXPECT_EQ(Plugins[0].Version, 1u);
  EXPECT_TRUE(Host.IsPlugin("echo"));
  EXPECT_FALSE(Host.IsPlugin("client"));

  EXPECT_TRUE(Host.UnsubscribeBothWays("client", "echo"));
  // The first call removed the pair, so the second has nothing to undo and says so. The client
  // stays attached, but its Send is again heard by nobody.
  EXPECT_FALSE(Host.UnsubscribeBothWays("client", "echo"));
  EXPECT_FALSE(Host.Send(tMessageData{"client", "unheard"}));
  EXPECT_TRUE(Host.DetachSubscriber("client"));
  EXPECT_FALSE(Host.DetachSubscriber("client"));

  std::string Stuck;
  EXPECT_TRUE(Host.StopAll(5000, &Stuck));
  EXPECT_TRUE(Host.GetPlugins().empty());
}

TEST(PluginHostTest, DetachRemovesBothDirections) {
  std::ostringstream Log;
  Dravon::Server::cLog HostLog{Log, false};
  cPluginHost Host{HostLog};
  std::string Error;
  ASSERT_TRUE(Host.LoadPlugin("echo", Example, "", &Error)) << Error;
  ASSERT_TRUE(Host.StartPlugins(&Error)) << Error;
  cMessagesBox* Box = nullptr;
  ASSERT_TRUE(Host.AttachSubscriber("client", &Box));
  ASSERT_TRUE(Host.SubscribeBothWays("client", "echo"));
  // Detached while still subscribed, on purpose: a subscription left behind would show once the
  // same name is attached again.
  ASSERT_TRUE(Host.DetachSubscriber("client"));
  // Re-attached under the same name it hears nothing and reaches nobody.
  ASSERT_TRUE(Host.AttachSubscriber("client", &Box));
  EXPECT_FALSE(Host.Send(tMessageData{"client", "x"}));
  // Send above covers only the way from client to echo; this call checks that no pair is left to
  // undo.
  EXPECT_FALSE(Host.UnsubscribeBothWays("client", "echo"));
}

TEST(PluginHostTest, LoadFailuresNameThePluginAndTheCause) {
  const struct {
    std::string Path, Arguments, Cause;
  } Cases[] = {
      {"/no/such/plugin.so", "",
       "cannot be loaded: /no/such/plugin.so: cannot open shared object file: No such file or directory"},
      {TestPlugin("no-entry-points"), "",
       "cannot be loaded: " + TestPlugin("no-entry-points") + ": undefined symbol: CreatePlugin; " +
           TestPlugin("no-entry-points") + ": undefined symbol: DestroyPlugin"},
      {TestPlugin("null-instance"), "", "cannot be loaded: CreatePlugin returned no instance"},
      {TestPlugin("other-interface"), "", "interface version 6, this server needs 1 to 5"},
      {TestPlugin("refuses-arguments"), "bad", "refused its arguments \"bad\" (result 3)"},
  };
  std::ostringstream Log;
  Dravon::Server::cLog HostLog{Log, false};
  cPluginHost Host{HostLog};
  for (const auto& Case : Cases) {
    std::string Error;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Host.LoadPlugin("broken", Case.Path, Case.Arguments, &Error));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(Error, "Plugin broken (" + Case.Path + "): " + Case.Cause);
    EXPECT_TRUE(Host.GetPlugins().empty());
    // Nothing of the failed plugin stays registered.
    cMessagesBox* Box = nullptr;
    EXPECT_TRUE(Host.AttachSubscriber("broken", &Box));
    EXPECT_TRUE(Host.DetachSubscriber("broken"));
  }
  std::string Error;
  EXPECT_TRUE(Host.LoadPlugin("picky", TestPlugin("refuses-arguments"), "good", &Error)) << Error;
  EXPECT_FALSE(Host.LoadPlugin("picky", Example, "", &Error));
  EXPECT_NE(Error.find("in use"), std::string::npos);
}

TEST(PluginHostTest, StopsInReverseOrderAndSurvivesAnEarlyReturn) {
  std::ostringstream Log;
  Dravon::Server::cLog HostLog{Log, true};
  cPluginHost Host{HostLog};
  std::string Error;
  ASSERT_TRUE(Host.LoadPlugin("first", Example, "", &Error)) << Error;
  ASSERT_TRUE(Host.LoadPlugin("quick", TestPlugin("returns-at-once"), "", &Error)) << Error;
  ASSERT_TRUE(Host.LoadPlugin("last", Example, "", &Error)) << Error;
  ASSERT_TRUE(Host.StartPlugins(&Error)) << Error;
  std::string Stuck;
  EXPECT_TRUE(Host.StopAll(5000, &Stuck));
  std::string Text = Log.str();
  auto Last = Text.find("Stopping plugin last"), Quick = Text.find("Stopping plugin quick"),
       First = Text.find("Stopping plugin first");
  // One check is enough for all three: npos is the largest size_t, so if First was found and Last
  // < Quick < First holds, the other two were found as well.
  ASSERT_NE(First, std::string::npos);
  EXPECT_LT(Last, Quick);
  EXPECT_LT(Quick, First);
}

// A plugin that reads while a flood overfills its box: the host takes each
// message under the box's lock, so the drops of the oldest never destroy the
// message the plugin is reading (the sanitizer builds catch that).
TEST(PluginHostTest, APluginReadsWhileItsFullBoxDropsTheOldest) {
  std::ostringstream Log;
  Dravon::Server::cLog HostLog{Log, false};
  tHostSettings Settings;
  Settings.BoxLimit = 2;
  cPluginHost Host{HostLog, Settings};
  std::string Error;
  ASSERT_TRUE(Host.LoadPlugin("echo", Example, "", &Error)) << Error;
  ASSERT_TRUE(Host.StartPlugins(&Error)) << Error;
  cMessagesBox* Box = nullptr;
  ASSERT_TRUE(Host.AttachSubscriber("client", &Box));
  ASSERT_TRUE(Host.SubscribeBothWays("client", "echo"));
  // A hundred characters do not fit into the string's inline storage, so each text lives on the
  // heap, where a sanitizer can notice a read after it was freed.
  const std::string Padding(100, '.');
  for (int Index = 0; Index < 50000; ++Index) {
    // The outcome is ignored because drops are expected here: the box holds two messages and the
    // flood does not wait for the plugin.
    Host.SendTo("echo", tMessageData{"client", std::to_string(Index) + Padding});
    if (Index % 64 == 0) Box->Clear();  // the echoes are not the point
  }
  // No message follows this one, so nothing can push it out of the full box and its echo is
  // certain to end the loop below.
  ASSERT_TRUE(Host.SendTo("echo", tMessageData{"client", "last"}) == SendOutcome_Delivered);
  // Whatever was dropped, the plugin still runs and answers in order.
  tMessageData Echo;
  // Skips the echoes of the flood that are still waiting. An intact one is its number plus 100
  // dots: "417..." reads as 417, three digits, so its size must be 103. A damaged text ends the
  // loop and fails the check below. "last" is tested first, since std::stoi would throw on it.
  do Echo = Next(Box);
  while (Echo.Message != "last" && Echo.Message.size() == std::to_string(std::stoi(Echo.Message)).size() + 100);
  EXPECT_EQ(Echo.Message, "last");
  std::string Stuck;
  EXPECT_TRUE(Host.StopAll(5000, &Stuck));
}

TEST(RestartScheduleTest, DoublesUpToTheLongestAndStartsOverAfterALongRun) {
  // Each step: how long the try ran (0: refused), and the wait it gets.
  const struct {
    long RanMs;
    int DelayMs;
  } Steps[] = {
      {10, 1000},     {0, 2000},      {500, 4000},    {0, 8000},  {59999, 16000}, {0, 30000},
      {0, 30000},     {60000, 1000},  {0, 2000},      {1, 4000},  {3600000, 1000},
  };
  // One schedule takes all steps, so each wait depends on the tries before it. Doubling gives
  // 1000, 2000, 4000, 8000, 16000, then 32000 cut to 30000. A run of 59999 ms still counts as
  // short; one of exactly 60000 ms starts over at 1000.
  cRestartSchedule Schedule(1000, 30000, 60000);
  int Step = 0;
  for (const auto& Case : Steps) EXPECT_EQ(Schedule.Next(Case.RanMs), Case.DelayMs) << "step " << Step++;
  // Odd settings stay sane: no zero wait, no overflow past the longest.
  cRestartSchedule Odd(0, 2147483647, 0);
  // The first delay of 0 is raised to 1 ms, and so is the reset limit; a refused try of 0 ms stays
  // below it.
  EXPECT_EQ(Odd.Next(0), 1);
  cRestartSchedule Large(1500000000, 2147483647, 60000);
  EXPECT_EQ(Large.Next(0), 1500000000);
  // Twice 1500000000 is 3000000000, more than an int holds, so the wait must stop at the longest
  // without ever forming that product as an int.
  EXPECT_EQ(Large.Next(0), 2147483647);
  EXPECT_EQ(Large.Next(0), 2147483647);
}

// A device that is gone when its plugin is restarted: the refused try is
// logged with its reason, the plugin shows as failed, the next try backs off
// further and succeeds; the other plugin never stops answering.
TEST(PluginHostTest, ARefusedRestartIsTriedAgainLater) {
  // The test reads the log while the host's threads are still writing to it, which a bare string
  // stream would not allow.
  TestSupport::cLockedLog Log;
  Dravon::Server::cLog HostLog{Log, false, Dravon::Server::cLog::Style_Journal};
  tHostSettings Settings;
  Settings.FirstRestartDelayMs = 100;
  cPluginHost Host{HostLog, Settings};
  std::string Error;
  // Loaded first, because the checks below look at this plugin as GetPlugins()[0].
  ASSERT_TRUE(Host.LoadPlugin("gone", TestPlugin("refuses-restart"), "", &Error, Restart_OnFailure)) << Error;
  ASSERT_TRUE(Host.LoadPlugin("echo", Example, "", &Error)) << Error;
  ASSERT_TRUE(Host.StartPlugins(&Error)) << Error;
  cMessagesBox* Box = nullptr;
  ASSERT_TRUE(Host.AttachSubscriber("client", &Box));
  ASSERT_TRUE(Host.SubscribeBothWays("client", "echo"));
  ASSERT_TRUE(Host.SubscribeBothWays("client", "gone"));
  std::set<tPluginState> Seen;
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Log.str().find("restarted;") == std::string::npos && std::chrono::steady_clock::now() < Deadline) {
    // The plugin is down for waits of 100 and 200 ms, long against the pause of 1 ms between
    // samples, so the failed state is seen.
    Seen.insert(Host.GetPlugins()[0].State);
    EXPECT_EQ(Host.SendTo("echo", tMessageData{"client", "still here"}), SendOutcome_Delivered);
    EXPECT_EQ(Next(Box).Message, "still here");
    usleep(1000);
  }
  // Compared whole, so any further line at this level fails the test. The refused try counts as a
  // run of 0 ms and doubles the wait from 100 to 200 ms. No messages wait because up to here the
  // test has sent only to echo.
  EXPECT_EQ(Log.str(),
            "<3>error: Plugin gone failed: device lost\n"
            "<4>warning: Plugin gone: restarting in 100 ms\n"
            "<3>error: Plugin gone cannot be restarted: refused its arguments \"\" (result 3)\n"
            "<4>warning: Plugin gone: restarting in 200 ms\n"
            "<4>warning: Plugin gone: restarted; 0 messages waiting, 0 dropped meanwhile\n");
  EXPECT_EQ(Seen.count(PluginState_Failed), 1u);
  EXPECT_EQ(Host.GetPlugins()[0].State, PluginState_Running);
  // The restarted plugin answers.
  ASSERT_EQ(Host.SendTo("gone", tMessageData{"client", "back"}), SendOutcome_Delivered);
  EXPECT_EQ(Next(Box).Message, "back");
  std::string Stuck;
  EXPECT_TRUE(Host.StopAll(5000, &Stuck));
}

// restart = "always" also after a clean end, backing off; each restart says
// how many messages waited and how many the full box dropped meanwhile.
TEST(PluginHostTest, AlwaysRestartsAfterACleanEndAndCountsWhatWasDropped) {
  TestSupport::cLockedLog Log;
  Dravon::Server::cLog HostLog{Log, false, Dravon::Server::cLog::Style_Journal};
  tHostSettings Settings;
  Settings.FirstRestartDelayMs = 200;
  // Five messages sent during the outage against a limit of two leave two waiting and three
  // dropped.
  Settings.BoxLimit = 2;
  cPluginHost Host{HostLog, Settings};
  std::string Error;
  ASSERT_TRUE(Host.LoadPlugin("quick", TestPlugin("returns-at-once"), "", &Error, Restart_Always)) << Error;
  ASSERT_TRUE(Host.StartPlugins(&Error)) << Error;
  auto WaitFor = [&Log](const std::string& Text, int Count) {
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      // Each round counts in one snapshot, so positions stay valid while the log grows. The
      // deadline is checked after counting, so the last look still decides the result.
      const std::string All = Log.str();
      int Found = 0;
      for (size_t At = All.find(Text); At != std::string::npos; At = All.find(Text, At + 1)) ++Found;
      if (Found >= Count || std::chrono::steady_clock::now() > Deadline) return Found >= Count;
      usleep(1000);
    }
  };
  // Once this line is logged the plugin is down, and the five sends must fall within the 200 ms
  // before its restart.
  ASSERT_TRUE(WaitFor("restarting in 200 ms", 1));
  for (int Index = 0; Index < 5; ++Index) Host.SendTo("quick", tMessageData{"client", "m"});
  ASSERT_TRUE(WaitFor("restarted;", 2));
  std::string Stuck;
  // Stopped before the log is taken apart, so that the restarts do not go on adding to it.
  EXPECT_TRUE(Host.StopAll(5000, &Stuck));
  // The restart thread's lines in order; the plugin's own end comes between
  // them, before or after "restarted" (its thread may end at once).
  std::istringstream Lines(Log.str());
  std::vector<std::string> Restarts;
  int Ends = 0;
  for (std::string Line; std::getline(Lines, Line);) {
    if (Line == "<4>warning: Plugin quick ended with result 5") ++Ends;
    // ": restart" matches both "restarting in" and "restarted;". Only the first four are kept,
    // since a third round may or may not have begun before the stop.
    if (Line.find(": restart") != std::string::npos && Restarts.size() < 4) Restarts.push_back(Line);
  }
  // The two restarts waited for each follow an end; the third run may have ended as well, hence no
  // exact count.
  EXPECT_GE(Ends, 2);
  // The same two messages still wait at the second restart, as nothing took them, while the count
  // of dropped ones begins anew with each outage. The wait doubles although each end was a clean
  // one, because the runs were short.
  EXPECT_EQ(Restarts, (std::vector<std::string>{
                          "<4>warning: Plugin quick: restarting in 200 ms",
                          "<4>warning: Plugin quick: restarted; 2 messages waiting, 3 dropped meanwhile",
                          "<4>warning: Plugin quick: restarting in 400 ms",
                          "<4>warning: Plugin quick: restarted; 2 messages waiting, 0 dropped meanwhile",
                      }));
}
