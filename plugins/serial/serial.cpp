// The serial plugin: the robot's controller boards on a real serial port.
//
//   dravon-server -p board -f serial.so -a "device=/dev/ttyUSB0 baud=115200"
//
// Arguments: device=PATH (required), baud=RATE (default 115200; 1200 to
// 921600, the standard rates), wait=0|1 (default 0: a device that cannot be
// opened at start-up refuses the plugin, so the server stops with the reason;
// 1: the plugin starts without it and opens it once it appears, as after a
// loss), queue=N (default 1000: frames waiting for the port at most; "E queue
// full" beyond), repeats=N (default 32: classes repeating at once at most;
// "E too many repeats" beyond), min_interval=MS (default 10: the shortest
// repeat interval; "E interval too short" below). The port is opened raw, 8
// data bits, no parity, one stop bit.
//
// Router messages to the plugin, one serial message each:
//   <kind> <class> [@<ms>] <data>
// kind C (control) or D (debug); class exactly 3 bytes; @<ms> an optional
// repeat interval in milliseconds (@0 stops the repetition of the class);
// the data is everything after the next single space (it may be empty).
// "?" asks for the counters. Messages from the plugin:
//   <kind> <class> <data>   a frame received from the board
//   E <reason>              a message that cannot become a frame (nothing is
//                           sent), "E device lost" when the port fails or
//                           hangs up, "E device back (N dropped)" when it is
//                           open again (N messages could not be sent meanwhile)
//   S <counters>            the answer to "?"
// While the device is missing the plugin tries to open it again every 500 ms;
// repetitions go on and are sent again once it is back.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/serial_port.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>

#include "loader/plugin-api.h"
#include "loader/plugin-support.h"
#include "seriallink/seriallink.h"
#include "threads/threads.h"

namespace {

using namespace Dravon::Plugins;
namespace Serial = Robot::SerialCommunication;

const int ReopenIntervalMs = 500;

bool IsStandardRate(unsigned int Rate) {
  for (unsigned int Standard : {1200u, 2400u, 4800u, 9600u, 19200u, 38400u, 57600u, 115200u, 230400u, 460800u, 921600u})
    if (Rate == Standard) return true;
  return false;
}

// A serial message from its text form; false with *Reason when it cannot
// become a frame.
bool ParseMessage(const std::string& Text, Serial::cMessage* Message, std::string* Reason) {
  if (Text.size() < 5 || (Text[0] != 'C' && Text[0] != 'D') || Text[1] != ' ') {
    *Reason = "expected <C|D> <class> [@<ms>] <data>";
    return false;
  }
  if (Text.size() > 5 && Text[5] != ' ') {
    *Reason = "the class must be exactly 3 bytes";
    return false;
  }
  std::string Class = Text.substr(2, 3);
  std::string Rest = Text.size() > 6 ? Text.substr(6) : "";
  unsigned int Interval = 0;
  if (!Rest.empty() && Rest[0] == '@') {
    size_t Space = Rest.find(' ');
    std::string Number = Rest.substr(1, Space == std::string::npos ? std::string::npos : Space - 1);
    if (Number.empty() || Number.size() > 9 || Number.find_first_not_of("0123456789") != std::string::npos) {
      *Reason = "bad repeat interval " + Rest.substr(0, Space);
      return false;
    }
    Interval = static_cast<unsigned int>(std::stoul(Number));
    Rest = Space == std::string::npos ? "" : Rest.substr(Space + 1);
  }
  if ((Class + Rest).find_first_of(std::string("\x06\x07\n", 3)) != std::string::npos) {
    *Reason = "a frame delimiter byte (6, 7 or 10) in the message";
    return false;
  }
  if (Rest.size() > Serial::MESSAGE_MAXIMAL_DATA_LENGTH) {
    *Reason = "data longer than 255 bytes";
    return false;
  }
  Message->SetType(Text[0] == 'C' ? Serial::Type_ControlMessage : Serial::Type_DebugMessage);
  Message->SetClass(Class);
  Message->SetData(Rest);
  Message->SetRepeatInterval(Serial::FromMiliSeconds(Interval));
  return true;
}

class cSerialPlugin;

// Runs one member function of the plugin on a thread of its own.
class cWorker : public Threads::cThread {
 public:
  cWorker(cSerialPlugin* aPlugin, void (cSerialPlugin::*aBody)()) : Plugin(aPlugin), Body(aBody) {}
  int Main() override {
    (Plugin->*Body)();
    return 0;
  }

