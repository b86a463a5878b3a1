// The console's verbs as a user meets them: the real executable against a
// scripted control plane over TLS, with piped input or on a terminal.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "e2e/e2e.h"
#include "fixture/control_plane.h"
#include "fixture/run_process.h"
#include "fixture/temp_dir.h"
#include "fixture/terminal_session.h"
#include "json/json.h"
#include "protocol/records.h"
#include "util/codec.h"

namespace vesk {
namespace {

using testing::BuiltExecutable;
using testing::ControlPlane;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;
using testing::TempDir;
using testing::TerminalSession;

std::string frame(const std::string& type, const std::string& payload) {
  return R"({"type":")" + type + R"(","payload":)" + payload + "}";
}
std::string outFrame(const std::string& stream, const std::string& bytes) {
  return frame("stream_out",
               R"({"stream":")" + stream + R"(","b64":")" + util::Base64Encode(bytes) + "\"}");
}

class ConsoleCli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(state_ / "console.json")
        << R"({"server": ")" << cp_.Url() << R"(/", "api_key": "key-1"})";
    std::ofstream(state_ / "ca.pem") << cp_.CaPem();
    ::chmod((state_ / "console.json").c_str(), 0600);
  }
  ProcessOptions options() {
    ProcessOptions o;
    o.env = {{"VESK_STATE_DIR", state_.path()},    {"HOME", state_.path()},
             {"SSL_CERT_FILE", state_ / "ca.pem"}, {"SSL_CERT_DIR", state_.path()},
             {"HTTPS_PROXY", std::nullopt},        {"https_proxy", std::nullopt},
             {"HTTP_PROXY", std::nullopt},         {"http_proxy", std::nullopt},
             {"NO_PROXY", std::nullopt},           {"no_proxy", std::nullopt}};
    return o;
  }
  ProcessResult run(std::vector<std::string> args, std::string stdin_text = "") {
    ProcessOptions o = options();
    o.stdin_text = std::move(stdin_text);
    args.insert(args.begin(), BuiltExecutable("vesk"));
    cp_.Settle();
    ProcessResult r = RunProcess(args, o);
    cp_.Settle();
    return r;
  }
  std::unique_ptr<TerminalSession> terminal(std::vector<std::string> args) {
    args.insert(args.begin(), BuiltExecutable("vesk"));
    return std::make_unique<TerminalSession>(args, options());
  }
  // Plaintext everywhere: sealing is off for every machine, and each exec
  // answers with the command it got.
  void plaintextFleet() {
    cp_.On("GET /v1/machines/web1/e2epub", [](const net::ServerRequest&) {
      return net::ServerResponse{200, {}, R"({"e2e_enabled":false,"e2e_reason":"off here"})"};
    });
    cp_.On("POST /v1/exec", [](const net::ServerRequest& r) {
      json::Writer w;
      w.BeginObject();
      w.Integer("exit_code", 7);
      w.Text("stdout", r.body);
      w.Text("stderr", "");
      w.EndObject();
      return net::ServerResponse{200, {}, w.Take()};
    });
  }

  TempDir state_;
  ControlPlane cp_{true};
};

