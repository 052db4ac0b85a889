// The recorder's rate: the MCAP writer through each compression, beside the
// same bytes written with plain write(2) of one buffer (the disk's limit),
// and the whole recorder (a sender's Observe to the file closed) beside the
// writer alone; and a replay's rate with the pace left out (rate 1000000),
// beside the recorder's. Files go to $TMPDIR (or /tmp).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench-support.h"
#include "recording/compression.h"
#include "recording/mcap-writer.h"
#include "server/observe/message-json.h"
#include "server/host/plugin-host.h"
#include "server/observe/recorder.h"
#include "server/observe/replayer.h"

namespace {

using namespace Dravon;

// Returns a new directory of its own for each call. mkdtemp writes over the six X characters in
// place, which is why it gets the string's own writable buffer: with TMPDIR unset,
// "/tmp/dravon-bench-XXXXXX" comes back with the X's replaced. The caller owns the directory and
// removes it with rm -rf once its runs are done.
std::string Scratch() {
  const char* Base = std::getenv("TMPDIR");
  std::string Template = std::string(Base != nullptr ? Base : "/tmp") + "/dravon-bench-XXXXXX";
  if (mkdtemp(&Template[0]) == nullptr) std::abort();
  return Template;
}

// A board's telemetry line, as JSON: about 90 bytes.
const std::string Text = "D POS x=12.250 y=-3.500 heading=271.5 speed=0.75 moving=true";
// Built during static initialization from Text, so it has to stay below Text in this file: objects
// of one file are initialized in the order they are written. The writer, the plain write and the
// replay's recording all use this same string, which keeps their byte rates comparable.
const std::string Payload = Server::MessageJson(Text);

// Count messages of Payload on one channel into Path; the file's size.
uint64_t WriteFile(const std::string& Path, const std::string& Compression, long Count, std::string* Error) {
  unlink(Path.c_str());
  Recording::cMcapWriter File;
  if (!File.Open(Path, Recording::tMcapOptions{"", "bench", Compression, 1024 * 1024}, Error)) return 0;
  const uint16_t Channel = File.AddChannel(File.AddSchema("dravon.Text", "jsonschema", "{}"), "/board", "json", {});
  for (long Index = 0; Index < Count; ++Index)
    File.WriteMessage(Channel, static_cast<uint32_t>(Index), 1000000ull * static_cast<uint64_t>(Index),
                      1000000ull * static_cast<uint64_t>(Index), Payload, Error);
  return File.Close(Error) ? File.GetBytesWritten() : 0;
}

// bytes_per_second: the file's bytes (records, indexes and summary with the
// messages), as the peer's; payload_per_s: the messages' own bytes.
void Writer(benchmark::State& State, const std::string& Compression) {
  if (!Recording::IsAvailable(Compression)) return State.SkipWithError("compression not in this build");
  const std::string Dir = Scratch();
  const long Count = Bench::Scaled(200000, 1000);
  uint64_t Bytes = 0;
  for (auto _ : State) {
    std::string Error;
    Bytes = WriteFile(Dir + "/run.mcap", Compression, Count, &Error);
    if (Bytes == 0) return State.SkipWithError(Error.c_str());
  }
  State.SetItemsProcessed(State.iterations() * Count);
  State.SetBytesProcessed(State.iterations() * static_cast<int64_t>(Bytes));
  State.counters["payload_per_s"] =
      benchmark::Counter(static_cast<double>(State.iterations() * Count) * static_cast<double>(Payload.size()),
                         benchmark::Counter::kIsRate);
  State.counters["file_bytes"] = static_cast<double>(Bytes);
  if (std::system(("rm -rf " + Dir).c_str()) != 0) State.SkipWithError("cleanup");
}

void BM_Writer_None(benchmark::State& State) { Writer(State, ""); }
void BM_Writer_Zstd(benchmark::State& State) { Writer(State, "zstd"); }
void BM_Writer_Lz4(benchmark::State& State) { Writer(State, "lz4"); }

// The peer: the uncompressed writer's own file, its bytes in one buffer,
// written in 1 MiB pieces (what the disk takes of the same bytes).
void BM_PlainWrite(benchmark::State& State) {
  const std::string Dir = Scratch();
  const long Count = Bench::Scaled(200000, 1000);
  std::string Error;
  if (WriteFile(Dir + "/made.mcap", "", Count, &Error) == 0) return State.SkipWithError(Error.c_str());
  std::ifstream Made(Dir + "/made.mcap", std::ios::binary);
  const std::string Buffer((std::istreambuf_iterator<char>(Made)), std::istreambuf_iterator<char>());
  for (auto _ : State) {
    const std::string Path = Dir + "/plain";
    const int Fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (size_t At = 0; At < Buffer.size(); At += 1024 * 1024)
      if (write(Fd, Buffer.data() + At, std::min<size_t>(1024 * 1024, Buffer.size() - At)) < 0) std::abort();
    close(Fd);
  }
  State.SetItemsProcessed(State.iterations() * Count);
  State.SetBytesProcessed(State.iterations() * static_cast<int64_t>(Buffer.size()));
  if (std::system(("rm -rf " + Dir).c_str()) != 0) State.SkipWithError("cleanup");
}

// The whole recorder: one sender taps Count messages (its cost is what the
// router pays), then the recorder writes out what it queued and closes.
void BM_Recorder(benchmark::State& State) {
  std::ostringstream Discard;
  Server::cLog Log(Discard, false);
  Server::cPluginHost Host(Log);
  const long Count = Bench::Scaled(200000, 1000);
  double TapNs = 0;
  for (auto _ : State) {
    Server::tRecordSettings Settings;
    Settings.Directory = Scratch();
    Settings.QueueLimit = static_cast<size_t>(Count);
    Server::cRecorder Recorder(Settings, Host, Log, "bench", {});
    std::string Error;
    if (!Recorder.Start(&Error)) return State.SkipWithError(Error.c_str());
    const auto Start = std::chrono::steady_clock::now();
    const std::string From = "board", None;
    for (long Index = 0; Index < Count; ++Index)
      Recorder.Observe({Server::tObserved::Kind_Plugin, From, None, Text, Server::WallClockNs()});
    TapNs += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - Start).count();
    Recorder.Stop();
    if (Recorder.GetStatus().Dropped != 0) State.SkipWithError("dropped");
    if (std::system(("rm -rf " + Settings.Directory).c_str()) != 0) State.SkipWithError("cleanup");
  }
  State.SetItemsProcessed(State.iterations() * Count);
  State.counters["tap_ns_per_message"] = TapNs / static_cast<double>(State.iterations() * Count);
}