 private:
  cSerialPlugin* Plugin;
  void (cSerialPlugin::*Body)();
};

class cSerialPlugin final : public PluginAPI {
 public:
  explicit cSerialPlugin(tPluginID ID) : PluginAPI(std::move(ID)), Link(&Queue), Port(Io) {
    if (pipe2(StopPipe, O_CLOEXEC | O_NONBLOCK) != 0) StopPipe[0] = StopPipe[1] = -1;
  }

  ~cSerialPlugin() {
    Stopping = true;
    char Byte = 0;
    if (StopPipe[1] >= 0 && write(StopPipe[1], &Byte, 1) < 0) {
    }
    Queue.AddLast(Serial::cMessage(Serial::Type_Uninitialized));  // wakes the writer; encodes to nothing
    if (ReaderStarted) Reader.Join();
    if (WriterStarted) Writer.Join();
    ClosePort();
    for (int Fd : StopPipe)
      if (Fd >= 0) close(Fd);
  }

  const std::string GetPluginName() override { return "serial"; }
  const std::string GetPluginAuthor() override { return "Dravon developers"; }
  unsigned int GetPluginVersion() override { return 1; }
  unsigned int GetPluginAPIVersion() override { return PluginAPIVersion; }

  int ProcessArguments(std::string Arguments) override {
    for (const tArgument& Argument : SplitArguments(Arguments)) {
      const std::string &Word = Argument.Word, &Key = Argument.Key, &Value = Argument.Value;
      if (Key == "device" && !Value.empty()) {
        Device = Value;
      } else if (Key == "baud") {
        if (!IsDecimal(Value, 7) || !IsStandardRate(static_cast<unsigned int>(std::stoul(Value)))) {
          Log(LogLevel_Error, "unknown rate \"" + Value + "\"");
          return 2;
        }
        Baud = static_cast<unsigned int>(std::stoul(Value));
      } else if (Key == "wait" && (Value == "0" || Value == "1")) {
        WaitForDevice = Value == "1";
      } else if ((Key == "queue" || Key == "repeats" || Key == "min_interval") && IsDecimal(Value, 9) &&
                 std::stoul(Value) > 0) {
        unsigned int Number = static_cast<unsigned int>(std::stoul(Value));
        (Key == "queue" ? QueueLimit : Key == "repeats" ? RepeatLimit : MinimumIntervalMs) = Number;
      } else {
        Log(LogLevel_Error, "unknown argument \"" + Word + "\" (device=PATH baud=RATE wait=0|1 queue=N repeats=N min_interval=MS)");
        return 1;
      }
    }
    if (Device.empty()) {
      Log(LogLevel_Error, "no device given (device=PATH)");
      return 1;
    }
    Queue.SetCapacity(QueueLimit);
    std::string Error;
    if (!OpenPort(&Error) && !WaitForDevice) {
      Log(LogLevel_Error, "cannot open " + Device + ": " + Error);
      return 3;
    }
    ReaderStarted = Reader.Start() == Threads::Start_OK;
    WriterStarted = Writer.Start() == Threads::Start_OK;
    return ReaderStarted && WriterStarted ? 0 : 4;
  }

  int Main() override {
    tMessageData Message;
    for (;;) {
      WaitForMessage();
      while (GetMessage(&Message)) Handle(Message.Message);
    }
  }

