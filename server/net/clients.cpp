#include "server/net/network-internal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Dravon {
namespace Server {

// ---- delivery ----

// What one turn of a client's delivery writes at most before the other
// clients get theirs.
const size_t DeliveryShareBytes = 65536;

bool cClient::StartDelivery(std::string* Error) {
  // Starts readable: what a plugin sent to the new subscriber before its
  // signal was set is delivered too.
  int Descriptor = ::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
  if (Descriptor < 0) {
    *Error = std::strerror(errno);
    return false;
  }
  Signal.reset(new asio::posix::stream_descriptor(Io, Descriptor));
  Box->SetSignal(Descriptor);
  auto Self = shared_from_this();
  asio::post(Io, [Self] {
    if (!Self->Disconnected) Self->WaitForDeliveries();
  });
  return true;
}

void cClient::StopDelivery() {
  if (!Signal) return;
  asio::error_code Ignored;
  Signal->close(Ignored);  // the waiting handler runs with operation_aborted
  Signal.reset();
}

void cClient::WaitForDeliveries() {
  auto Self = shared_from_this();
  // Reading the count (rather than waiting for readiness and reading then)
  // keeps the descriptor's registration with the reactor as it is.
  Signal->async_read_some(asio::buffer(&SignalCount, sizeof SignalCount), [Self](const asio::error_code& Error, size_t) {
    if (Error || Self->Disconnected) return;
    // Re-armed before taking: what comes in from now on signals again.
    Self->Box->ArmSignal();
    Self->Service.Guarded(Self, [&Self] { Self->Deliver(); });
  });
}

void cClient::Deliver() {
  Batch.clear();
  while (Batch.size() < DeliveryShareBytes && Box->Take(&Taken))
    LineProtocol::AppendDelivery(&Batch, Taken.From, Taken.Message);
  if (!Batch.empty()) Write(Batch);
  if (Disconnected) return;
  if (Box->GetWaiting() == 0) {
    WaitForDeliveries();
    return;
  }
  // More than a share waits: the next turn after what else is ready.
  auto Self = shared_from_this();
  asio::post(Io, [Self] {
    if (!Self->Disconnected) Self->Service.Guarded(Self, [&Self] { Self->Deliver(); });
  });
}

bool cClient::HandleLines(bool Whole) {
  std::string Line;
  while (!Disconnected && !Ending && !Held) {
    cLineSplitter::tResult Result = Lines.Next(&Line);
    if (Result == cLineSplitter::Line_NeedMore && Whole) {
      Whole = false;
      Result = Lines.Finish(&Line);
    }
    if (Result == cLineSplitter::Line_NeedMore) return true;
    if (Result == cLineSplitter::Line_TooLong) {
      RefuseLongLine();
      return false;
    }
    Service.Handle(shared_from_this(), Line);
  }
  return false;
}

void cClient::HoldInput(const char* Data, size_t Length) {
  if (KeepsHeldInput && HeldInput.size() < MostHeldInputs) {
    HeldInput.emplace_back(Data, Length);
    return;
  }
  Service.DropHeldInput(*this);
}

void cClient::TakeHeldInput() {
  while (!Held && !Disconnected && !Ending && !HeldInput.empty()) {
    const std::string Input = std::move(HeldInput.front());
    HeldInput.pop_front();
    TakeInput(Input.data(), Input.size());
  }
}

void cClient::RefuseLongLine() {
  Write("ERROR line too long\n");
  Ending = true;
  CloseWhenFlushed("line too long");  // reads no more
}

}  // namespace Server
}  // namespace Dravon