// A text's JSON as the recorder and the live view make it for each message
// (the words split, their values typed, the text escaped), beside
// nlohmann-json making and writing the same object from words given
// already split and typed.
void BM_MessageJson(benchmark::State& State) {
  std::string Out;
  for (auto _ : State) {
    Out.clear();
    Server::AppendMessageJson(&Out, Text);
    benchmark::DoNotOptimize(Out.data());
  }
  if (Out != Payload) State.SkipWithError("not the JSON that MessageJson makes");
  State.SetItemsProcessed(State.iterations());
}

void BM_MessageJson_Nlohmann(benchmark::State& State) {
  std::string Out;
  for (auto _ : State) {
    nlohmann::ordered_json Object;
    Object["text"] = Text;
    Object["x"] = 12.25;
    Object["y"] = -3.5;
    Object["heading"] = 271.5;
    Object["speed"] = 0.75;
    Object["moving"] = true;
    Out = Object.dump();
    benchmark::DoNotOptimize(Out.data());
  }
  if (nlohmann::json::parse(Out) != nlohmann::json::parse(Payload)) State.SkipWithError("not the same object");
  State.SetItemsProcessed(State.iterations());
}

// The host's send path, one sender to 8 subscribers (each drained by a
// thread of its own, as plugins are), with the recorder off and on in turn
// on the same host, boxes and threads, in alternating order (so that
// neither their memory's layout, their processors nor the machine's drift
// takes sides): what recording costs the router.
// items_per_second: both passes; off_per_s and on_per_s each, on_over_off
// the ratio of their rates.
void BM_FanOut1To8(benchmark::State& State) {
  std::ostringstream Discard;
  Server::cLog Log(Discard, false);
  Server::cPluginHost Host(Log);
  const long Messages = Bench::Scaled(300000, 1000);
  const int Subscribers = 8;
  Messages::cMessagesBox* Source = nullptr;
  Host.AttachSubscriber("sender", &Source);
  std::vector<Messages::cMessagesBox*> Boxes(Subscribers, nullptr);
  for (int Index = 0; Index < Subscribers; ++Index) {
    Host.AttachSubscriber("sub" + std::to_string(Index), &Boxes[Index]);
    Host.SubscribeBothWays("sub" + std::to_string(Index), "sender");
  }
  Server::tRecordSettings Settings;
  Settings.Directory = Scratch();
  Settings.QueueLimit = static_cast<size_t>(Messages);
  Server::cRecorder Recorder(Settings, Host, Log, "bench", {});
  std::string Error;
  if (!Recorder.Start(&Error)) return State.SkipWithError(Error.c_str());
  // Each consumer says how many it has taken, after each run of takes; it
  // waits as a plugin's thread does, watching before it sleeps.
  std::vector<std::atomic<long>> Taken(Subscribers);
  std::atomic<bool> Stop{false};
  std::vector<std::thread> Consumers;
  for (int Index = 0; Index < Subscribers; ++Index)
    Consumers.emplace_back([&, Index] {
      Messages::tMessageData Message;
      long Count = 0;
      while (!Stop.load(std::memory_order_relaxed)) {
        Boxes[Index]->WaitForMessage();
        while (Boxes[Index]->Take(&Message)) ++Count;
        Taken[Index].store(Count, std::memory_order_release);
      }
    });
  double Seconds[2] = {0, 0};  // recorder off, on
  long Sent = 0;
  static int Rounds = 0;       // which pass comes first alternates
  for (auto _ : State) {
    const int First = Rounds++ % 2;
    for (int Pass = 0; Pass < 2; ++Pass) {
      const int Recording = Pass ^ First;
      Host.SetObserver(Recording != 0 ? &Recorder : nullptr);
      const auto Start = std::chrono::steady_clock::now();
      for (long Index = 0; Index < Messages; ++Index) Host.SendFromClient(Messages::tMessageData{"sender", Text});
      Sent += Messages;
      for (auto& Count : Taken)
        while (Count.load(std::memory_order_acquire) < Sent) std::this_thread::yield();
      Seconds[Recording] += std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    }
  }
  Host.SetObserver(nullptr);
  Stop = true;
  Host.SendFromClient(Messages::tMessageData{"sender", Text});  // wakes every consumer to see Stop
  for (auto& Consumer : Consumers) Consumer.join();
  Recorder.Stop();
  if (Recorder.GetStatus().Dropped != 0) State.SkipWithError("dropped");
  const double PerPass = static_cast<double>(State.iterations() * Messages);
  State.SetItemsProcessed(State.iterations() * Messages * 2);
  State.counters["off_per_s"] = PerPass / Seconds[0];
  State.counters["on_per_s"] = PerPass / Seconds[1];
  State.counters["on_over_off"] = Seconds[0] / Seconds[1];
  if (std::system(("rm -rf " + Settings.Directory).c_str()) != 0) State.SkipWithError("cleanup");
}