TEST_F(ConsoleCli, ExecArgumentsAndFlags) {
  plaintextFleet();
  const std::string usage =
      "usage: vesk exec [--json] [--e2e|--no-e2e] <machine> <command...>\n"
      "       vesk exec [--json] [--e2e|--no-e2e] <machine> -- <argv...>   (no-shell mode: args "
      "pass through byte-exact)\n\n"
      "  --json     print the result as one JSON object instead of raw output\n"
      "             (for programs: output is labeled data and the exit status is\n"
      "             a field, so nothing has to parse a mixed stream)\n"
      "  --e2e      require end-to-end encryption: fail rather than send the command\n"
      "             in plaintext (the control plane decides whether it will accept a\n"
      "             sealed command; without this flag vesk obeys its answer)\n"
      "  --no-e2e   never seal: send plaintext, where the fleet-wide block list can\n"
      "             read it and the audit log can record the command itself\n\n"
      "By default vesk obeys the control plane's E2E setting: it seals when the\n"
      "control plane accepts sealed commands and the machine has a key, and says so\n"
      "on stderr when it cannot.\n";
  ASSERT_EQ(937u, usage.size());
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string sent;  // the POST /v1/exec body, "" when none
    std::string err;
    std::size_t e2epub;  // how many times the target was asked for
  } kCases[] = {
      {"no arguments", {"exec"}, 2, "", usage, 0},
      {"only flags", {"exec", "--json", "--e2e"}, 2, "", usage, 0},
      {"only a machine", {"exec", "web1"}, 2, "", usage, 0},
      {"misspelt flag", {"exec", "--jsn", "web1", "x"}, 2, "", "vesk: unknown flag \"--jsn\"\n", 0},
      {"leading double hyphen",
       {"exec", "--", "web1", "hostname"},
       7,
       R"({"command":"hostname","machine":"web1"})",
       "",
       1},
      {"argument list",
       {"exec", "web1", "--", "cmd", "/c", "d\xC3\xA9r"},
       7,
       "{\"argv\":[\"cmd\",\"/c\",\"d\xC3\xA9r\"],\"machine\":\"web1\"}",
       "",
       1},
      {"command text",
       {"exec", "web1", "cmd", "/c", "dir"},
       7,
       R"({"command":"cmd /c dir","machine":"web1"})",
       "",
       1},
      {"empty argument list", {"exec", "web1", "--"}, 7, R"({"argv":[],"machine":"web1"})", "", 1},
      {"one hyphen is no flag",
       {"exec", "-v", "web1", "x"},
       7,
       R"({"command":"web1 x","machine":"-v"})",
       "vesk: could not read the control plane's E2E setting \xE2\x80\x94 running in plaintext "
       "(not scripted)\n",
       0},
      {"later flag wins: off",
       {"exec", "--e2e", "--no-e2e", "web1", "x"},
       7,
       R"({"command":"x","machine":"web1"})",
       "",
       0},
      {"later flag wins: require",
       {"exec", "--no-e2e", "--e2e", "web1", "x"},
       3,
       "",
       "vesk: cannot seal: off here\n",
       1},
      {"flags after the machine are the command",
       {"exec", "web1", "--json"},
       7,
       R"({"command":"--json","machine":"web1"})",
       "",
       1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t posts = cp_.Requests("POST /v1/exec").size();
    const std::size_t asks = cp_.Requests("GET /v1/machines/web1/e2epub").size();
    ProcessResult r = run(c.args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.err, r.err);
    auto sent = cp_.Requests("POST /v1/exec");
    ASSERT_EQ(posts + (c.sent.empty() ? 0 : 1), sent.size());
    if (!c.sent.empty()) {
      EXPECT_EQ(c.sent, sent.back().body);
      EXPECT_EQ(c.sent, r.out);  // the scripted machine prints what it got
      EXPECT_EQ("Bearer key-1", sent.back().authorization);
    }
    EXPECT_EQ(asks + c.e2epub, cp_.Requests("GET /v1/machines/web1/e2epub").size());
  }

  ProcessResult json = run({"exec", "--json", "--no-e2e", "web1", "x"});
  EXPECT_EQ(7, json.status);
  EXPECT_EQ(R"({"exit_code":7,"stdout":"{\"command\":\"x\",\"machine\":\"web1\"}","stderr":""})"
            "\n",
            json.out);
}

TEST_F(ConsoleCli, SealedExecPinsOnFirstUse) {
  e2e::KeyPair machine = e2e::GenerateKeyPair().value();
  cp_.On("GET /v1/machines/web1/e2epub", [&](const net::ServerRequest&) {
    return net::ServerResponse{
        200, {}, R"({"e2e_enabled":true,"pub_e2e":")" + e2e::PublicKeyHex(machine) + "\"}"};
  });
  cp_.On("POST /v1/exec", [&](const net::ServerRequest& r) {
    std::string sealed, reply;
    EXPECT_TRUE(json::Decode(r.body, {{"sealed", &sealed}, {"e2e_pub", &reply}}));
    std::string inner =
        e2e::Open(machine.Private.view(), util::Base64Decode(sealed).value()).value();
    auto answer = e2e::Seal(util::HexDecode(reply).value(),
                            R"({"exit_code":0,"stdout":")" + util::Base64Encode(inner) +
                                R"(","stderr":"","stdout_b64":")" +
                                util::Base64Encode(util::Base64Encode(inner)) + "\"}")
                      .value();
    return net::ServerResponse{
        200, {}, R"({"exit_code":9,"sealed_b64":")" + util::Base64Encode(answer) + "\"}"};
  });
  ProcessResult first = run({"exec", "web1", "whoami"});
  EXPECT_EQ(0, first.status);
  EXPECT_EQ(util::Base64Encode(R"({"argv":null,"command":"whoami","timeout":30})"), first.out);
  EXPECT_EQ(0u, first.err.find("vesk: pinned the E2E key for web1 (sha256:")) << first.err;
  ProcessResult second = run({"exec", "--e2e", "web1", "whoami"});
  EXPECT_EQ(0, second.status);
  EXPECT_EQ("", second.err);

  ProcessResult pins = run({"trust"});
  EXPECT_EQ(0, pins.status);
  EXPECT_EQ(0u, pins.out.find("web1                     sha256:")) << pins.out;
  EXPECT_NE(std::string::npos, pins.out.find(" -        20")) << pins.out;
}

