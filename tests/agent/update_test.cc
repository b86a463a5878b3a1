#include "agent/detail/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/connection.h"
#include "crypto/crypto.h"
#include "fixture/scripted_control_plane.h"
#include "fixture/temp_dir.h"
#include "protocol/records.h"
#include "util/codec.h"
#include "util/log.h"

namespace vesk::agent::detail {
namespace {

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

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string sha256Hex(std::string_view data) { return util::HexEncode(crypto::Sha256(data)); }

// A copy of the built vesk executable, a signing key pinned in the
// configuration and a control plane that serves downloads.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("VESK_TEST_BINARY_DIR");
    ASSERT_NE(nullptr, bin);
    exe_ = dir_ / "vesk";
    std::filesystem::copy_file(std::string(bin) + "/vesk", exe_);
    ::chmod(exe_.c_str(), 0755);
    original_ = readFile(exe_);
    ASSERT_FALSE(original_.empty());

    auto key = crypto::Ed25519GenerateKey();
    ASSERT_TRUE(key.ok());
    key_ = std::move(*key);
    cfg_.Server = "https://cp.example";
    cfg_.Name = "acme-web-1";
    cfg_.ServerKey = util::HexEncode(key_.sub(32, 32));

    // The new build: a script that records how it was started.
    fresh_ = "#!/bin/sh\necho \"$@\" > '" + (dir_ / "restarted") + "'\n";
    cp_.Script("/bin", {{200, {}, fresh_}});
    cp_.Script("/moved", {{302, {{"Location", "/bin"}}, ""}});
    cp_.Script("/half", {{200, {}, fresh_.substr(0, fresh_.size() / 2)}});
    cp_.Script("/empty", {{200, {}, ""}});
    ASSERT_TRUE(cp_.Start().ok());

    hooks_.executable = exe_;
    hooks_.transport.proxy = net::ProxyConfig{};
    hooks_.restart = [this](const std::string& exe) {
      restarted_with_ = exe;
      return util::Ok();
    };
  }

  std::string sign(const std::string& version, const std::string& sha) {
    auto sig = crypto::Ed25519Sign(key_.view(), version + "|" + sha);
    EXPECT_TRUE(sig.ok());
    return util::Base64Encode(*sig);
  }

  // An update frame for data, signed over the version and digest given.
  protocol::Envelope frame(protocol::UpdateCommand cmd) {
    return {"update", "", protocol::Marshal(cmd)};
  }
  protocol::UpdateCommand signedInline(const std::string& data) {
    protocol::UpdateCommand cmd;
    cmd.DataB64 = util::Base64Encode(data);
    cmd.Sha256 = sha256Hex(data);
    cmd.Version = "v0.7.0";
    cmd.SigB64 = sign(cmd.Version, cmd.Sha256);
    return cmd;
  }

  void expectUntouched() {
    EXPECT_EQ(original_, readFile(exe_));
    EXPECT_EQ(0755u, modeOf(exe_));
    EXPECT_FALSE(std::filesystem::exists(exe_ + ".new"));
    EXPECT_FALSE(std::filesystem::exists(exe_ + ".old"));
    EXPECT_EQ("", restarted_with_);
  }

  TempDir dir_;
  std::string exe_, original_, fresh_, restarted_with_;
  crypto::SecretBytes key_;
  Config cfg_;
  UpdateHooks hooks_;
  ScriptedControlPlane cp_;
};

