// Live streams: output relayed as it is read, input fed from stream_stdin
// frames, kill on request, exactly one stream_end per exec_stream.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/commands.h"
#include "agent/exec_policy.h"
#include "platform/process.h"
#include "util/codec.h"
#include "util/format.h"
#include "util/text.h"

namespace vesk::agent {
namespace {

constexpr std::string_view kIncompleteNote =
    "output may be incomplete: a process still holds the output pipe";

// A bounded queue of input chunks; nullopt is the end-of-input marker.
class inputQueue {
 public:
  // Never waits: a full or closed queue drops the chunk.
  void Offer(std::optional<std::string> chunk) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_ || items_.size() >= kStreamInputQueue) return;
      items_.push_back(std::move(chunk));
    }
    cv_.notify_one();
  }
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // The next chunk; false once closed and drained.
  bool Take(std::optional<std::string>* chunk) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return closed_ || !items_.empty(); });
    if (items_.empty()) return false;
    *chunk = std::move(items_.front());
    items_.pop_front();
    return true;
  }

 private:
  std::mutex mu_;  // guards items_ and closed_
  std::condition_variable cv_;
  std::deque<std::optional<std::string>> items_;
  bool closed_ = false;
};

struct liveStream {
  std::shared_ptr<platform::Pipe> stdin;
  std::shared_ptr<inputQueue> input;
  std::function<void()> kill;
};

struct streamTable {
  std::mutex mu;  // guards streams; held by HandleStreamInput for its whole run
  std::map<std::string, std::shared_ptr<liveStream>, std::less<>> streams;
};

streamTable& liveStreams() {
  static streamTable t;
  return t;
}

// Enters the stream in the table (replacing any entry with that key) and
// gives its input queue and the unregister operation.
std::pair<std::shared_ptr<inputQueue>, std::function<void()>> registerLiveSession(
    const std::string& req_id, std::shared_ptr<platform::Pipe> stdin, std::function<void()> kill) {
  auto input = std::make_shared<inputQueue>();
  auto entry = std::make_shared<liveStream>(liveStream{std::move(stdin), input, std::move(kill)});
  {
    std::lock_guard<std::mutex> lock(liveStreams().mu);
    liveStreams().streams[req_id] = entry;
  }
  auto unregister = [req_id, input] {
    std::lock_guard<std::mutex> lock(liveStreams().mu);
    liveStreams().streams.erase(req_id);
    input->Close();
  };
  return {input, unregister};
}

void pumpSessionInput(inputQueue& input, platform::Pipe& stdin) {
  std::optional<std::string> chunk;
  while (input.Take(&chunk)) {
    if (!chunk) {
      stdin.Close();
      continue;
    }
    if (!stdin.Write(*chunk)) return;
  }
  stdin.Close();
}

// The done queue of the two output readers.
class doneQueue {
 public:
  void Signal() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++count_;
    }
    cv_.notify_all();
  }
  // Takes one signal, waiting at most d; false when none came.
  bool Take(std::chrono::nanoseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, d, [this] { return count_ > 0; })) return false;
    --count_;
    return true;
  }

 private:
  std::mutex mu_;  // guards count_
  std::condition_variable cv_;
  int count_ = 0;
};

void sendEnd(const CommandContext& ctx, const std::string& req_id, std::int64_t code,
             std::string error) {
  protocol::StreamEnd end{code, std::move(error)};
  (void)ctx.conn->WriteEnvelope(protocol::kTypeStreamEnd, req_id, protocol::Marshal(end));
}

void readOutput(const CommandContext& ctx, const std::string& req_id, std::string_view name,
                platform::Pipe& pipe, doneQueue& done) {
  std::string buf(kStreamChunk, '\0');
  for (;;) {
    auto n = pipe.Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    // A lost frame shows as a failed connection, which the agent's loop meets.
    (void)ctx.conn->WriteFrameBehind(
        protocol::StreamOutFrame(req_id, name, std::string_view(buf.data(), *n)));
  }
  done.Signal();
}

}  // namespace