TEST_F(ConsoleCli, ListAuditAndTrust) {
  ProcessResult empty = run({"trust"});
  EXPECT_EQ(0, empty.status);
  EXPECT_EQ("no pinned E2E keys yet (" + (state_ / "e2e_pins.json") + ")\n", empty.out);

  std::string key = std::string(64, 'a');
  cp_.On("GET /v1/machines/m1/e2epub", [&](const net::ServerRequest&) {
    return net::ServerResponse{
        200, {}, R"({"e2e_enabled":true,"e2e_org":"acme","pub_e2e":")" + key + "\"}"};
  });
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } kTrust[] = {
      {{"trust", "--forget"}, 2, "", "usage: vesk trust --forget <machine>\n"},
      {{"trust", "--forget", "a", "b"}, 2, "", "usage: vesk trust --forget <machine>\n"},
      {{"trust", "a", "b"},
       2,
       "",
       "usage: vesk trust [<machine>]\n       vesk trust --forget <machine>\n"},
      {{"trust", "m1"}, 0, "pinned m1 -> sha256:", ""},
      {{"trust", "m1"}, 0, "m1 is already pinned to sha256:", ""},
      {{"trust", "--forget", "m1"},
       0,
       "forgot the pinned E2E key for m1 \xE2\x80\x94 the next sealed command will pin again\n",
       ""},
      {{"trust", "--forget", "m1"}, 0, "no pin for m1 (nothing to forget)\n", ""},
      {{"trust", "nope"}, 3, "", "vesk: not scripted\n"},
  };
  for (const auto& c : kTrust) {
    SCOPED_TRACE(c.args.back());
    ProcessResult r = run(c.args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(0u, r.out.find(c.out)) << r.out;
    EXPECT_EQ(c.err, r.err);
  }
  ASSERT_EQ(0, run({"trust", "m1"}).status);
  key = std::string(64, 'b');
  ProcessResult repinned = run({"trust", "m1"});
  EXPECT_EQ(0, repinned.status);
  EXPECT_EQ("re-pinned m1\n  was sha256:", repinned.out.substr(0, 26));
  EXPECT_NE(std::string::npos, repinned.out.find("\n  now sha256:"));

  cp_.On("GET /v1/machines", [](const net::ServerRequest&) {
    return net::ServerResponse{200, {}, R"({"machines":[]})"};
  });
  ProcessResult none = run({"list"});
  EXPECT_EQ(0, none.status);
  EXPECT_EQ("no machines enrolled\n", none.out);
  cp_.On("GET /v1/machines", [](const net::ServerRequest&) {
    return net::ServerResponse{200, {}, R"({"machines":[{"name":"m1","online":true}]})"};
  });
  ProcessResult fleet = run({"list"});
  EXPECT_EQ(0, fleet.status);
  EXPECT_NE(std::string::npos, fleet.out.find("\nm1                   online   /")) << fleet.out;
  cp_.On("GET /v1/machines", [](const net::ServerRequest&) {
    return net::ServerResponse{500, {}, ""};
  });
  ProcessResult failed = run({"list"});
  EXPECT_EQ(3, failed.status);
  EXPECT_EQ("vesk: server returned 500\n", failed.err);

  cp_.On("GET /v1/audit", [](const net::ServerRequest&) {
    return net::ServerResponse{
        200, {}, R"({"entries":[{"ts":"T","machine":"m1","command":"ls","source":"s"}]})"};
  });
  EXPECT_EQ(0, run({"audit", "web1", "abc", "ignored"}).status);
  EXPECT_EQ(0, run({"audit"}).status);
  ProcessResult audit = run({"audit", "*", "-7"});
  EXPECT_EQ("T  m1               exit=-    src=s                        ls\n", audit.out);
  auto reqs = cp_.Requests("GET /v1/audit");
  ASSERT_EQ(3u, reqs.size());
  EXPECT_EQ("/v1/audit?limit=50&machine=web1", reqs[0].target);
  EXPECT_EQ("/v1/audit?limit=50", reqs[1].target);
  EXPECT_EQ("/v1/audit?limit=-7", reqs[2].target);
}

