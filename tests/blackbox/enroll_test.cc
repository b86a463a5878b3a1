// Enrollment through the vesk executable against a scripted control plane:
// what is written to the state directory, and what a failure leaves alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fixture/run_process.h"
#include "fixture/scripted_control_plane.h"
#include "fixture/temp_dir.h"

namespace vesk {
namespace {

using testing::BuiltExecutable;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;
using testing::ScriptedControlPlane;
using testing::TempDir;

const std::string kWarning =
    "\n*** WARNING: this control plane uses plain "
    "http \xE2\x80\x94 enrollment credentials and "
    "ALL commands will be unencrypted on the wire. "
    "Use an https:// control plane for anything "
    "real. ***\n";

net::ServerResponse Json(int status, std::string body) {
  return ScriptedControlPlane::Json(status, std::move(body));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class Enroll : public ::testing::Test {
 protected:
  void SetUp() override {
    cp_.Script("/v1/pair/start", {Json(200, R"({"token":"tok","code":"C0DE-C0DE-C0DE"})")});
    cp_.Script("/v1/pair/status", {Json(200, R"({"state":"approved"})")});
    cp_.Script("/v1/pair/claim",
               {Json(200, R"({"ok":"y","machine":"acme-web-1","server_key":""})")});
    cp_.Script("/v1/register/apikey",
               {Json(200, R"({"ok":"y","machine":"acme-db-2","server_key":"cd34"})")});
    ASSERT_TRUE(cp_.Start().ok());
  }

  ProcessResult run(std::vector<std::string> args) {
    ProcessOptions opts;
    opts.env = {{"VESK_STATE_DIR", state_.path()}, {"VESK_SERVER", std::nullopt},
                {"VESK_ORG", std::nullopt},        {"HOME", home_.path()},
                {"http_proxy", std::nullopt},      {"HTTP_PROXY", std::nullopt}};
    opts.timeout_ms = 60000;
    args.insert(args.begin(), BuiltExecutable("vesk"));
    return RunProcess(args, opts);
  }

  ScriptedControlPlane cp_;
  TempDir state_, home_;
};

TEST_F(Enroll, BothWaysWriteTheConfiguration) {
  const std::string server = cp_.BaseUrl() + "/";
  ProcessResult key =
      run({"register", "--server", server, "--api-key", "K", "--name", "acme-db-2"});
  EXPECT_EQ("", key.err);
  EXPECT_EQ(0, key.status);
  EXPECT_EQ(kWarning + "Enrolled as machine \"acme-db-2\" via API key.\n", key.out);
  EXPECT_EQ("{\n  \"server\": \"" + server +
                "\",\n  \"name\": \"acme-db-2\",\n  \"server_key\": \"cd34\"\n}",
            readFile(state_ / "config.json"));
  for (const char* f : {"config.json", "agent.key", "e2e.key"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(0600u, modeOf(state_ / f));
  }
  const std::string agent_key = readFile(state_ / "agent.key");

  // Pairing afterwards reuses the keys and replaces the configuration.
  ProcessResult qr = run({"register", "--server", cp_.BaseUrl(), "--org", "acme"});
  EXPECT_EQ("", qr.err);
  EXPECT_EQ(0, qr.status);
  const std::string tail =
      "Enrolled as machine \"acme-web-1\" (server key pinned).\n"
      "Run the agent with:  vesk run   (or make it permanent with: vesk "
      "install)\n";
  ASSERT_GE(qr.out.size(), tail.size());
  EXPECT_EQ(tail, qr.out.substr(qr.out.size() - tail.size()));
  EXPECT_EQ("{\n  \"server\": \"" + cp_.BaseUrl() + "\",\n  \"name\": \"acme-web-1\"\n}",
            readFile(state_ / "config.json"));
  EXPECT_EQ(agent_key, readFile(state_ / "agent.key"));
  const std::string pub = "\"pub_key\":\"" + agent_key.substr(64) + "\"";
  EXPECT_NE(std::string::npos, cp_.Calls("/v1/register/apikey").at(0).body.find(pub));
  EXPECT_NE(std::string::npos, cp_.Calls("/v1/pair/claim").at(0).body.find(pub));
}

TEST_F(Enroll, AFailureLeavesTheConfigurationAlone) {
  const std::string old_config = R"({"server": "https://old", "name": "acme-old"})";
  const struct {
    const char* name;
    const char* path;
    net::ServerResponse answer;
    std::vector<std::string> args;
    std::string err;
  } kCases[] = {
      {"start refused",
       "/v1/pair/start",
       Json(403, R"({"error":"pairing disabled"})"),
       {"register", "--org", "acme"},
       "vesk: pair start: server: pairing disabled\n"},
      {"denied",
       "/v1/pair/status",
       Json(200, R"({"state":"denied"})"),
       {"register", "--org", "acme"},
       "vesk: pairing denied on the phone \xE2\x80\x94 run `vesk register` "
       "again\n"},
      {"claim fails",
       "/v1/pair/claim",
       Json(500, ""),
       {"register", "--org", "acme"},
       "vesk: pair claim: server returned 500\n"},
      {"claim answer of the wrong shape",
       "/v1/pair/claim",
       Json(200, R"(["acme-web-1"])"),
       {"register", "--org", "acme"},
       "vesk: pair claim: cannot decode array into object\n"},
      {"key refused",
       "/v1/register/apikey",
       Json(401, R"({"error":"bad key"})"),
       {"register", "--api-key", "K", "--name", "acme-x"},
       "vesk: server: bad key\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(state_ / "config.json", std::ios::binary) << old_config; }
    ::chmod((state_ / "config.json").c_str(), 0640);
    ScriptedControlPlane cp;
    cp.Script("/v1/pair/start", {Json(200, R"({"token":"tok","code":"c"})")});
    cp.Script("/v1/pair/status", {Json(200, R"({"state":"approved"})")});
    cp.Script("/v1/pair/claim", {Json(200, R"({"ok":"y","machine":"new"})")});
    cp.Script(c.path, {c.answer});
    ASSERT_TRUE(cp.Start().ok());
    std::vector<std::string> args = c.args;
    args.push_back("--server");
    args.push_back(cp.BaseUrl());
    ProcessResult r = run(args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(old_config, readFile(state_ / "config.json"));
    EXPECT_EQ(0640u, modeOf(state_ / "config.json"));
  }
}

// `vesk install` with a stand-in systemctl on PATH that logs its arguments
// and fails "enable" when asked to.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string stub = tools_ / "systemctl";
    std::ofstream(stub) << "#!/bin/sh\n"
                           "echo \"$*\" >> '"
                        << tools_ / "log"
                        << "'\n"
                           "if [ \"$2\" = \"$(cat '"
                        << tools_ / "fail"
                        << "' 2>/dev/null)\" ]; then\n"
                           "  echo 'Failed to connect to bus: No medium found' >&2; exit 1\n"
                           "fi\n";
    ::chmod(stub.c_str(), 0755);
  }
  ProcessResult run(const std::string& verb) {
    ProcessOptions opts;
    opts.env = {{"VESK_STATE_DIR", state_.path()},
                {"HOME", home_.path()},
                {"XDG_CONFIG_HOME", config_.path()},
                {"PATH", tools_.path() + ":" + std::getenv("PATH")}};
    return RunProcess({BuiltExecutable("vesk"), verb}, opts);
  }
  void enroll() {
    std::ofstream(state_ / "config.json") << R"({"server": "https://cp", "name": "acme-web-1"})";
  }
  std::string unit() { return readFile(config_ / "systemd/user/veskd.service"); }

  TempDir state_, home_, config_, tools_;
};

TEST_F(Install, WritesTheUserUnitAndEnablesIt) {
  enroll();
  const std::string done =
      "Installed systemd user unit \"veskd.service\" (machine \"acme-web-1\"): starts at login, "
      "restarts on failure.\n";
  for (const char* verb : {"install", "service"}) {
    SCOPED_TRACE(verb);
    ProcessResult r = run(verb);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(done, r.out);
    EXPECT_EQ(0, r.status);
  }
  EXPECT_EQ(
      "--user daemon-reload\n--user enable --now veskd.service\n"
      "--user daemon-reload\n--user enable --now veskd.service\n",
      readFile(tools_ / "log"));
  const std::string exe = std::filesystem::canonical(BuiltExecutable("vesk")).string();
  EXPECT_EQ("[Unit]\nDescription=vesk agent\n\n[Service]\nEnvironment=\"VESK_STATE_DIR=" +
                state_.path() + "\"\nExecStart=\"" + exe +
                "\" run\nRestart=always\nRestartSec=60\n\n[Install]\nWantedBy=default.target\n",
            unit());
}

TEST_F(Install, Failures) {
  ProcessResult not_enrolled = run("install");
  EXPECT_EQ(1, not_enrolled.status);
  EXPECT_EQ("vesk: not enrolled yet: run `vesk register` first (config.json missing in " +
                state_.path() + ")\n",
            not_enrolled.err);
  EXPECT_EQ("", readFile(tools_ / "log"));

  enroll();
  std::ofstream(tools_ / "fail") << "daemon-reload";
  ProcessResult reload_fails = run("install");
  EXPECT_EQ(0, reload_fails.status) << reload_fails.err;

  std::ofstream(tools_ / "fail") << "enable";
  ProcessResult r = run("install");
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("vesk: systemctl: exit status 1: Failed to connect to bus: No medium found\n\n", r.err);
  EXPECT_EQ("", r.out);
}

}  // namespace
}  // namespace vesk
