// Self-update through `vesk run` on a copy of the executable: a signed
// update replaces the copy and starts it with `run`, and the old process
// stops instead of reconnecting.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "crypto/crypto.h"
#include "fixture/run_process.h"
#include "fixture/scripted_control_plane.h"
#include "fixture/temp_dir.h"
#include "protocol/records.h"
#include "util/codec.h"

namespace vesk {
namespace {

using testing::BuiltExecutable;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;
using testing::ScriptedControlPlane;
using testing::TempDir;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "";
  std::string data(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

TEST(SelfUpdate, ASignedUpdateReplacesTheRunningCopyAndRestartsIt) {
  TempDir dir, state, home;
  const std::string exe = dir / "vesk";
  std::filesystem::copy_file(BuiltExecutable("vesk"), exe);
  ::chmod(exe.c_str(), 0755);

  auto key = crypto::Ed25519GenerateKey();
  ASSERT_TRUE(key.ok());
  const std::string fresh = "#!/bin/sh\necho \"$@\" > '" + (dir / "restarted") + "'\n";
  protocol::UpdateCommand cmd;
  cmd.DataB64 = util::Base64Encode(fresh);
  cmd.Sha256 = util::HexEncode(crypto::Sha256(fresh));
  cmd.Version = "v0.7.0";
  auto sig = crypto::Ed25519Sign(key->view(), cmd.Version + "|" + cmd.Sha256);
  ASSERT_TRUE(sig.ok());
  cmd.SigB64 = util::Base64Encode(*sig);

  ScriptedControlPlane cp;
  std::atomic<int> connections{0};
  net::WebSocketHandler h;
  h.serve = [&](const net::ServerRequest&, net::WebSocket& ws) {
    ++connections;
    ASSERT_TRUE(ws.WriteText(R"({"type":"hello","req_id":"ch-1"})").ok());
    ASSERT_TRUE(ws.Read().ok());
    protocol::HelloResponse resp;
    resp.OK = true;
    auto s = crypto::Ed25519Sign(key->view(), "server|ch-1");
    resp.ServerAuth = util::Base64Encode(*s);
    auto answer = protocol::Marshal(protocol::Envelope{"hello", "", protocol::Marshal(resp)});
    ASSERT_TRUE(ws.WriteText(*answer).ok());
    auto update = protocol::Marshal(protocol::Envelope{"update", "", protocol::Marshal(cmd)});
    ASSERT_TRUE(ws.WriteText(*update).ok());
    while (ws.Read().ok()) {
    }
  };
  cp.HandleAgent(h);
  ASSERT_TRUE(cp.Start().ok());
  std::ofstream(state / "config.json")
      << R"({"server": ")" << cp.BaseUrl() << R"(", "name": "acme-web-1", "server_key": ")"
      << util::HexEncode(key->sub(32, 32)) << R"("})";

  ProcessOptions opts;
  opts.env = {{"VESK_STATE_DIR", state.path()}, {"HOME", home.path()}};
  opts.timeout_ms = 60000;
  ProcessResult r = RunProcess({exe, "run"}, opts);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("agent: updated to v0.7.0 \xE2\x80\x94 restarting\n"))
      << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("reconnecting")) << r.err;
  EXPECT_EQ(1, connections.load());
  EXPECT_EQ(fresh, readFile(exe));
  EXPECT_FALSE(std::filesystem::exists(exe + ".new"));
  EXPECT_FALSE(std::filesystem::exists(exe + ".old"));

  const std::string marker = dir / "restarted";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (readFile(marker) != "run\n" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ("run\n", readFile(marker));
}

}  // namespace
}  // namespace vesk
