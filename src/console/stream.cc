#include "console/stream.h"

#include <atomic>
#include <thread>

#include "console/exec.h"
#include "net/websocket.h"
#include "platform/attached.h"
#include "platform/signals.h"
#include "platform/stdio.h"
#include "protocol/endpoints.h"
#include "protocol/records.h"
#include "protocol/wsconn.h"
#include "util/codec.h"
#include "util/format.h"
#include "util/text.h"
#include "util/unicode.h"

namespace vesk::console {
namespace {

constexpr std::string_view kReqID = "console";
constexpr std::chrono::seconds kKillWait{15};
// Output chunks are small; this only keeps a misbehaving control plane from
// taking unbounded memory with one message.
constexpr std::size_t kStreamReadLimit = kMaxAnswer;
constexpr std::chrono::milliseconds kSignalPoll{100};

void err(const std::string& text) { platform::WriteErr(text); }

// Waits for signals of one kind until `done` is set.
template <class OnSignal>
std::jthread signalTask(platform::Signal kind, const std::atomic<bool>& done, OnSignal on_signal) {
  return std::jthread([sub = platform::SubscribeSignals(), kind, &done, on_signal]() mutable {
    while (!done.load()) {
      auto sig = sub->WaitFor(kSignalPoll);
      if (sig && *sig == kind && !done.load()) on_signal();
    }
  });
}

}  // namespace

std::optional<std::int64_t> StreamConsole(const Client& client, const std::string& machine,
                                          const std::string& line) {
  net::DialOptions opts;
  opts.headers.push_back({"Authorization", "Bearer " + client.config().APIKey});
  opts.transport = client.options().transport;
  auto ws = net::Dial(protocol::ConsoleStreamURL(client.config().Server, machine), opts);
  if (!ws) {
    // A refused handshake's text is its status line.
    err("vesk: stream dial: " + ws.error().message() + "\n");
    return std::nullopt;
  }
  (*ws)->SetReadLimit(kStreamReadLimit);
  protocol::WSConn conn(std::move(*ws));
  protocol::StreamStart start;
  start.Command = line;
  if (auto st = conn.WriteEnvelope(protocol::kTypeExecStream, kReqID, protocol::Marshal(start));
      !st) {
    err(util::MessageLine(st.error().message()));
    conn.Close();
    return std::nullopt;
  }

  std::atomic<bool> done{false};
  std::atomic<bool> kill_sent{false};
  std::jthread terminator =
      signalTask(platform::Signal::kTerminate, done, [] { platform::ExitNow(143); });
  std::jthread interrupter = signalTask(platform::Signal::kInterrupt, done, [&] {
    if (kill_sent.exchange(true)) {
      err("\nvesk: disconnecting; the command may still be running on " + machine + "\n");
      platform::ExitNow(130);
    }
    err("\nvesk: kill sent \xE2\x80\x94 press Ctrl-C again to disconnect without waiting\n");
    // Queued, not waited for: the I/O thread may be busy writing output
    // to a pipe that is full, and a second interrupt must still be heard.
    (void)conn.WriteEnvelopeBehind(protocol::kTypeStreamKill, kReqID, "{}");
    conn.SetReadDeadline(net::Clock::now() + kKillWait);
  });
  // Only once both tasks listen, so that no interrupt falls between them
  // and the guard.
  platform::StreamActive().store(true);

  // Frames are handled as they arrive, on the connection's I/O thread.
  std::int64_t outcome = 4;
  auto st = conn.Conn().ReadEach([&](net::Message& msg) {
    protocol::Envelope env;
    if (!protocol::UnmarshalOwned(std::move(msg.data), &env)) return true;
    if (env.Type == protocol::kTypeStreamOut) {
      auto chunk = protocol::DecodeStreamOut(env.Payload);
      if (!chunk) return true;
      if (chunk->Stream == "stderr") {
        platform::WriteErr(SafeForTerminal(std::move(chunk->Bytes), platform::Stream::kStderr));
      } else {
        platform::WriteOut(SafeForTerminal(std::move(chunk->Bytes), platform::Stream::kStdout));
      }
    } else if (env.Type == protocol::kTypeStreamEnd) {
      protocol::StreamEnd end;
      if (!protocol::Unmarshal(env.Payload, &end)) {
        err("vesk: the stream ended with an unreadable exit record \xE2\x80\x94 the command may "
            "still be running on " +
            machine + "\n");
        return false;
      }
      if (!end.Error.empty()) err(util::MessageLine(end.Error));
      outcome = end.ExitCode;
      return false;
    } else if (env.Type == protocol::kTypeApprovalNeeded) {
      protocol::StreamApprovalNeeded need;
      if (!protocol::Unmarshal(env.Payload, &need)) return true;
      err(
          util::Sprintf("vesk: a pending approval was recorded (id %d) \xE2\x80\x94 an operator "
                        "can approve this exact command from the web UI's approvals panel\n",
                        need.ApprovalID));
    }
    return true;
  });
  if (!st) {  // only the end declines the rest
    err(kill_sent.load()
            ? "\nvesk: the remote command did not stop after the kill \xE2\x80\x94 it may still "
              "be running on " +
                  machine + "\n"
            : "vesk: the stream ended without an exit status \xE2\x80\x94 the command may still "
              "be running on " +
                  machine + "\n");
  }

  platform::StreamActive().store(false);
  done.store(true);
  // Closing first ends a kill that is still being written.
  conn.Close();
  return outcome;
}

int LocalExec(const std::string& text) {
  platform::WriteOut("(local) $ " + text + "\n");
  if (auto st = platform::RunAttached({"sh", "-c", text}); !st) {
    err(st.error().message() + "\n");
    return 1;
  }
  return 0;
}

int Console(const Client& client, const std::string& machine) {
  platform::WriteOut(util::Sprintf(
      "vesk console \xE2\x80\x94 %s (Ctrl-C kills the remote session; Ctrl-D exits)\n", machine));
  for (;;) {
    platform::WriteOut("vesk> ");
    auto read = platform::ReadPromptLine(kConsoleLineMax);
    if (!read) {
      platform::WriteOut("\n");
      err("vesk: reading your input: " + read.error().message() + "\n");
      return 2;
    }
    if (!*read) {
      platform::WriteOut("\n");
      return 0;
    }
    const std::string line(util::TrimSpace(**read));
    if (line.empty() || line == "help") {
      platform::WriteOut("type a shell command; :quit or Ctrl-D to exit; :! cmd runs locally\n");
    } else if (line == "exit" || line == ":quit") {
      return 0;
    } else if (line.compare(0, 2, ":!") == 0) {
      (void)LocalExec(std::string(util::TrimSpace(std::string_view(line).substr(2))));
    } else {
      std::optional<std::int64_t> status = StreamConsole(client, machine, line);
      if (!status) {
        ExecRequest req;
        req.machine = machine;
        req.command = line;
        status = RunExec(client, req);
      }
      if (*status != 0) platform::WriteOut(util::Sprintf("[exit %d]\n", *status));
    }
  }
}

}  // namespace vesk::console