TEST_F(ConsoleCli, ConsoleArguments) {
  const std::string refusal =
      "vesk: console cannot be end-to-end encrypted: a live session is a relay of\n"
      "      many small frames, and only a single command/result can be sealed.\n"
      "      Use `vesk exec --e2e <machine> <command>` for a sealed one-shot command.\n";
  ProcessResult e2e = run({"console", "--e2e", "web1"});
  EXPECT_EQ(2, e2e.status);
  EXPECT_EQ(refusal, e2e.err);
  for (auto args : {std::vector<std::string>{"console"}, {"console", "--no-e2e"}}) {
    ProcessResult r = run(args);
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("usage: vesk console <machine>\n", r.err);
  }
  const std::string banner =
      "vesk console \xE2\x80\x94 web1 (Ctrl-C kills the remote session; Ctrl-D exits)\nvesk> \n";
  for (auto args :
       {std::vector<std::string>{"console", "--no-e2e", "web1"}, {"console", "web1", "--e2e"}}) {
    ProcessResult r = run(args);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(banner, r.out);
    EXPECT_EQ("", r.err);
  }
}

// The stream side of the scripted control plane: each command is echoed
// back, "fail" ends with an error, "wait" waits for the kill (and ends as
// killed unless the test holds it), "loud" sends an escape sequence.
class LiveConsole : public ConsoleCli {
 protected:
  void SetUp() override {
    ConsoleCli::SetUp();
    cp_.OnStream([this](const net::ServerRequest&, net::WebSocket& ws) {
      auto start = ws.Read();
      if (!start) return;
      protocol::Envelope env;
      protocol::StreamStart cmd;
      if (!protocol::Unmarshal(start->data, &env) || !protocol::Unmarshal(env.Payload, &cmd))
        return;
      if (cmd.Command == "wait") {
        (void)ws.WriteText(outFrame("stdout", "started\n"));
        auto kill = ws.Read();
        {
          std::lock_guard lock(mu_);
          kills_.push_back(kill ? kill->data : "");
        }
        cv_.notify_all();
        if (hold_kill_) {
          while (ws.Read()) {
          }
          return;
        }
        (void)ws.WriteText(frame("stream_end", R"({"exit_code":130,"error":"killed"})"));
        return;
      }
      if (cmd.Command == "loud") {
        (void)ws.WriteText(outFrame("stdout", "\x1b[31mred\n"));
        (void)ws.WriteText(outFrame("stderr", "\x1b[0m\n"));
        (void)ws.WriteText(frame("stream_end", R"({"exit_code":0})"));
        return;
      }
      (void)ws.WriteText(outFrame("stdout", "ran " + cmd.Command + "\n"));
      (void)ws.WriteText(
          frame("stream_end", cmd.Command == "fail" ? R"({"exit_code":3})" : R"({"exit_code":0})"));
    });
  }
  // The stream handler writes the members below; its thread must end before
  // they go, and the base class's control plane would outlive them.
  void TearDown() override { cp_.Stop(); }
  bool waitForKill() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !kills_.empty(); });
  }

  std::mutex mu_;  // guards kills_
  std::condition_variable cv_;
  std::vector<std::string> kills_;
  std::atomic<bool> hold_kill_{false};
};

TEST_F(LiveConsole, PromptLoopWithPipedInput) {
  ProcessResult r =
      run({"console", "web1"},
          "help\n\n  echo hi  \r\nfail\n:!  echo local; exit 4\n:!\nEXIT\n exit \nnever\n");
  EXPECT_EQ(0, r.status);
  const std::string help = "type a shell command; :quit or Ctrl-D to exit; :! cmd runs locally\n";
  EXPECT_EQ(
      "vesk console \xE2\x80\x94 web1 (Ctrl-C kills the remote session; Ctrl-D exits)\n"
      "vesk> " +
          help + "vesk> " + help +
          "vesk> ran echo hi\nvesk> ran fail\n[exit 3]\n"
          "vesk> (local) $ echo local; exit 4\nlocal\nvesk> (local) $ \nvesk> ran EXIT\nvesk> ",
      r.out);
  EXPECT_EQ("exit status 4\n", r.err);
}

