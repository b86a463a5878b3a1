// The vesk executable as a user meets it: arguments, environment, piped or
// typed answers, exit statuses and the exact texts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "fixture/run_process.h"
#include "fixture/temp_dir.h"

namespace vesk {
namespace {

using testing::BuiltExecutable;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunOnTerminal;
using testing::RunProcess;
using testing::TempDir;

const std::string kTopUsage =
    "vesk \xE2\x80\x94 remote CLI access to registered machines (agent + console in one binary)\n"
    "\n"
    "On a machine to wire in:   vesk            (enroll via QR, then hold the live connection)\n"
    "Make it permanent:         vesk install    (register the OS service)\n"
    "On an admin machine:       vesk            (first run: setup wizard; then: live fleet "
    "status)\n"
    "Run commands:              vesk exec <m> <cmd...>   |   vesk exec <m> -- <argv>  "
    "(byte-exact)\n"
    "                           vesk console <m>         |   vesk list, vesk audit [m] [n]\n"
    "Sealed exec (E2E):         vesk exec --e2e <m> <cmd...>  (fail rather than send plaintext)\n"
    "                           vesk trust               pinned E2E keys for each machine\n"
    "Agent/service:             vesk register [--server URL | --api-key K --name N], vesk run, "
    "vesk version\n"
    "\n"
    "The control plane is a separate binary: vesk-server (runs in a container).\n";

const std::string kDeadServer = "https://127.0.0.1:1";

const std::string kSessionHeader =
    "vesk: TEMPORARY session \xE2\x80\x94 nothing is written to disk.\n"
    "      Ctrl-C ends it and retires this enrollment; running `vesk` again enrolls afresh.\n"
    "      For a connection that survives reboots:  vesk install\n";

const std::string kAgentUsageStart =
    "vesk \xE2\x80\x94 agent commands (remote-connection binary)\n";

class Cli : public ::testing::Test {
 protected:
  ProcessResult run(std::vector<std::string> args, std::string stdin_text = "",
                    std::map<std::string, std::optional<std::string>> env = {}) {
    ProcessOptions opts = options(std::move(env));
    opts.stdin_text = std::move(stdin_text);
    args.insert(args.begin(), BuiltExecutable("vesk"));
    return RunProcess(args, opts);
  }
  ProcessOptions options(std::map<std::string, std::optional<std::string>> env) {
    ProcessOptions opts;
    opts.env = {{"VESK_STATE_DIR", state_.path()},
                {"VESK_SERVER", std::nullopt},
                {"VESK_ORG", std::nullopt},
                {"HOME", home_.path()}};
    for (auto& [k, v] : env) opts.env[k] = v;
    return opts;
  }
  void writeState(const std::string& name, const std::string& content, mode_t mode = 0600) {
    std::ofstream(state_ / name, std::ios::binary) << content;
    ::chmod((state_ / name).c_str(), mode);
  }
  std::string readState(const std::string& name) {
    std::ifstream in(state_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir state_, home_;
};

TEST_F(Cli, VersionAndUsages) {
  for (auto args : {std::vector<std::string>{"version"}, {"version", "--extra", "words"}}) {
    ProcessResult r = run(args);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("vesk v0.6.2 (linux/amd64)\n", r.out);
    EXPECT_EQ("", r.err);
  }
  ProcessResult help = run({"help"});
  EXPECT_EQ(2, help.status);
  EXPECT_EQ(0u, help.err.find(kAgentUsageStart));
  EXPECT_NE(std::string::npos,
            help.err.find("Environment: VESK_SERVER, VESK_ORG, VESK_STATE_DIR\n"));
  EXPECT_EQ("", help.out);

  for (const char* word : {"--help", "-h", "HELP", "Run", "", "frobnicate"}) {
    SCOPED_TRACE(word);
    ProcessResult r = run({word});
    EXPECT_EQ(2, r.status);
    EXPECT_EQ(kTopUsage, r.err);
    EXPECT_EQ("", r.out);
  }
}

TEST_F(Cli, BootstrapOnAPermanentAgentNeverPrompts) {
  writeState("config.json", R"({"server": "https://cp", "name": "acme-web-1"})");
  ProcessResult r = run({}, "", {{"VESK_SERVER", "https://cp"}});
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("This host is already enrolled as a permanent agent (" + state_.path() + ").\n" +
                "  vesk run                 reconnect that agent\n"
                "  vesk install             keep it running across reboots\n"
                "\n"
                "Plain `vesk` is the TEMPORARY session and would enroll this host as a\n"
                "second, separate machine. Delete the enrollment above if that is what you want.\n",
            r.err);
}

TEST_F(Cli, BootstrapPrompts) {
  const struct {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::string stdin_text;
    std::string out;
    std::string err_start;
    int status;
  } kCases[] = {
      // Nothing listens on port 1: the session fails at its first request.
      {"defaults accepted by empty answers",
       {{"VESK_SERVER", kDeadServer}, {"VESK_ORG", "acme"}},
       "",
       "Control plane URL [" + kDeadServer +
           "]: Org prefix for machine names [acme]: " + kSessionHeader,
       "vesk: pair start: POST " + kDeadServer + "/v1/pair/start: ",
       1},
      {"typed answers",
       {},
       kDeadServer + "\n  acme  \n",
       "Control plane URL (e.g. https://cp.example.com): Org prefix for machine names (e.g. "
       "quarlo): " +
           kSessionHeader,
       "vesk: pair start: POST " + kDeadServer + "/v1/pair/start: ",
       1},
      {"no URL",
       {{"VESK_ORG", "acme"}},
       "   \n",
       "Control plane URL (e.g. https://cp.example.com): ",
       "vesk: a control plane URL is required (set VESK_SERVER to skip the prompt)\n",
       2},
      {"no org",
       {{"VESK_SERVER", "https://cp"}},
       "\n\n",
       "Control plane URL [https://cp]: Org prefix for machine names (e.g. quarlo): ",
       "vesk: an org prefix is required (set VESK_ORG to skip the prompt)\n",
       2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = run({}, c.stdin_text, c.env);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(0u, r.err.find(c.err_start)) << r.err;
  }
}

TEST_F(Cli, BootstrapWithAConsoleShowsTheFleetWithoutPrompting) {
  // Nothing listens on port 1: the fleet request fails at once.
  writeState("console.json", R"({"server": "http://127.0.0.1:1", "api_key": "k"})");
  writeState("config.json", R"({"server": "https://cp", "name": "acme-web-1"})");
  ProcessResult r = run({}, "", {{"VESK_SERVER", "https://cp"}});
  EXPECT_EQ("", r.out);
  EXPECT_EQ(3, r.status);
  EXPECT_EQ(0u, r.err.find("vesk: GET http://127.0.0.1:1/v1/machines: ")) << r.err;
}

TEST_F(Cli, RegisterPromptsInOrder) {
  // Nothing listens on port 1: each enrollment fails at its first request.
  const std::string kPairing = "vesk: pair start: POST " + kDeadServer + "/v1/pair/start: ";
  const std::string kHeadless = "vesk: POST " + kDeadServer + "/v1/register/apikey: ";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string stdin_text;
    std::string out;
    std::string err_start;
    int status;
  } kCases[] = {
      {"org from the name, only the URL asked",
       {"register", "--name", "quarlo-web-1", "--api-key", "K"},
       {},
       kDeadServer + "\n",
       "Control plane URL (e.g. https://cp.example.com): ",
       kHeadless,
       1},
      {"key from stdin, then the name",
       {"register", "--api-key", "-"},
       {{"VESK_SERVER", kDeadServer}, {"VESK_ORG", "acme"}},
       "KEY-123\nacme-web-1\n",
       "Machine name (org-prefixed, e.g. acme-web-1): ",
       kHeadless,
       1},
      {"key on a last line without a line feed",
       {"register", "--api-key", "-", "--name", "acme-x"},
       {{"VESK_SERVER", kDeadServer}},
       "KEY",
       "",
       kHeadless,
       1},
      {"empty stdin for the key",
       {"register", "--api-key", "-"},
       {{"VESK_SERVER", kDeadServer}, {"VESK_ORG", "acme"}},
       "",
       "",
       "vesk: --api-key - reads the key from stdin, which was empty\n",
       2},
      {"org flag without key starts pairing",
       {"register", "-org=acme"},
       {{"VESK_SERVER", kDeadServer}},
       "",
       "",
       kPairing,
       1},
      {"explicitly empty server shows the bracketed prompt",
       {"register", "--server="},
       {{"VESK_SERVER", kDeadServer}, {"VESK_ORG", "acme"}},
       "\n",
       "Control plane URL [" + kDeadServer + "]: ",
       kPairing,
       1},
      {"a stray word ends the flags",
       {"register", "word", "--api-key", "k"},
       {{"VESK_SERVER", kDeadServer}, {"VESK_ORG", "acme"}},
       "",
       "",
       kPairing,
       1},
      {"no URL",
       {"register"},
       {},
       "",
       "Control plane URL (e.g. https://cp.example.com): ",
       "vesk: a control plane URL is required (pass --server or set VESK_SERVER to skip the "
       "prompt)\n",
       2},
      {"no org",
       {"register", "--server", kDeadServer, "--name", "-lead"},
       {},
       "",
       "Org prefix for machine names (e.g. quarlo): ",
       "vesk: an org prefix is required (pass --org/--name or set VESK_ORG)\n",
       2},
      {"no name with a key",
       {"register", "--api-key", "K"},
       {{"VESK_SERVER", kDeadServer}, {"VESK_ORG", "acme"}},
       " \n",
       "Machine name (org-prefixed, e.g. acme-web-1): ",
       "vesk: a machine name is required\n",
       2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = run(c.args, c.stdin_text, c.env);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(0u, r.err.find(c.err_start)) << r.err;
  }
}

TEST_F(Cli, RegisterGoesOnAfterAFlagError) {
  ProcessResult r = run({"register", "--server", kDeadServer, "--bogus", "--org", "x"}, "acme\n");
  EXPECT_EQ(0u, r.err.find("flag provided but not defined: -bogus\nUsage of register:\n")) << r.err;
  EXPECT_NE(std::string::npos,
            r.err.find("  -api-key -\n    \tenroll headlessly with an enroll-scoped API key (- "
                       "reads it from stdin)\n"));
  // --org after the bad flag was not parsed, so the org prefix is asked for.
  EXPECT_EQ("Org prefix for machine names (e.g. quarlo): ", r.out);
  EXPECT_NE(std::string::npos, r.err.find("vesk: pair start: "));
  EXPECT_EQ(1, r.status);
}

TEST_F(Cli, ConsoleVerbsOnAnUnconfiguredHost) {
  const std::string not_configured =
      "vesk: not configured yet \xE2\x80\x94 run plain `vesk` for one-time setup (or create " +
      state_.path() + "/console.json)\n";
  ProcessResult list = run({"list"}, "https://cp\nkey\n");
  EXPECT_EQ(2, list.status);
  EXPECT_EQ(not_configured, list.err);
  EXPECT_EQ("", list.out);

  ProcessResult no_url = run({"trust"}, "  \n");
  EXPECT_EQ(2, no_url.status);
  EXPECT_EQ("vesk console setup (one time)\nControl plane URL: ", no_url.out);
  EXPECT_EQ(not_configured +
                "vesk: a control plane URL is required (set VESK_SERVER to skip the prompt)\n",
            no_url.err);

  ProcessResult no_key = run({"console", "web1"}, "\n", {{"VESK_SERVER", "https://cp"}});
  EXPECT_EQ(2, no_key.status);
  EXPECT_EQ(
      "vesk console setup (one time)\nControl plane URL [https://cp]: API key (input hidden): ",
      no_key.out);
  EXPECT_EQ(not_configured +
                "vesk: an API key is required (create one with: vesk-server add-api-key <name> "
                "<scopes>)\n",
            no_key.err);
  EXPECT_FALSE(std::filesystem::exists(state_ / "console.json"));

  // Both answers piped at once reach their prompts; the verb itself does not run.
  ProcessResult saved = run({"exec", "web1", "hostname"}, "https://cp.acme/\nk\"ey\\1\n");
  EXPECT_EQ(0, saved.status);
  EXPECT_EQ("vesk console setup (one time)\nControl plane URL: API key (input hidden): Saved to " +
                (state_ / "console.json") +
                " (0600) \xE2\x80\x94 plain `vesk` works from now on.\n",
            saved.out);
  EXPECT_EQ(not_configured, saved.err);
  EXPECT_EQ("{\"server\": \"https://cp.acme/\", \"api_key\": \"k\\\"ey\\\\1\"}\n",
            readState("console.json"));
  struct stat st {};
  ::stat((state_ / "console.json").c_str(), &st);
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(Cli, BrokenConsoleConfigurationIsStatusTwoWithoutTheWizard) {
  writeState("console.json", R"({"server": "https://cp"})");
  ProcessResult r = run({"exec", "web1", "ls"}, "https://x\nk\n");
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("vesk: console.json needs \"server\" and \"api_key\"\n", r.err);
  EXPECT_EQ("", r.out);
}

TEST_F(Cli, HiddenKeyAtATerminal) {
  ProcessOptions opts = options({});
  ProcessResult r = RunOnTerminal(
      {BuiltExecutable("vesk"), "trust"}, opts,
      {{"Control plane URL: ", "https://cp"}, {"API key (input hidden): ", "s3cret-key", true}});
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("s3cret-key")) << r.out;
  // The line feed after the hidden answer comes from vesk, not from an echo.
  EXPECT_NE(std::string::npos, r.out.find("API key (input hidden): \r\nSaved to ")) << r.out;
  EXPECT_TRUE(r.terminal_echo);
}

TEST_F(Cli, InterruptsEndWithStatus130ThroughTheGuard) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    ProcessOptions opts = options({});
    opts.signal = sig;
    opts.send_after_output = "Control plane URL";
    ProcessResult r = RunProcess({BuiltExecutable("vesk"), "register"}, opts);
    EXPECT_EQ(130, r.status);
    EXPECT_FALSE(r.killed_by_signal);
  }
  // At a hidden prompt the terminal gets its echo back.
  ProcessOptions opts = options({});
  opts.signal = SIGINT;
  opts.send_after_output = "API key (input hidden): ";
  opts.signal_after_echo_off = true;
  ProcessResult r = RunOnTerminal({BuiltExecutable("vesk"), "exec", "web1", "ls"}, opts,
                                  {{"URL: ", "https://cp"}});
  EXPECT_EQ(130, r.status);
  EXPECT_FALSE(r.killed_by_signal);
  EXPECT_TRUE(r.terminal_echo);
  EXPECT_FALSE(std::filesystem::exists(state_ / "console.json"));
}

TEST_F(Cli, BootstrapHasNoGuardSoAnInterruptEndsItPlainly) {
  ProcessOptions opts = options({});
  opts.signal = SIGINT;
  opts.send_after_output = "Control plane URL";
  ProcessResult r = RunProcess({BuiltExecutable("vesk")}, opts);
  EXPECT_TRUE(r.killed_by_signal);
  EXPECT_EQ(128 + SIGINT, r.status);
}

}  // namespace
}  // namespace vesk