// A replay at rate 1000000 of a recording of 1 ms steps (so that the pace
// never waits): from the file, through the host, to a client's box drained
// by a thread of its own.
void Replay(benchmark::State& State, const std::string& Compression) {
  if (!Recording::IsAvailable(Compression)) return State.SkipWithError("compression not in this build");
  std::ostringstream Discard;
  Server::cLog Log(Discard, false);
  Server::cPluginHost Host(Log);
  const long Count = Bench::Scaled(200000, 1000);
  const std::string Dir = Scratch();
  Server::tReplaySettings Settings;
  Settings.File = Dir + "/field.mcap";
  // At a rate of 1000000 the 199.999 s spanned by 200000 messages shrink to about 0.2 ms, so the
  // run measures the work and not the waiting.
  Settings.Rate = Server::MaxReplayRate;
  // Started paused, so that nothing is played before the first Play inside the timed loop.
  Settings.Paused = true;
  {
    // The block ends the writer's life before PlanReplay opens the file, and Close is checked
    // because the plan needs a finished recording.
    Recording::cMcapWriter File;
    std::string Error;
    if (!File.Open(Settings.File, Recording::tMcapOptions{"", "bench", Compression, 1024 * 1024}, &Error))
      return State.SkipWithError(Error.c_str());
    const uint16_t Channel = File.AddChannel(File.AddSchema("dravon.Text", "jsonschema", "{}"), "/board", "json",
                                             {{"kind", "plugin"}, {"name", "serial"}});
    for (long Index = 0; Index < Count; ++Index)
      File.WriteMessage(Channel, static_cast<uint32_t>(Index), 1000000ull * static_cast<uint64_t>(Index),
                        1000000ull * static_cast<uint64_t>(Index), Payload, &Error);
    if (!File.Close(&Error)) return State.SkipWithError(Error.c_str());
  }
  Server::tReplayPlan Plan;
  std::string Error;
  if (!Server::PlanReplay(Settings, &Plan, &Error)) return State.SkipWithError(Error.c_str());
  Server::cReplayer Replayer(Settings, Plan, Host, Log);
  // The replayer is registered before the watcher subscribes, so that "board", the name the
  // recorded messages are heard under, is there to subscribe to.
  Replayer.Register();
  Messages::cMessagesBox* Box = nullptr;
  Host.AttachSubscriber("watcher", &Box);
  Host.SubscribeBothWays("watcher", "board");
  if (!Replayer.Start(&Error)) return State.SkipWithError(Error.c_str());
  // Hearing the last message does not mean that the replayer has reached its ended state yet. The
  // yield loop at the bottom waits for it, because the next Play starts from the beginning only
  // after the end; without the wait, a following iteration could wait for messages that never
  // come.
  for (auto _ : State) {
    Replayer.Play();  // from the start once it has ended
    Messages::tMessageData Taken;
    for (long Heard = 0; Heard < Count;) {
      Box->WaitForMessage();
      while (Box->Take(&Taken)) ++Heard;
    }
    while (Replayer.GetStatus().State != Server::tReplayStatus::State_Ended) std::this_thread::yield();
  }
  // The replayer stops before the directory with its file is removed.
  Replayer.Stop();
  State.SetItemsProcessed(State.iterations() * Count);
  State.SetBytesProcessed(State.iterations() * Count * static_cast<int64_t>(Payload.size()));
  if (std::system(("rm -rf " + Dir).c_str()) != 0) State.SkipWithError("cleanup");
}

void BM_Replay_None(benchmark::State& State) { Replay(State, ""); }
void BM_Replay_Zstd(benchmark::State& State) { Replay(State, "zstd"); }

}  // namespace

BENCHMARK(BM_MessageJson);
BENCHMARK(BM_MessageJson_Nlohmann);
BENCHMARK(BM_FanOut1To8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Writer_None)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Writer_Zstd)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Writer_Lz4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Recorder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Replay_None)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Replay_Zstd)->Unit(benchmark::kMillisecond)->UseRealTime();

DRAVON_BENCHMARK_MAIN();