TEST_F(LiveConsole, FallsBackToOneShotWhenTheStreamIsRefused) {
  plaintextFleet();
  cp_.RefuseStream(net::ServerResponse{403, {}, ""});
  ProcessResult r = run({"console", "web1"}, "uptime\n:quit\n");
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("vesk: stream dial: 403 Forbidden\n", r.err);
  EXPECT_NE(std::string::npos,
            r.out.find("vesk> {\"command\":\"uptime\",\"machine\":\"web1\"}[exit 7]\nvesk> "))
      << r.out;
}

TEST_F(LiveConsole, TooLongALineIsAnInputError) {
  ProcessResult r = run({"console", "web1"}, std::string(1u << 20, 'x') + "\n");
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("vesk: reading your input: line too long\n", r.err);
  ProcessResult fits = run({"console", "web1"}, ":!" + std::string((1u << 20) - 3, ' ') + "\n");
  EXPECT_EQ(0, fits.status);
}

TEST_F(LiveConsole, FirstCtrlCKillsTheCommandAndTheConsoleGoesOn) {
  auto t = terminal({"console", "web1"});
  ASSERT_TRUE(t->WaitFor("vesk> "));
  t->Type("wait\n");
  ASSERT_TRUE(t->WaitFor("started"));
  t->Interrupt();
  ASSERT_TRUE(
      t->WaitFor("vesk: kill sent \xE2\x80\x94 press Ctrl-C again to disconnect without waiting"));
  ASSERT_TRUE(t->WaitFor("vesk: killed\r\n[exit 130]\r\nvesk> "));
  ASSERT_TRUE(waitForKill());
  EXPECT_EQ("{\"type\":\"stream_kill\",\"req_id\":\"console\",\"payload\":{}}\n", kills_[0]);
  t->Type("loud\n");
  ASSERT_TRUE(t->WaitFor("^[[31mred\r\n^[[0m\r\nvesk> "));
  t->Interrupt();  // at the prompt: the guard ends the program
  ProcessResult r = t->Wait();
  EXPECT_EQ(130, r.status);
  EXPECT_FALSE(r.killed_by_signal);
}

TEST_F(LiveConsole, SecondCtrlCLeaves) {
  hold_kill_ = true;
  auto t = terminal({"console", "web1"});
  ASSERT_TRUE(t->WaitFor("vesk> "));
  t->Type("wait\n");
  ASSERT_TRUE(t->WaitFor("started"));
  t->Interrupt();
  ASSERT_TRUE(t->WaitFor("kill sent"));
  ASSERT_TRUE(waitForKill());
  t->Interrupt();
  ASSERT_TRUE(t->WaitFor("vesk: disconnecting; the command may still be running on web1"));
  ProcessResult r = t->Wait();
  EXPECT_EQ(130, r.status);
  EXPECT_FALSE(r.killed_by_signal);
}

TEST_F(LiveConsole, AKillThatIsNotAnsweredEndsAfterFifteenSeconds) {
  hold_kill_ = true;
  auto t = terminal({"console", "web1"});
  ASSERT_TRUE(t->WaitFor("vesk> "));
  t->Type("wait\n");
  ASSERT_TRUE(t->WaitFor("started"));
  t->Interrupt();
  ASSERT_TRUE(waitForKill());
  ASSERT_TRUE(
      t->WaitFor("vesk: the remote command did not stop after the kill \xE2\x80\x94 it may "
                 "still be running on web1\r\n[exit 4]\r\nvesk> ",
                 60000));
  t->Type(":quit\n");
  EXPECT_EQ(0, t->Wait().status);
}

TEST_F(LiveConsole, TerminationDuringAStreamIs143) {
  hold_kill_ = true;
  auto t = terminal({"console", "web1"});
  ASSERT_TRUE(t->WaitFor("vesk> "));
  t->Type("wait\n");
  ASSERT_TRUE(t->WaitFor("started"));
  t->Signal(SIGTERM);
  ProcessResult r = t->Wait();
  EXPECT_EQ(143, r.status);
  EXPECT_FALSE(r.killed_by_signal);
}

}  // namespace
}  // namespace vesk