  // The reader: feeds received bytes to the link; reopens a lost device.
  void Read() {
    Serial::tByte Buffer[4096];
    while (!Stopping) {
      int Fd = PortFd.load();
      if (Fd < 0) {
        pollfd Stop{StopPipe[0], POLLIN, 0};
        if (poll(&Stop, 1, ReopenIntervalMs) != 0) return;
        std::string Error;
        if (OpenPort(&Error))
          SendMessage("E device back (" + std::to_string(DroppedSinceLoss.exchange(0)) + " dropped)");
        continue;
      }
      pollfd Fds[2] = {{Fd, POLLIN, 0}, {StopPipe[0], POLLIN, 0}};
      if (poll(Fds, 2, -1) < 0) continue;
      if (Fds[1].revents != 0) return;
      ssize_t Length = read(Fd, Buffer, sizeof(Buffer));
      if (Length < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (Length <= 0) {
        LoseDevice();
        continue;
      }
      Receive(Buffer, static_cast<size_t>(Length));
    }
  }

  // The writer: drains the queue onto the port.
  void Write() {
    while (!Stopping) {
      Queue.WaitForMessage();
      Serial::cMessage Message;
      while (!Stopping && Queue.GetFirst(&Message) == Serial::GetFirst_OK) {
        std::string Frame = Message.ToRAW().GetRAW();
        if (Frame.empty()) continue;  // checked before queueing; a stop wake-up
        if (!WriteFrame(Frame)) {
          ++Dropped;
          ++DroppedSinceLoss;
        } else {
          ++FramesSent;
        }
      }
    }
  }

 private:

  bool OpenPort(std::string* Error) {
    Threads::cMutexLock Lock(&PortMutex);
    asio::error_code Failure;
    Port.open(Device, Failure);
    if (!Failure) Port.set_option(asio::serial_port_base::baud_rate(Baud), Failure);
    if (!Failure) Port.set_option(asio::serial_port_base::character_size(8), Failure);
    if (!Failure) Port.set_option(asio::serial_port_base::parity(asio::serial_port_base::parity::none), Failure);
    if (!Failure) Port.set_option(asio::serial_port_base::stop_bits(asio::serial_port_base::stop_bits::one), Failure);
    if (!Failure)
      Port.set_option(asio::serial_port_base::flow_control(asio::serial_port_base::flow_control::none), Failure);
    if (Failure) {
      *Error = Failure.message();
      asio::error_code Ignored;
      Port.close(Ignored);
      return false;
    }
    int Fd = Port.native_handle();
    fcntl(Fd, F_SETFL, fcntl(Fd, F_GETFL) | O_NONBLOCK);
    PortFd = Fd;
    return true;
  }

  void ClosePort() {
    Threads::cMutexLock Lock(&PortMutex);
    PortFd = -1;
    asio::error_code Ignored;
    Port.close(Ignored);
  }

  // Reported once per loss; the reader then reopens the device.
  void LoseDevice() {
    if (PortFd.load() < 0) return;
    ClosePort();
    SendMessage("E device lost");
  }

  bool WriteFrame(const std::string& Frame) {
    Threads::cMutexLock Lock(&PortMutex);
    size_t Done = 0;
    while (Done < Frame.size()) {
      int Fd = PortFd.load();
      if (Fd < 0 || Stopping) return false;
      ssize_t Written = write(Fd, Frame.data() + Done, Frame.size() - Done);
      if (Written > 0) {
        Done += static_cast<size_t>(Written);
      } else if (Written < 0 && errno == EAGAIN) {
        pollfd Out{Fd, POLLOUT, 0};
        poll(&Out, 1, 100);  // bounded, so that a stop is noticed
      } else {
        // The reader sees the hang-up too and reports the loss once.
        return false;
      }
    }
    return true;
  }

  // A block read from the port: assembled under the link's lock in one
  // pass; the decoded messages go out after it, in order.
  void Receive(const Serial::tByte* Bytes, size_t Length) {
    Serial::tReceiveCounts Counts;
    Decoded.clear();
    {
      Threads::cMutexLock Lock(&LinkMutex);
      Link.ReceiveBytes(Bytes, Length, &Counts, &Decoded);
    }
    FramesDecoded += Counts[Serial::ReceiveByte_MessageReceived];
    BytesDiscarded += Counts[Serial::ReceiveByte_ErrorOutsideFrame];
    // Frames that grew too long count with the frames cut short.
    FramesInterrupted += Counts[Serial::ReceiveByte_ErrorFrameInterrupted] + Counts[Serial::ReceiveByte_ErrorFrameTooLong];
    FramesCorrupted += Counts[Serial::ReceiveByte_ErrorFrameCorrupted];
    FramesBadLengthField += Counts[Serial::ReceiveByte_ErrorIncorrectDataField];
    FramesBadDataLength += Counts[Serial::ReceiveByte_ErrorIncorrectDataLength];
    // Counted first: a status asked for after a message came counts it.
    for (Serial::cMessage& Message : Decoded)
      SendMessage(std::string(Message.GetType() == Serial::Type_DebugMessage ? "D " : "C ") + Message.GetClass() +
                  " " + Message.GetData());
  }

  void Handle(const std::string& Text) {
    if (Text == "?") {
      SendMessage("S decoded=" + std::to_string(FramesDecoded) + " discarded_bytes=" + std::to_string(BytesDiscarded) +
                  " interrupted=" + std::to_string(FramesInterrupted) + " corrupted=" +
                  std::to_string(FramesCorrupted) + " bad_length_field=" + std::to_string(FramesBadLengthField) +
                  " bad_data_length=" + std::to_string(FramesBadDataLength) +
                  " refused=" + std::to_string(MessagesRefused) + " sent=" + std::to_string(FramesSent) +
                  " dropped=" + std::to_string(Dropped + Queue.GetDroppedCount()) + " device=" + (PortFd.load() >= 0 ? "open" : "missing"));
      return;
    }
    Serial::cMessage Message;
    std::string Reason;
    if (!ParseMessage(Text, &Message, &Reason)) {
      ++MessagesRefused;
      SendMessage("E " + Reason);
      return;
    }
    const int Interval = Serial::IntervalInMiliSeconds(Message.GetRepeatInterval());
    const std::string Class = Message.GetClass();
    if (Interval > 0 && static_cast<unsigned int>(Interval) < MinimumIntervalMs) {
      ++MessagesRefused;
      SendMessage("E interval too short (at least " + std::to_string(MinimumIntervalMs) + " ms)");
      return;
    }
    if (Interval > 0 && Repeating.count(Class) == 0 && Repeating.size() >= RepeatLimit) {
      ++MessagesRefused;
      SendMessage("E too many repeats (at most " + std::to_string(RepeatLimit) + " classes)");
      return;
    }
    Serial::tSetOutgoingResult Result;
    {
      Threads::cMutexLock Lock(&LinkMutex);
      Result = Link.SetOutgoing(Message);
    }
    // A new message of a class ends its repetition, or starts a new one,
    // also when the queue had no room for the message itself.
    if (Interval > 0 && Result != Serial::SetOutgoing_ErrorRepeatNotStarted)
      Repeating.insert(Class);
    else
      Repeating.erase(Class);
    if (Result == Serial::SetOutgoing_ErrorQueueFull) {
      SendMessage("E queue full (" + std::to_string(QueueLimit) + " frames wait for the port)");
    } else if (Result == Serial::SetOutgoing_ErrorRepeatNotStarted) {
      SendMessage("E repetition cannot be started (out of threads)");
    }
  }

  std::string Device;
  unsigned int Baud = 115200;
  bool WaitForDevice = false;
  unsigned int QueueLimit = 1000;
  unsigned int RepeatLimit = 32;
  unsigned int MinimumIntervalMs = 10;
  std::set<std::string> Repeating;  // classes that repeat; Main's thread only

  Serial::cMessagesQueue Queue;       // outlives Link
  Threads::cMutex LinkMutex;          // serialises the facade's calls
  Serial::cSerialCommunication Link;  // guarded by LinkMutex

  asio::io_context Io;
  Threads::cMutex PortMutex;    // guards opening, closing and writing
  asio::serial_port Port;       // guarded by PortMutex
  std::atomic<int> PortFd{-1};  // -1 while the device is missing
  int StopPipe[2];
  std::atomic<bool> Stopping{false};

  cWorker Reader{this, &cSerialPlugin::Read};
  cWorker Writer{this, &cSerialPlugin::Write};
  bool ReaderStarted = false, WriterStarted = false;

  std::vector<Serial::cMessage> Decoded;  // the reader's, reused
  std::atomic<unsigned long> FramesDecoded{0}, BytesDiscarded{0}, FramesInterrupted{0}, FramesCorrupted{0},
      FramesBadLengthField{0}, FramesBadDataLength{0}, MessagesRefused{0}, FramesSent{0}, Dropped{0},
      DroppedSinceLoss{0};
};

}  // namespace

DRAVON_PLUGIN(cSerialPlugin)