TEST_F(UpdateTest, ASignedUpdateReplacesTheExecutableAndRestartsIt) {
  std::vector<std::string> logged;
  util::SetLogSink([&](std::string_view line) { logged.emplace_back(line); });
  UpdateHooks real = hooks_;
  real.restart = nullptr;  // start the new file for real
  auto st = HandleUpdate(cfg_, frame(signedInline(fresh_)), real);
  util::SetLogSink(nullptr);
  EXPECT_TRUE(util::Is(st.error(), ErrShutdown)) << st.error().message();
  EXPECT_EQ(fresh_, readFile(exe_));
  EXPECT_EQ(0755u, modeOf(exe_));
  EXPECT_FALSE(std::filesystem::exists(exe_ + ".new"));
  EXPECT_FALSE(std::filesystem::exists(exe_ + ".old"));
  ASSERT_EQ(1u, logged.size());
  EXPECT_NE(std::string::npos, logged[0].find("agent: updated to v0.7.0 \xE2\x80\x94 restarting"));

  // The new executable was started with the single argument "run".
  const std::string marker = dir_ / "restarted";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (readFile(marker) != "run\n" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ("run\n", readFile(marker));
}

TEST_F(UpdateTest, DownloadsOnlyWhatTheSignatureCovers) {
  cfg_.Server = "http://cp.example";  // a plain-http control plane may serve plain downloads
  for (const char* path : {"/bin", "/moved"}) {
    SCOPED_TRACE(path);
    std::filesystem::copy_file(dir_ / "vesk", dir_ / "vesk.copy",
                               std::filesystem::copy_options::overwrite_existing);
    protocol::UpdateCommand cmd;
    cmd.URL = cp_.BaseUrl() + path;
    // Signed over the digest in capitals: it verifies, and the digest
    // comparison ignores case.
    cmd.Sha256 = util::HexEncode(crypto::Sha256(fresh_));
    for (char& c : cmd.Sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    cmd.Version = "v0.7.1";
    cmd.SigB64 = sign(cmd.Version, cmd.Sha256);
    auto st = HandleUpdate(cfg_, frame(cmd), hooks_);
    EXPECT_TRUE(util::Is(st.error(), ErrShutdown)) << st.error().message();
    EXPECT_EQ(fresh_, readFile(exe_));
    EXPECT_EQ(exe_, restarted_with_);
    std::filesystem::rename(dir_ / "vesk.copy", exe_);
  }
  // Inline data wins over a URL: nothing is downloaded.
  const std::size_t fetched = cp_.Calls("/bin").size();
  protocol::UpdateCommand both = signedInline(fresh_);
  both.URL = cp_.BaseUrl() + "/bin";
  EXPECT_TRUE(util::Is(HandleUpdate(cfg_, frame(both), hooks_).error(), ErrShutdown));
  EXPECT_EQ(fetched, cp_.Calls("/bin").size());
}

TEST_F(UpdateTest, RefusedUpdatesLeaveTheExecutableAlone) {
  auto signedURL = [&](std::string url, std::string data) {
    protocol::UpdateCommand cmd;
    cmd.URL = std::move(url);
    cmd.Sha256 = sha256Hex(data);
    cmd.Version = "v0.7.0";
    cmd.SigB64 = sign(cmd.Version, cmd.Sha256);
    return cmd;
  };
  protocol::UpdateCommand lower_signed = signedInline(fresh_);
  protocol::UpdateCommand upper_sent = lower_signed;
  for (char& c : upper_sent.Sha256)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  protocol::UpdateCommand other_version = signedInline(fresh_);
  other_version.Version = "v9.9.9";
  protocol::UpdateCommand garbage_sig = signedInline(fresh_);
  garbage_sig.SigB64 = "not base64!";
  protocol::UpdateCommand bad_b64 = signedInline(fresh_);
  bad_b64.DataB64 = "@@@@";
  protocol::UpdateCommand wrong_digest = signedInline(fresh_);
  wrong_digest.DataB64 = util::Base64Encode(fresh_ + "x");
  protocol::UpdateCommand nothing = signedInline(fresh_);
  nothing.DataB64.clear();
  protocol::UpdateCommand unsigned_url = signedURL(cp_.BaseUrl() + "/bin", fresh_);
  unsigned_url.SigB64 = sign("v0.6.9", unsigned_url.Sha256);

  const std::string base = cp_.BaseUrl();
  const struct {
    const char* name;
    std::string server_key;  // "-" keeps the pinned key
    std::string server;
    std::string payload;
    std::string error;
  } kCases[] = {
      {"no pinned key", "", "", protocol::Marshal(signedURL(base + "/bin", fresh_)),
       "no pinned server key in config \xE2\x80\x94 refusing update"},
      {"pinned key too short", std::string(63, 'a'), "",
       protocol::Marshal(signedURL(base + "/bin", fresh_)),
       "corrupt server_key in config (not a 32-byte hex key) \xE2\x80\x94 refusing update"},
      {"pinned key not hex", std::string(64, 'g'), "", protocol::Marshal(lower_signed),
       "corrupt server_key in config (not a 32-byte hex key) \xE2\x80\x94 refusing update"},
      {"digest case differs from what was signed", "-", "", protocol::Marshal(upper_sent),
       "update signature verification failed \xE2\x80\x94 refusing"},
      {"signed for another version", "-", "", protocol::Marshal(other_version),
       "update signature verification failed \xE2\x80\x94 refusing"},
      {"signature not base64", "-", "", protocol::Marshal(garbage_sig),
       "update signature verification failed \xE2\x80\x94 refusing"},
      {"bad signature on a URL: nothing fetched", "-", "http://cp", protocol::Marshal(unsigned_url),
       "update signature verification failed \xE2\x80\x94 refusing"},
      {"inline data not base64", "-", "", protocol::Marshal(bad_b64),
       "update data_b64 is not valid base64"},
      {"neither url nor data", "-", "", protocol::Marshal(nothing),
       "update has neither url nor data"},
      {"scheme in capitals", "-", "http://cp",
       protocol::Marshal(signedURL("HTTPS" + base.substr(4) + "/bin", fresh_)),
       "update URL must be https"},
      {"plain http from an https control plane", "-", "https://cp",
       protocol::Marshal(signedURL(base + "/bin", fresh_)), "update URL must be https"},
      {"not found", "-", "http://cp", protocol::Marshal(signedURL(base + "/nowhere", fresh_)),
       "update fetch: 404"},
      {"empty download", "-", "http://cp", protocol::Marshal(signedURL(base + "/empty", "")),
       "update payload missing or too large"},
      {"truncated download", "-", "http://cp", protocol::Marshal(signedURL(base + "/half", fresh_)),
       "update checksum mismatch \xE2\x80\x94 refusing"},
      {"inline data with another digest", "-", "", protocol::Marshal(wrong_digest),
       "update checksum mismatch \xE2\x80\x94 refusing"},
      {"payload not an object", "-", "", "[1]", "cannot decode array into object"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Config cfg = cfg_;
    if (c.server_key != "-") cfg.ServerKey = c.server_key;
    if (!c.server.empty()) cfg.Server = c.server;
    const std::size_t requests = cp_.Paths().size();
    auto st = HandleUpdate(cfg, {"update", "", c.payload}, hooks_);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(c.error, st.error().message());
    expectUntouched();
    // Nothing is downloaded unless the signature verified.
    if (c.error.find("signature") != std::string::npos ||
        c.error.find("key") != std::string::npos) {
      EXPECT_EQ(requests, cp_.Paths().size());
    }
  }
}

TEST_F(UpdateTest, SizeLimit) {
  // With the limit at the new build's size: exactly that many bytes pass;
  // one more inline is refused, and a longer download is cut at the limit
  // and then fails its digest.
  cfg_.Server = "http://cp";
  hooks_.max_size = fresh_.size();
  const std::string longer = fresh_ + "#";
  cp_.Script("/longer", {{200, {}, longer}});
  protocol::UpdateCommand too_long = signedInline(longer);
  protocol::UpdateCommand cut;
  cut.URL = cp_.BaseUrl() + "/longer";
  cut.Sha256 = sha256Hex(longer);
  cut.Version = "v0.7.0";
  cut.SigB64 = sign(cut.Version, cut.Sha256);
  EXPECT_EQ("update payload missing or too large",
            HandleUpdate(cfg_, frame(too_long), hooks_).error().message());
  expectUntouched();
  EXPECT_EQ("update checksum mismatch \xE2\x80\x94 refusing",
            HandleUpdate(cfg_, frame(cut), hooks_).error().message());
  expectUntouched();
  EXPECT_TRUE(
      util::Is(HandleUpdate(cfg_, frame(signedInline(fresh_)), hooks_).error(), ErrShutdown));
  EXPECT_EQ(fresh_, readFile(exe_));
}

TEST_F(UpdateTest, WhenTheFirstRenameFailsTheOldFileMovesAside) {
  // A directory at the path cannot be renamed over, as a running executable
  // cannot on Windows.
  const std::string path = dir_ / "busy";
  std::filesystem::create_directory(path);
  std::ofstream(path + "/inside") << "x";
  ASSERT_TRUE(SwapExecutable(path, fresh_).ok());
  EXPECT_EQ(fresh_, readFile(path));
  EXPECT_EQ(0755u, modeOf(path));
  EXPECT_TRUE(std::filesystem::exists(path + ".old/inside"));
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));
}

TEST(ParsePubKey, AcceptsExactlyThirtyTwoBytes) {
  const struct {
    const char* name;
    std::string text;
    bool ok;
  } kCases[] = {
      {"lowercase", std::string(64, 'a'), true},
      {"uppercase", std::string(64, 'A'), true},
      {"one digit short", std::string(63, 'a'), false},
      {"one byte long", std::string(66, 'a'), false},
      {"not hex", std::string(63, 'a') + "g", false},
      {"empty", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ok, ParsePubKey(c.text).has_value());
  }
}

}  // namespace
}  // namespace vesk::agent::detail
