// The agent against the reference control plane, vesk-server, both run as
// real processes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixture/run_process.h"
#include "fixture/server_process.h"
#include "fixture/temp_dir.h"

namespace vesk {
namespace {

using testing::BuiltExecutable;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;
using testing::ServerProcess;
using testing::TempDir;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class WithServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Started()) << server_.Log(); }

  ProcessResult vesk(std::vector<std::string> args) {
    ProcessOptions opts;
    opts.env = {{"VESK_STATE_DIR", state_.path()}, {"HOME", home_.path()},
                {"VESK_SERVER", std::nullopt},     {"VESK_ORG", std::nullopt},
                {"http_proxy", std::nullopt},      {"HTTP_PROXY", std::nullopt}};
    opts.timeout_ms = 60000;
    args.insert(args.begin(), BuiltExecutable("vesk"));
    return RunProcess(args, opts);
  }

  ServerProcess server_;
  TempDir state_, home_;
};

TEST_F(WithServer, RegisterWithAnEnrollKeyPinsTheServerKey) {
  const std::string key = server_.AddApiKey("fleet", "enroll");
  ASSERT_FALSE(key.empty()) << server_.Log();
  ProcessResult r =
      vesk({"register", "--server", server_.BaseUrl(), "--api-key", key, "--name", "acme-web-1"});
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.out.find("Enrolled as machine \"acme-web-1\" via API key.\n"));
  EXPECT_EQ("{\n  \"server\": \"" + server_.BaseUrl() +
                "\",\n  \"name\": \"acme-web-1\",\n  \"server_key\": \"" + server_.ServerKey() +
                "\"\n}",
            readFile(state_ / "config.json"));

  // A console key does not enroll; the server's refusal is shown as given.
  const std::string console = server_.AddApiKey("ops", "console");
  ProcessResult refused = vesk(
      {"register", "--server", server_.BaseUrl(), "--api-key", console, "--name", "acme-web-2"});
  EXPECT_EQ(1, refused.status);
  EXPECT_EQ(0u, refused.err.find("vesk: server: ")) << refused.err;
  EXPECT_NE(std::string::npos, readFile(state_ / "config.json").find("acme-web-1"));
}

TEST_F(WithServer, APushedUpdateReplacesTheRunningCopyAndRestartsIt) {
  const std::string key = server_.AddApiKey("fleet", "enroll");
  ASSERT_EQ(
      0, vesk({"register", "--server", server_.BaseUrl(), "--api-key", key, "--name", "acme-web-1"})
             .status);
  TempDir bin;
  const std::string exe = bin / "vesk";
  std::filesystem::copy_file(BuiltExecutable("vesk"), exe);
  ::chmod(exe.c_str(), 0755);
  const std::string fresh = "#!/bin/sh\necho \"$@\" > '" + (bin / "restarted") + "'\n";
  std::ofstream(bin / "fresh") << fresh;
  ProcessResult push = server_.Admin({"push-update", "acme-web-1", bin / "fresh", "v0.7.0"});
  ASSERT_EQ(0, push.status) << push.err;

  // The server downloads over plain http, which a plain-http control plane
  // may do; the old process stops after starting the new one.
  ProcessOptions opts;
  opts.env = {{"VESK_STATE_DIR", state_.path()},
              {"HOME", home_.path()},
              {"http_proxy", std::nullopt},
              {"HTTP_PROXY", std::nullopt}};
  opts.timeout_ms = 60000;
  ProcessResult r = RunProcess({exe, "run"}, opts);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("agent: updated to v0.7.0 \xE2\x80\x94 restarting\n"))
      << r.err;
  EXPECT_EQ(fresh, readFile(exe));
  EXPECT_FALSE(std::filesystem::exists(exe + ".old"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (readFile(bin / "restarted") != "run\n" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ("run\n", readFile(bin / "restarted"));
}

}  // namespace
}  // namespace vesk
