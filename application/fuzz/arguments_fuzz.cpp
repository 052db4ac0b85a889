// Random command lines through cProgramArguments: nothing may crash, and what
// it stores must be sound. The front end ends the process on a fatal command
// line (PrintError); exit is wrapped at link time so that such a line ends
// only this input.
#include <getopt.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "application/application.h"

namespace {

struct tExited {
  int Status;
};

void Require(bool Condition) {
  if (!Condition) std::abort();
}

bool InInput = false;  // inside LLVMFuzzerTestOneInput

}  // namespace

// Linked with -Wl,--wrap=exit: every exit comes here. The front end's, during
// an input, ends that input; libFuzzer's own ends the process.
extern "C" [[noreturn]] void __real_exit(int Status);
extern "C" [[noreturn]] void __wrap_exit(int Status) {
  if (!InInput) __real_exit(Status);
  throw tExited{Status};
}

namespace {
struct cInInput {
  cInInput() { InInput = true; }
  ~cInInput() { InInput = false; }
};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  opterr = 0;  // the scanner's diagnostics would only be noise here
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  // Words separated by NUL bytes, at most 64 of them.
  std::vector<std::string> Words{"dravon-server"};
  std::string Word;
  for (size_t Index = 0; Index < Size && Words.size() < 64; ++Index) {
    if (Data[Index] == 0) {
      Words.push_back(Word);
      Word.clear();
    } else {
      Word.push_back(static_cast<char>(Data[Index]));
    }
  }
  if (!Word.empty() && Words.size() < 64) Words.push_back(Word);
  std::vector<char*> Argv;
  for (auto& Each : Words) Argv.push_back(&Each[0]);
  Argv.push_back(nullptr);

  optind = 0;  // every input is parsed afresh
  cInInput Inside;
  try {
    Dravon::cProgramArguments Arguments(static_cast<int>(Words.size()), Argv.data());
    std::set<std::string> IDs;
    for (unsigned int Index = 0; Index < Arguments.GetPluginsCallSize(); ++Index) {
      Dravon::cPluginCall* Call = Arguments[Index];
      Require(Call->IsComplete());
      Require(IDs.insert(Call->GetPluginID()).second);
    }
    for (const auto& Dropped : Arguments.GetDroppedPluginIDs()) Require(IDs.count(Dropped) == 1);
    if (!Arguments.IsOptionGiven('t')) Require(Arguments.GetTcpPort() == 8684);
  } catch (const tExited& Exited) {
    Require(Exited.Status == 1);  // the front end's only way to fail
  }
  return 0;
}
