/*
 * Carries lines between network clients and the plugin host on a few threads, each running an Asio
 * context of its own. A new connection or an unknown datagram sender becomes a client, which Admit
 * attaches to the host and enters in the tables; Disconnect undoes that. A client's lines pass
 * through Handle to the commands, either at once, after a delay or on a separate thread, and the
 * replies are written on the client's own context. ClientsMutex guards the table of clients, while
 * the UDP table belongs to the first context's thread. Bind comes before Serve, and Stop ends the
 * clients before it joins the threads.
 */
#include "server/net/network.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "application/log-limit.h"
#include "threads/spin.h"
#include "server/net/network-internal-clients.h"
#include "server/net/live-view.h"
#include "server/net/network-internal.h"

namespace Dravon {
namespace Server {


// ---- the service ----

bool cNetworkCore::Bind(std::string* Error) {
  // Both ports carry over from one address to the next. With TcpPort 0 and two addresses, the
  // first bind may get 40123; Tcp then holds 40123 and the second address binds that number too.
  unsigned short Tcp = Settings.TcpPort, Udp = Settings.UdpPort;
  for (const std::string& Address : Settings.Listen) {
    asio::error_code Failure;
    // The comma drops the parsed address and tests the error alone. Nothing is resolved here, so a
    // host name such as "localhost" is refused.
    if (asio::ip::make_address(Address, Failure), Failure) {
      *Error = "Listen address " + Address + " is not an IP address";
    } else {
      Acceptors.emplace_back(new tcp::acceptor(Io));
      if (!OpenAndBind<tcp::acceptor, tcp>(*Acceptors.back(), Address, Tcp, Failure)) {
        *Error = "Cannot listen on " + PortName("TCP", Address, Tcp) + ": " + Failure.message();
      } else {
        Tcp = Acceptors.back()->local_endpoint().port();
        UdpListeners.emplace_back(new tUdpListener(Io));
        if (!OpenAndBind<udp::socket, udp>(UdpListeners.back()->Socket, Address, Udp, Failure))
          *Error = "Cannot listen on " + PortName("UDP", Address, Udp) + ": " + Failure.message();
        else
          Udp = UdpListeners.back()->Socket.local_endpoint().port();
      }
    }
    // One failure gives up the listeners of the earlier addresses too. Clearing the lists closes
    // their sockets, so a later Bind starts from nothing.
    if (Failure) {
      Acceptors.clear();
      UdpListeners.clear();
      return false;
    }
    Log.Info("Listening on " + PortName("TCP", Address, Tcp));
    Log.Info("Listening on " + PortName("UDP", Address, Udp));
  }
  TcpPort = Tcp;
  UdpPort = Udp;
  if (Web) {
    if (!Web->Bind(Error)) {
      // Dropping the web service, and not just its socket, lets the service's face make a new one
      // at the next Bind.
      Web.reset();
      Acceptors.clear();
      UdpListeners.clear();
      return false;
    }
    WebPort = Web->GetPort();
  }
  return true;
}

void cNetworkCore::Serve() {
  // The guard counts as work, so Io does not end when no operation is pending. Stop releases it.
  Work.reset(new asio::executor_work_guard<asio::io_context::executor_type>(Io.get_executor()));
  // Contexts is still empty here, so NextContext gives Io for the first connection of each
  // listener. No handler runs before the network thread starts below.
  for (auto& Acceptor : Acceptors) Accept(*Acceptor);
  for (auto& Listener : UdpListeners) ReceiveDatagram(*Listener);
  if (Web) Web->Serve();
  // With Threads 0, one processor gives 1 / 2 = 0, raised to 1; six give 3; sixteen give 8, cut to
  // 4. The first thread runs Io, so the loop below starts at 1 and makes one context fewer than
  // there are threads.
  const unsigned int Threads =
      Settings.Threads != 0 ? Settings.Threads : std::min(4u, std::max(1u, Threads::ProcessorCount() / 2));
  // Held in reserve for AfterFailedAccept, which gives it up when the process has no descriptor
  // left for a waiting connection.
  if (SpareDescriptor < 0) SpareDescriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (unsigned int Index = 1; Index < Threads; ++Index) {
    // Each context is allocated on its own, so the reference its thread keeps stays valid while
    // the vector grows.
    Contexts.emplace_back(new tContext);
    asio::io_context& Context = Contexts.back()->Io;
    // Asio makes a context's reactor (an epoll descriptor, an eventfd) when
    // the first socket comes to it: made now, so that running out of
    // descriptors later cannot make the first client's socket throw.
    { tcp::socket Warm(Context); }
    Contexts.back()->Thread = std::thread([this, &Context] { Run(Context, Log, &HandlerFailures); });
    Name(Contexts.back()->Thread);
  }
  // Started last: its accept handlers read Contexts through NextContext without a lock, so the
  // vector has to be complete by now.
  NetworkThread = std::thread([this] { Run(Io, Log, &HandlerFailures); });
  Name(NetworkThread);
}

// As top -H and gdb show it, from the moment Serve returns.
void cNetworkCore::Name(std::thread& Thread) {
  // Linux takes at most 15 characters for a thread name and refuses a longer one; this has 14.
  pthread_setname_np(Thread.native_handle(), "dravon-network");
}

asio::io_context& cNetworkCore::NextContext() {
  // Takes the contexts in turn, with Io as number 0. With three in Contexts the order is Io, 0, 1,
  // 2, then Io again.
  size_t Index = NextContextIndex++ % (Contexts.size() + 1);
  return Index == 0 ? Io : Contexts[Index - 1]->Io;
}

namespace {

// Runs the context until it stops; what a handler throws passes through.
void RunUntilStopped(asio::io_context& Context) {
  Threads::cSpinner Spinner;
  for (;;) {
    // Work that comes in quick succession (a reply through a plugin, the
    // next request of a client) is looked for a little before sleeping.
    // Between looks the processor is offered to whatever else is ready to
    // run (a plugin, a client, another network thread): with more threads
    // than processors a look would otherwise keep them waiting; with a
    // processor to spare the offer returns at once.
    bool Ended = false;
    Spinner.SpinThenSleep(
        [&Context] {
          // poll runs what is ready without waiting and returns how many handlers that was;
          // anything but 0 counts as work found. The second function given to the spinner sleeps
          // in run_one, which returns 0 once the context has no work left.
          if (Context.poll() != 0) return true;
          std::this_thread::yield();
          return false;
        },
        [&] { Ended = Context.stopped() || Context.run_one() == 0; });
    // A poll may run the last handler and so stop the context while Ended is still false, so the
    // context itself is asked too.
    if (Ended || Context.stopped()) return;
  }
}

}  // namespace

void cNetworkCore::Run(asio::io_context& Context, cLog& Log, std::atomic<unsigned long>* Failures) {
  cLogLimit Limit;
  for (;;) {
    std::string What;
    try {
      RunUntilStopped(Context);
      return;
    } catch (const std::exception& Exception) {
      // The text is copied because the exception is gone once the catch block ends.
      What = Exception.what();
    }
    // The context stays usable after a handler threw: run it again.
    Failures->fetch_add(1, std::memory_order_relaxed);
    std::string Text = "Network thread: a handler failed: ";
    LineProtocol::AppendEscaped(&Text, What);
    if (Limit.Pass(&Text)) Log.Error(Text + "; going on");
  }
}

// The thread is joinable only between Serve and the join below, so a call before Serve or a second
// call does nothing. The closing itself is posted to Io, whose thread uses the listeners and the
// UDP table.
void cNetworkCore::Stop() {
  if (!NetworkThread.joinable()) return;
  asio::post(Io, [this] {
    // No client comes any more; those there go first, each on its own
    // thread: they are subscribers of the host.
    asio::error_code Ignored;
    for (auto& Acceptor : Acceptors) Acceptor->close(Ignored);
    for (auto& Listener : UdpListeners) Listener->Socket.close(Ignored);
    std::vector<std::shared_ptr<cClient>> Remaining;
    {
      std::lock_guard<std::mutex> Lock(ClientsMutex);
      // Copied first, because Disconnect takes ClientsMutex itself and erases from Clients:
      // calling it inside this loop would lock the mutex twice and spoil the iteration.
      for (const auto& Entry : Clients) Remaining.push_back(Entry.second);
    }
    for (const auto& Client : Remaining) {
      if (&Client->Io == &Io)
        Disconnect(Client, "server stopping");
      else
        asio::post(Client->Io, [this, Client] { Disconnect(Client, "server stopping"); });
    }
    if (Web) Web->Stop();
    // Released after the disconnects are posted. Io then ends by itself when its last handler has
    // run, and nothing has to be aborted.
    Work.reset();
    // A context ends once what was posted to it has run.
    for (auto& Context : Contexts) Context->Work.reset();
  });
  // The first thread is joined before the others, since its posted handler is what releases their
  // guards.
  NetworkThread.join();
  for (auto& Context : Contexts) Context->Thread.join();
  // A RESTART under way ends within its own bound; its reply goes nowhere.
  Apart.Stop();
  // Freed after Apart's threads have ended: a job that finishes late still posts its reply to its
  // client's Io, which may be one of these contexts.
  Contexts.clear();
  if (SpareDescriptor >= 0) close(SpareDescriptor);
  SpareDescriptor = -1;
}

bool cNetworkCore::Admit(const std::shared_ptr<cClient>& Client, bool Authenticated) {
  // With an empty Token everyone counts as authenticated, whatever the caller passes.
  Client->Authenticated = Settings.Token.empty() || Authenticated;
  if (Client->IsUdp()) {
    // UDP peers have a table of their own: the one heard least recently
    // makes room, so datagrams from many ports cannot lock TCP clients out.
    if (UdpClients.size() >= Settings.MaxUdpPeers && !UdpClients.empty()) {
      auto Oldest = std::min_element(UdpClients.begin(), UdpClients.end(), [](const auto& A, const auto& B) {
        return static_cast<cUdpClient&>(*A.second).LastHeard < static_cast<cUdpClient&>(*B.second).LastHeard;
      });
      // The newcomer cannot be picked here, because ReceiveDatagram enters it in UdpClients after
      // Admit has returned.
      Disconnect(Oldest->second, "heard least recently of too many UDP peers");
    }
  } else if (ClientCount.load() - UdpClients.size() >= Settings.MaxClients && !MakeRoom(Client, true)) {
    // (Only this thread adds clients: the count cannot grow meanwhile.)
    ++ClientsRefused;
    Client->Write("ERROR too many clients\n");
    return false;
  }
  while (!Host.AttachSubscriber(Client->ID, &Client->Box)) Client->ID += "#" + std::to_string(++Serial);
  std::string Error;
  if (!Client->StartDelivery(&Error)) {
    // The client is not in Clients yet, so undoing the attach is enough and Disconnect is not
    // needed.
    Host.DetachSubscriber(Client->ID);
    ++ClientsRefused;
    Log.Error("Client " + Client->ID + " refused: no event descriptor for it: " + Error);
    Client->Write("ERROR server busy\n");
    return false;
  }
  {
    std::lock_guard<std::mutex> Lock(ClientsMutex);
    // Entered once delivery runs and the ID is final, since Disconnect looks the client up by that
    // ID.
    Clients[Client->ID] = Client;
    ClientCount = Clients.size();
  }
  ++ClientsInTotal;
  Log.Info("Client " + Client->ID + " connected");
  if (!Client->Authenticated) {
    // The table had room, so this call just holds the unauthenticated clients to their share; its
    // result does not matter to the newcomer.
    if (!Client->IsUdp()) MakeRoom(Client, false);
    StartAuthTimer(Client);
  } else if (!Client->IsUdp()) {  // a UDP peer is welcomed once it is proven
    if (!Settings.Token.empty()) Log.Info("Client " + Client->ID + " authenticated");
    if (Client->HearsPlugins()) Commands.Welcome(Client->ID);
  }
  return true;
}

// Picks the longest-waiting unauthenticated connection and has it cut; false means nobody was cut.
// With TableFull a single candidate is enough, otherwise there must be Limit of them beside
// Client. Without a Token everyone is authenticated and there is no one to pick.
bool cNetworkCore::MakeRoom(const std::shared_ptr<cClient>& Client, bool TableFull) {
  if (Settings.Token.empty()) return false;
  // MaxClients 64 gives 32: with 32 others waiting, the newcomer is the 33rd and the oldest goes.
  // The lower bound keeps MaxClients 1 from giving 0.
  const size_t Limit = std::max<size_t>(1, Settings.MaxClients / 2);
  std::shared_ptr<cClient> Oldest;
  size_t Waiting = 0;
  {
    std::lock_guard<std::mutex> Lock(ClientsMutex);
    for (const auto& Entry : Clients) {
      const std::shared_ptr<cClient>& Other = Entry.second;
      // A client already chosen may still be in the table, since its cut is only posted. Skipping
      // it keeps one cut from being counted for two newcomers.
      if (Other == Client || Other->IsUdp() || Other->Authenticated || Other->Evicted) continue;
      ++Waiting;
      if (!Oldest || Other->AdmittedAt < Oldest->AdmittedAt) Oldest = Other;
    }
  }
  if (!Oldest || (!TableFull && Waiting < Limit)) return false;
  Oldest->Evicted = true;
  ++ClientsCutUnauthenticated;
  Log.Warning("Client " + Oldest->ID + " cut: not authenticated, and a newer client needs its slot");
  // Disconnect runs on the client's own thread. An AUTH may have succeeded there since the choice
  // was made, so it is checked again, and such a client stays.
  asio::post(Oldest->Io, [this, Oldest] {
    if (!Oldest->Authenticated) Disconnect(Oldest, "not authenticated; its slot went to a newer client");
  });
  return true;
}

// Admit may run on another thread than the client's, so the timer is made in a handler posted to
// the client's context, where Disconnect cancels it.
void cNetworkCore::StartAuthTimer(const std::shared_ptr<cClient>& Client) {
  asio::post(Client->Io, [this, Client] {
    if (Client->Disconnected || Client->Authenticated) return;
    Client->AuthTimer.reset(new asio::steady_timer(Client->Io, std::chrono::milliseconds(Settings.AuthTimeoutMs)));
    // The client owns the timer; a shared pointer in the timer's handler would keep a departed
    // client alive until that handler has run.
    std::weak_ptr<cClient> Weak = Client;
    Client->AuthTimer->async_wait([this, Weak](const asio::error_code& Error) {
      auto Self = Weak.lock();
      // Error is set when Disconnect cancelled the timer in time. The flags cover an expiry that
      // was already queued when the client left, authenticated or began to end.
      if (Error || !Self || Self->Disconnected || Self->Authenticated || Self->Ending) return;
      ++ClientsCutUnauthenticated;
      Log.Warning("Client " + Self->ID + " cut: not authenticated within " + std::to_string(Settings.AuthTimeoutMs) +
                  " ms");
      Self->Write("ERROR not authenticated\n");
      Close(Self, "not authenticated in time");
    });
  });
}

// Ends a client after its output, where Disconnect ends it at once. Ending is set first, so that
// neither the AUTH timer nor a Resume acts on a client that is on its way out.
void cNetworkCore::Close(const std::shared_ptr<cClient>& Client, const char* Why) {
  Client->Ending = true;
  Client->CloseWhenFlushed(Why);
}

// Takes the pointer by value: Admit passes the one stored in UdpClients, and the erase below
// destroys that entry while the client is still needed for the log. Several paths may end the same
// client, and the flag makes all but the first do nothing.
void cNetworkCore::Disconnect(std::shared_ptr<cClient> Client, const char* Why) {
  if (Client->Disconnected) return;
  Client->Disconnected = true;
  {
    std::lock_guard<std::mutex> Lock(ClientsMutex);
    auto Entry = Clients.find(Client->ID);
    // The pointer is compared as well as the ID, so an entry that belongs to another client is
    // left alone.
    if (Entry != Clients.end() && Entry->second == Client) Clients.erase(Entry);
    ClientCount = Clients.size();
  }
  // The detach frees the ID for a newcomer, so it comes after the table entry is gone.
  Host.DetachSubscriber(Client->ID);  // no producer signals the client from here on
  if (Client->AuthTimer) Client->AuthTimer->cancel();
  Client->StopDelivery();
  Client->Close();
  if (Client->IsUdp()) UdpClients.erase(static_cast<cUdpClient&>(*Client).Peer);
  Log.Info("Client " + Client->ID + " disconnected (" + Why + ")");
}

// Keeps one accept pending for this listener. The context is chosen beforehand, because the new
// socket is bound to it for life, while the handler runs on the listener's own thread.
void cNetworkCore::Accept(tcp::acceptor& Acceptor) {
  asio::io_context& Context = NextContext();
  Acceptor.async_accept(Context, [this, &Acceptor, &Context](const asio::error_code& Error, tcp::socket Socket) {
    // This return skips the Accept at the end, so the way to go on is handed over as a function.
    if (Error) return AfterFailedAccept(Error, Acceptor, [this, &Acceptor] { Accept(Acceptor); });
    try {
      asio::error_code Ignored;
      // A peer may be gone already. With an error argument the call then yields a default endpoint
      // instead of throwing.
      tcp::endpoint Peer = Socket.remote_endpoint(Ignored);
      // Replies are short lines; without this the kernel may hold one back until earlier data is
      // acknowledged.
      Socket.set_option(tcp::no_delay(true), Ignored);
      std::string ID = "tcp:" + AddressText(Peer.address()) + ":" + std::to_string(Peer.port());
      auto Client = std::make_shared<cTcpClient>(*this, Context, ID, std::move(Socket));
      // Made from the address without the port, so that connections from one host share the key.
      Client->Address = GuardKey(Peer.address());
      // The socket is another thread's, but nothing runs on it until Read is
      // posted there; a refusal is a line a fresh socket takes at once.
      if (Admit(Client))
        asio::post(Context, [Client] {
          // Stop or MakeRoom may have disconnected the client before this handler had its turn.
          if (!Client->Disconnected) Client->Read();
        });
      else
        Client->Close();
    } catch (const std::exception& Failure) {
      // That connection is lost; the next ones are accepted all the same.
      HandlerFailures.fetch_add(1, std::memory_order_relaxed);
      std::string Text = std::string("Cannot take a new connection: ") + Failure.what();
      if (AcceptFailures.Pass(&Text)) Log.Error(Text);
    }
    Accept(Acceptor);
  });
}

// Goes on after a failed accept, unless the listener was closed. When the process is out of
// descriptors, the connection stays queued and each new try would fail on it again; giving up the
// spare one lets it be accepted and closed at once, which also tells the peer.
void cNetworkCore::AfterFailedAccept(const asio::error_code& Error, tcp::acceptor& Acceptor,
                                                         std::function<void()> Again) {
  if (Error == asio::error::operation_aborted || !Acceptor.is_open()) return;
  AcceptFailuresCounted.fetch_add(1, std::memory_order_relaxed);
  std::string Text = "Cannot accept a connection: " + Error.message() + "; trying again";
  if (Error == asio::error::no_descriptors && SpareDescriptor >= 0) {
    close(SpareDescriptor);
    const int Shed = ::accept4(Acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (Shed >= 0) {
      close(Shed);
      ConnectionsShed.fetch_add(1, std::memory_order_relaxed);
      Text += " (a waiting connection was closed to make way)";
    }
    SpareDescriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  if (AcceptFailures.Pass(&Text)) Log.Warning(Text);
  // The pause keeps a lasting failure from becoming a busy loop. The handler holds the timer's
  // only lasting reference, and while it is pending it can delay the end of Io by up to 100 ms.
  auto Retry = std::make_shared<asio::steady_timer>(Acceptor.get_executor(), std::chrono::milliseconds(100));
  Retry->async_wait([&Acceptor, Retry, Again](const asio::error_code& Waited) {
    if (!Waited && Acceptor.is_open()) Again();
  });
}

// One receive is pending per listener, since Datagram and Sender are members that the next one
// overwrites. Each path therefore finishes with them before it calls ReceiveDatagram again.
void cNetworkCore::ReceiveDatagram(tUdpListener& Listener) {
  Listener.Socket.async_receive_from(
      asio::buffer(Listener.Datagram), Listener.Sender, [this, &Listener](const asio::error_code& Error, size_t Length) {
        if (Error) {
          if (Error != asio::error::operation_aborted && Listener.Socket.is_open()) ReceiveDatagram(Listener);
          return;
        }
        std::shared_ptr<cClient> Client;
        // UDP has no connection, so the sender's address and port together are the client's
        // identity.
        auto Found = UdpClients.find(Listener.Sender);
        if (Found != UdpClients.end()) {
          Client = Found->second;
        } else {
          std::string ID =
              "udp:" + AddressText(Listener.Sender.address()) + ":" + std::to_string(Listener.Sender.port());
          auto New = std::make_shared<cUdpClient>(*this, ID, Listener.Socket, Listener.Sender);
          New->Address = GuardKey(Listener.Sender.address());
          if (!Admit(New)) {
            ReceiveDatagram(Listener);
            return;
          }
          UdpClients[Listener.Sender] = New;
          Client = New;
        }
        static_cast<cUdpClient&>(*Client).Touch();
        Client->BytesIn.fetch_add(Length, std::memory_order_relaxed);
        // An earlier command of this client is still waiting or running; executing the datagram
        // now would overtake it.
        if (Client->Held) {
          Client->HoldInput(Listener.Datagram.data(), Length);
          ReceiveDatagram(Listener);
          return;
        }
        RunDatagram(Client, Listener.Datagram.data(), Length);
        ReceiveDatagram(Listener);
      });
}


void cNetworkCore::RunDatagram(const std::shared_ptr<cClient>& Client, const char* Data, size_t Length) {
  // A datagram of several lines is several commands, as over TCP; nothing
  // after BYE runs.
  auto& Peer = static_cast<cUdpClient&>(*Client);
  // This is the welcome that Admit leaves out for UDP peers; it comes before the datagram's own
  // commands run.
  if (Peer.BeginDatagram(Length)) {
    Log.Info("Client " + Peer.ID + " answers: it hears the server");
    Commands.Welcome(Peer.ID);
  }
  // Each datagram stands alone. Without the clearing, an unfinished "PI" from one would join with
  // "NG" from the next into a line nobody sent.
  Client->Lines.Clear();
  Client->Lines.Append(Data, Length);
  Client->HandleLines(true);
  Peer.EndDatagram();
}

// Sends a line one of three ways: to a separate thread, behind a delay, or straight to RunLine.
// The first two set Held, which keeps the client's later lines in order without blocking the
// thread for its other clients.
void cNetworkCore::Handle(const std::shared_ptr<cClient>& Client, const std::string& Line) {
  Guarded(Client, [&] {
    // Read once, for every question below and for the run.
    const LineProtocol::tParsed Parsed = cCommands::Parse(Line);
    if (Commands.RunsApart(*Client, Parsed)) return RunApart(Client, Parsed);
    const int Delay = Commands.AuthDelayMs(*Client, Parsed);
    if (Delay == 0) return RunLine(Client, Parsed);
    // Wrong tokens came from this address lately: the AUTH is checked
    // later, and the client's lines wait behind it.
    Client->Held = true;
    // The handler holds both the timer and the client, so neither goes away during the wait. A
    // disconnect does not cancel it; the handler then just returns.
    auto Timer = std::make_shared<asio::steady_timer>(Client->Io, std::chrono::milliseconds(Delay));
    Timer->async_wait([this, Client, Parsed, Timer](const asio::error_code&) {
      Client->Held = false;
      if (Client->Disconnected) return;
      // The outer Guarded returned long before the timer fires, so the late run needs one of its
      // own.
      Guarded(Client, [&] {
        RunLine(Client, Parsed);
        if (!Client->Disconnected && !Client->Ending) Client->Resume();
      });
    });
  });
}

void cNetworkCore::RunLine(const std::shared_ptr<cClient>& Client, const LineProtocol::tParsed& Line) {
  tReply Reply = Commands.Run(*Client, Line);
  // The text is written before the close, so that a last reply goes out ahead of the end.
  if (!Reply.Text.empty()) Client->Write(Reply.Text);
  if (Reply.Close != nullptr) Close(Client, Reply.Close);
}

void cNetworkCore::DropHeldInput(const cClient& Client) {
  HeldInputDropped.fetch_add(1, std::memory_order_relaxed);
  std::string Text = "Client " + Client.ID + ": input dropped while ";
  // Tells the two reasons for holding apart: RunApart sets this flag, the AUTH delay in Handle
  // does not.
  if (Client.KeepsHeldInput)
    Text += "a command of its runs (more than " + std::to_string(cClient::MostHeldInputs) + " datagrams or frames)";
  else
    Text += "its AUTH waits (wrong tokens came from " + Client.Address + " lately)";
  if (HeldInputLog.Pass(&Text)) Log.Warning(Text);
}

// Both flags are set before the job is queued, so the job's answer cannot clear them too early.
void cNetworkCore::RunApart(const std::shared_ptr<cClient>& Client, const LineProtocol::tParsed& Line) {
  Client->Held = true;
  Client->KeepsHeldInput = true;
  Apart.Run([this, Client, Line] {
    // The session runs one line at a time: its other lines wait until this
    // one is done.
    auto Reply = std::make_shared<tReply>(Commands.Run(*Client, Line));
    // The flags, the output and Resume belong to the client's thread, so the reply travels back
    // there. The captured pointer keeps a client that left meanwhile alive until this has run.
    asio::post(Client->Io, [this, Client, Reply] {
      Client->Held = false;
      Client->KeepsHeldInput = false;
      if (Client->Disconnected) return;
      Guarded(Client, [&] {
        if (!Reply->Text.empty()) Client->WriteLate(Reply->Text);
        if (Reply->Close != nullptr) Close(Client, Reply->Close);
        if (!Client->Disconnected && !Client->Ending) Client->Resume();
      });
    });
  });
}

// Starts a thread only when none is idle and the limit allows it. With all threads busy the
// notification reaches no one, but the job is not lost: Loop checks Jobs before it sleeps.
void cNetworkCore::cApartRunner::Run(std::function<void()> Job) {
  std::lock_guard<std::mutex> Lock(Mutex);
  Jobs.push_back(std::move(Job));
  if (Idle == 0 && Threads.size() < MostThreads)
    Threads.emplace_back([this] { Loop(); });
  else
    Wake.notify_one();
}

// Holds the mutex except while waiting or running a job, so Run reads Idle and Jobs as they are.
// Jobs still queued at a stop are run first: with two left, both run before the threads end.
void cNetworkCore::cApartRunner::Loop() {
  std::unique_lock<std::mutex> Lock(Mutex);
  for (;;) {
    ++Idle;
    Wake.wait(Lock, [this] { return Stopping || !Jobs.empty(); });
    --Idle;
    if (Jobs.empty()) return;  // stopping, and nothing left to do
    std::function<void()> Job = std::move(Jobs.front());
    Jobs.pop_front();
    // A job may take long; under the lock it would block the network threads that call Run.
    Lock.unlock();
    Job();
    Lock.lock();
  }
}

void cNetworkCore::cApartRunner::Stop() {
  std::vector<std::thread> Ending;
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    Stopping = true;
    // The threads are moved out and joined without the lock, which Loop needs in order to finish.
    // A second Stop finds none to join.
    Ending.swap(Threads);
  }
  Wake.notify_all();
  for (std::thread& Thread : Ending) Thread.join();
}

std::vector<tClientStats> cNetworkCore::GetClientStats() const {
  std::vector<tClientStats> Stats;
  // Disconnect must take this lock to remove a client, so the entries stay in place while they are
  // read. The counters go on moving meanwhile, so a row is no exact moment.
  std::lock_guard<std::mutex> Lock(ClientsMutex);
  for (const auto& Entry : Clients) {
    const cClient& Client = *Entry.second;
    Stats.push_back(tClientStats{Client.ID, Client.Box->GetInsertedCount(), Client.Sent.load(),
                                 Client.BytesIn.load(std::memory_order_relaxed),
                                 Client.BytesOut.load(std::memory_order_relaxed), Client.Box->GetWaiting(),
                                 Client.Box->GetMostWaiting()});
  }
  return Stats;
}

tMetricsSnapshot cNetworkCore::GetCounters() const {
  tMetricsSnapshot Snapshot;
  // Taken from the steady clock, so setting the system time does not make the uptime jump.
  Snapshot.UptimeMs = static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - StartedAt).count());
  // The values are read one after another without a common lock, so this count may differ from the
  // length of ClientList taken further down.
  Snapshot.Clients = ClientCount.load();
  Snapshot.ClientsAdmitted = ClientsInTotal.load();
  Snapshot.ClientsRefused = ClientsRefused.load();
  Snapshot.ClientsCutUnauthenticated = ClientsCutUnauthenticated.load();
  Snapshot.HandlerFailures = HandlerFailures.load();
  Snapshot.WrongTokens = Commands.GetWrongTokens();
  Snapshot.HeldInputDropped = HeldInputDropped.load();
  Snapshot.UdpLinesWithheld = UdpLinesWithheld.load();
  Snapshot.AcceptFailures = AcceptFailuresCounted.load();
  Snapshot.ConnectionsShed = ConnectionsShed.load();
  Snapshot.WebHandshakesCut = WebHandshakesCut.load();
  Snapshot.WebFramesNotSent = FramesNotSent.load();
  if (LiveFeed != nullptr) Snapshot.LiveDropped = LiveFeed->GetDropped();
  if (Recorder != nullptr) {
    Snapshot.Recording = true;
    Snapshot.Record = Recorder->GetStatus();
  }
  Snapshot.Plugins = Host.GetPlugins();
  Snapshot.ClientList = GetClientStats();
  return Snapshot;
}

cNetworkCore::cNetworkCore(cPluginHost& aHost, tNetworkSettings aSettings, cLog& aLog)
    : Host(aHost), Settings(aSettings), Log(aLog) {}
cNetworkCore::~cNetworkCore() = default;

}  // namespace Server
}  // namespace Dravon
