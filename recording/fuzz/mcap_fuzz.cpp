// libFuzzer harness of the MCAP reader (clang only): any bytes as a file,
// read to the end, skips and faults included. scripts/fuzz.sh runs it with a
// bound on memory, so a size a file declares cannot make the reader take it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "recording/mcap-reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const int Fd = memfd_create("mcap", MFD_CLOEXEC);
  if (Fd < 0) return 0;
  size_t Done = 0;
  while (Done < Size) {
    const ssize_t Put = write(Fd, Data + Done, Size - Done);
    if (Put <= 0) break;
    Done += static_cast<size_t>(Put);
  }
  Dravon::Recording::cMcapReader Reader;
  std::string Error;
  if (Reader.Open("/proc/self/fd/" + std::to_string(Fd), &Error)) {
    Dravon::Recording::tMcapMessage Message;
    Dravon::Recording::cMcapReader::tNext Next;
    int Steps = 0;
    while ((Next = Reader.Next(&Message, &Error)) == Dravon::Recording::cMcapReader::Next_Message ||
           Next == Dravon::Recording::cMcapReader::Next_Skipped)
      if (++Steps > 1000000) __builtin_trap();  // a reader that does not end
  }
  close(Fd);
  return 0;
}