void HandleStream(const CommandContext& ctx, const protocol::Envelope& frame) {
  const std::string& req_id = frame.ReqID;
  protocol::StreamStart start;
  if (!protocol::Unmarshal(frame.Payload, &start)) {
    sendEnd(ctx, req_id, 126, "bad stream payload");
    return;
  }
  auto end = [&](std::int64_t code, std::string text) {
    Announce(ctx, "console: exit %d", code);
    sendEnd(ctx, req_id, code, std::move(text));
  };
  Announce(ctx, "console: %q", start.Argv.empty() ? start.Command : util::Join(start.Argv, " "));
  if (std::string reason = CheckCommand(ProcessLazyPolicy(), ProcessFleetPolicy(), start.Command,
                                        start.Argv, start.FleetApproved);
      !reason.empty()) {
    end(126, std::move(reason));
    return;
  }
  if (!ctx.slots->try_acquire_for(ctx.timings->slot_wait)) {
    end(126, "too many concurrent commands on this machine");
    return;
  }
  struct slotRelease {
    CommandSlots& s;
    ~slotRelease() { s.release(); }
  } releaseSlot{*ctx.slots};
  const auto deadline = platform::ProcessClock::now() + ctx.timings->stream_limit;

  platform::Command cmd;
  if (!start.Argv.empty()) {
    cmd.program = start.Argv[0];
    cmd.args.assign(start.Argv.begin() + 1, start.Argv.end());
  } else {
    const ResolvedShell& shell = ResolveShell();
    if (!shell.err.empty()) {
      end(126, shell.err.message());
      return;
    }
    cmd.program = shell.path;
    cmd.args = shell.args;
    cmd.args.push_back(start.Command);
  }
  cmd.env = FilteredEnv();
  cmd.in = cmd.out = cmd.err = platform::Stdio::kPipe;
  auto child = platform::ChildProcess::Start(cmd);
  if (!child) {
    end(126, child.error().message());
    return;
  }

  std::atomic<bool> killed{false};
  std::once_flag killOnce;
  auto stdinPipe = child->Stdin();
  platform::ChildProcess* proc = &*child;
  auto kill = [&killed, &killOnce, stdinPipe, proc] {
    std::call_once(killOnce, [&] {
      killed = true;
      stdinPipe->Close();
      proc->Kill();
    });
  };
  auto [input, unregister] = registerLiveSession(req_id, stdinPipe, kill);
  std::jthread pump([input = input, stdinPipe] { pumpSessionInput(*input, *stdinPipe); });

  doneQueue done;
  auto outPipe = child->Stdout();
  auto errPipe = child->Stderr();
  std::jthread outReader([&] { readOutput(ctx, req_id, "stdout", *outPipe, done); });
  std::jthread errReader([&] { readOutput(ctx, req_id, "stderr", *errPipe, done); });

  bool timedOut = false;
  auto status = child->Wait(deadline);
  if (!status && util::Is(status.error(), platform::ErrWaitTimeout)) {
    timedOut = true;
    child->Kill();
    status = child->Wait();
  }
  // Output still in the pipes is relayed; a background process that keeps
  // them open is given two short waits, then its output is cut off.
  bool incomplete = false;
  for (int i = 0; i < 2 && !incomplete; ++i) {
    incomplete = !done.Take(ctx.timings->stream_reader_wait);
  }
  outPipe->Close();
  errPipe->Close();

  std::int64_t code;
  std::string text;
  if (status && status->code == 0) {
    code = 0;
  } else if (killed) {
    code = 130;
    text = "killed";
  } else if (timedOut) {
    code = -1;
    text = "timed out";
  } else if (status) {
    code = status->code;
  } else {
    code = 127;
    text = status.error().message();
  }
  if (incomplete)
    text = text.empty() ? std::string(kIncompleteNote) : text + "; " + std::string(kIncompleteNote);
  outReader.join();
  errReader.join();
  end(code, std::move(text));
  unregister();
  stdinPipe->Close();
  pump.join();
}

void HandleStreamInput(const protocol::Envelope& frame) {
  std::lock_guard<std::mutex> lock(liveStreams().mu);
  auto it = liveStreams().streams.find(frame.ReqID);
  if (it == liveStreams().streams.end()) return;
  liveStream& s = *it->second;
  if (frame.Type == protocol::kTypeStreamKill) {
    s.kill();
    return;
  }
  if (frame.Type != protocol::kTypeStreamStdin) return;
  protocol::StreamStdin in;
  if (!protocol::Unmarshal(frame.Payload, &in)) return;
  if (in.Eof) {
    s.input->Offer(std::nullopt);
    return;
  }
  auto data = util::Base64Decode(in.B64);
  if (!data) return;
  s.input->Offer(std::move(*data));
}

void KillAllStreams() {
  std::lock_guard<std::mutex> lock(liveStreams().mu);
  for (auto& [id, s] : liveStreams().streams) s->kill();
}

}  // namespace vesk::agent
