#include "agent/exec_policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fixture/temp_dir.h"
#include "platform/fs.h"
#include "policy/policy.h"
#include "util/log.h"

namespace vesk::agent {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Collects log lines without their time prefix.
class LogCapture {
 public:
  LogCapture() {
    old_ = util::SetLogSink([this](std::string_view line) {
      std::string s(line.substr(20));  // "YYYY/MM/DD HH:MM:SS "
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines.push_back(s);
    });
  }
  ~LogCapture() { util::SetLogSink(old_); }
  std::vector<std::string> lines;

 private:
  util::LogSink old_;
};

LazyPolicy::Source sourceFor(const std::string& env, const std::string& dir) {
  return {[env] { return env; }, [dir] { return dir; },
          [](const std::string& path) {
            return platform::ReadStateFile(path, platform::Symlinks::kFollow);
          }};
}

void writeRules(const TempDir& dir, const std::string& text) {
  ASSERT_TRUE(platform::WriteFile(dir / "policy.txt", text, 0600));
}

TEST(LazyPolicy, VariableWinsOverFile) {
  TempDir dir;
  writeRules(dir, "deny:del\n");
  LogCapture log;
  LazyPolicy local(sourceFor("deny:RM\nallowonly\nallow:git", dir.path()));
  ASSERT_TRUE(local.Load());
  EXPECT_EQ("denied by command policy (deny:rm)", local.Evaluate("rm x", {}));
  EXPECT_EQ("", local.Evaluate("git del", {}));
  EXPECT_EQ((std::vector<std::string>{
                "agent: local exec policy from VESK_POLICY: deny:rm allowonly allow:git"}),
            log.lines);
}

TEST(LazyPolicy, EmptyVariableReadsTheFileOnce) {
  TempDir dir;
  writeRules(dir, "deny:del\r\n");
  LogCapture log;
  LazyPolicy local(sourceFor("", dir.path()));
  EXPECT_EQ("denied by command policy (deny:del)", local.Evaluate("DEL x", {}));
  // Later edits take effect only at the next start.
  writeRules(dir, "");
  ASSERT_TRUE(local.Load());
  EXPECT_EQ("denied by command policy (deny:del)", local.Evaluate("del x", {}));
  EXPECT_EQ((std::vector<std::string>{"agent: local exec policy from " + dir.path() +
                                      "/policy.txt: deny:del"}),
            log.lines);
}

TEST(LazyPolicy, MissingFileAllowsEverything) {
  TempDir dir;
  LogCapture log;
  LazyPolicy local(sourceFor("", dir.path()));
  ASSERT_TRUE(local.Load());
  EXPECT_EQ("", local.Evaluate("rm -rf /", {}));
  EXPECT_EQ((std::vector<std::string>{"agent: local exec policy: none configured (" + dir.path() +
                                      "/policy.txt absent, VESK_POLICY unset)"}),
            log.lines);
}

TEST(LazyPolicy, UnreadableFileFailsClosed) {
  TempDir dir;
  std::filesystem::create_directory(dir / "policy.txt");
  LogCapture log;
  LazyPolicy local(sourceFor("", dir.path()));
  util::Status st = local.Load();
  ASSERT_FALSE(st);
  const std::string prefix = "cannot read " + dir.path() + "/policy.txt: ";
  EXPECT_EQ(prefix, st.error().message().substr(0, prefix.size()));
  EXPECT_EQ("denied by command policy (this machine's own policy could not be read: " +
                st.error().message() + ")",
            local.Evaluate("echo hi", {}));
  EXPECT_EQ("denied by command policy (this machine's own policy could not be read: " +
                st.error().message() + ")",
            local.Evaluate("", {"echo"}));
  ASSERT_EQ(1u, log.lines.size());
  EXPECT_EQ("agent: local exec policy: " + st.error().message() +
                " \xE2\x80\x94 refusing every command rather than running unguarded",
            log.lines[0]);
}

// A byte-order mark would make "allowonly" an ignored line, silently turning
// allow-list mode off; UTF-16 would parse as an empty policy.
TEST(LazyPolicy, FileEncodings) {
  const std::string kUtf16Cause =
      "the file is UTF-16 text (it starts with a UTF-16 byte-order mark); save it as UTF-8";
  const std::string kNulCause =
      "the file holds NUL bytes, so it is not UTF-8 text (UTF-16 perhaps); save it as UTF-8";
  const struct {
    std::string name, bytes, cause;
  } kCases[] = {
      {"utf-16le",
       std::string("\xFF\xFE"
                   "a\0l\0\n\0",
                   8),
       kUtf16Cause},
      {"utf-16be", std::string("\xFE\xFF\0a\0l", 6), kUtf16Cause},
      {"utf-16 without a mark", std::string("a\0l\0", 4), kNulCause},
      {"one nul", std::string("allowonly\n\0", 11), kNulCause},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeRules(dir, c.bytes);
    LogCapture log;
    LazyPolicy local(sourceFor("", dir.path()));
    util::Status st = local.Load();
    ASSERT_FALSE(st);
    EXPECT_EQ("cannot read " + dir.path() + "/policy.txt: " + c.cause, st.error().message());
    EXPECT_NE("", local.Evaluate("echo hi", {}));
  }

  TempDir dir;
  writeRules(dir,
             "\xEF\xBB\xBF"
             "allowonly\r\nallow:git\r\n");
  LogCapture log;
  LazyPolicy local(sourceFor("", dir.path()));
  ASSERT_TRUE(local.Load());
  EXPECT_EQ("", local.Evaluate("git status", {}));
  EXPECT_NE("", local.Evaluate("whoami", {}));
  const std::string from = "agent: local exec policy from " + dir.path() + "/policy.txt: ";
  EXPECT_EQ((std::vector<std::string>{
                from + "warning: dropped the UTF-8 byte-order mark at the start of the file",
                from + "allowonly allow:git"}),
            log.lines);
}

TEST(LazyPolicy, OnlyIgnoredLinesLogNoneAndTheWarning) {
  LogCapture log;
  LazyPolicy local(sourceFor("foo\nDeny:rm", "/nonexistent"));
  ASSERT_TRUE(local.Load());
  EXPECT_EQ((std::vector<std::string>{
                "agent: local exec policy from VESK_POLICY: none",
                "agent: local exec policy from VESK_POLICY: ignored 2 rule line(s), which "
                "match no directive in the grammar: \"foo | Deny:rm\""}),
            log.lines);
}

TEST(LazyPolicy, DefaultSourceReadsEnvironment) {
  TempDir dir;
  writeRules(dir, "deny:del\n");
  LogCapture log;
  {
    ScopedEnv state("VESK_STATE_DIR", dir.path());
    ScopedEnv rules("VESK_POLICY", "");
    LazyPolicy local;
    EXPECT_NE("", local.Evaluate("del x", {}));
  }
  {
    ScopedEnv state("VESK_STATE_DIR", dir.path());
    ScopedEnv rules("VESK_POLICY", "deny:dir");
    LazyPolicy local;
    EXPECT_EQ("", local.Evaluate("del x", {}));
    EXPECT_NE("", local.Evaluate("dir", {}));
  }
}

// What the state directory holds in place of the policy file: a FIFO must not
// block the first command, a link to /dev/zero must not eat the memory; both
// refuse every command. A link to a real file is the administrator's choice.
TEST(LazyPolicy, DefaultSourceReadsOnlyABoundedRegularFile) {
  TempDir dir;
  TempDir managed;
  writeRules(managed, "deny:del\n");
  const std::string path = dir / "policy.txt";
  const struct {
    std::string name;
    std::function<void()> make;
    std::string cause;  // empty: the rules load
  } kCases[] = {
      {"fifo", [&] { ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600)); },
       "open " + path + ": not a regular file (named pipe)"},
      {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", path); },
       "open " + path + ": not a regular file (device)"},
      {"too large",
       [&] {
         ASSERT_TRUE(
             platform::WriteFile(path, std::string(platform::kStateFileMaxSize + 1, '#'), 0600));
       },
       "read " + path + ": file too large (over " + std::to_string(platform::kStateFileMaxSize) +
           " bytes)"},
      {"link to a file", [&] { std::filesystem::create_symlink(managed / "policy.txt", path); },
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    c.make();
    ScopedEnv state("VESK_STATE_DIR", dir.path());
    ScopedEnv rules("VESK_POLICY", std::nullopt);
    LogCapture log;
    LazyPolicy local;
    util::Status st = local.Load();
    if (c.cause.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ("denied by command policy (deny:del)", local.Evaluate("del x", {}));
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ("cannot read " + path + ": " + c.cause, st.error().message());
    EXPECT_EQ("denied by command policy (this machine's own policy could not be read: " +
                  st.error().message() + ")",
              local.Evaluate("echo hi", {}));
  }
}

TEST(CheckCommand, LocalThenFleet) {
  LogCapture log;
  LazyPolicy local(sourceFor("deny:rm", "/nonexistent"));
  FleetPolicy fleet;
  fleet.Install("deny:rm\ndeny:del");
  const std::string fleetPrefix =
      "blocked by the fleet-wide exec policy (enforced on this machine, where a sealed "
      "command is readable): ";
  const struct {
    std::string name, command;
    bool approved;
    std::string reason;
  } kCases[] = {
      {"both deny: local reason", "rm x", false, "denied by command policy (deny:rm)"},
      {"approved still local", "rm x", true, "denied by command policy (deny:rm)"},
      {"fleet only", "del x", false, fleetPrefix + "denied by command policy (deny:del)"},
      {"fleet skipped when approved", "del x", true, ""},
      {"neither", "dir", false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reason, CheckCommand(local, fleet, c.command, {}, c.approved));
  }
  EXPECT_EQ(fleetPrefix + "denied by command policy (deny:del)",
            CheckCommand(local, fleet, "", {"DEL"}, false));
}

struct Sent {
  std::string type, reqID, payload;
};

class PolicyFrameTest : public ::testing::Test {
 protected:
  util::Status handle(const std::string& payload) {
    protocol::Envelope env{"policy", "ignored-req", payload};
    return HandlePolicyFrame(fleet_, sender_, env);
  }
  static std::string frame(const std::string& rules, const std::string& version) {
    return protocol::Marshal(protocol::PolicyUpdate{rules, version});
  }

  FleetPolicy fleet_;
  std::vector<Sent> sent_;
  util::Status send_result_;
  EnvelopeSender sender_ = [this](std::string_view type, std::string_view req,
                                  std::string_view payload) {
    sent_.push_back({std::string(type), std::string(req), std::string(payload)});
    return send_result_;
  };
  LogCapture log_;
};

TEST_F(PolicyFrameTest, AcceptedFrameInstallsLogsAndAcks) {
  const std::string rules = "deny:RM\n# note\nallowonly\nallow:git\nbogus\n";
  const std::string fp = policy::Fingerprint(rules);
  ASSERT_TRUE(handle(frame(rules, fp)));
  EXPECT_EQ((std::vector<std::string>{"deny:rm", "allowonly", "allow:git"}), fleet_.Rules());
  ASSERT_EQ(1u, sent_.size());
  EXPECT_EQ("policy_ack", sent_[0].type);
  EXPECT_EQ(fp, sent_[0].reqID);
  EXPECT_EQ("{\"version\":\"" + fp + "\"}", sent_[0].payload);
  EXPECT_EQ((std::vector<std::string>{"agent: fleet exec policy installed (" + fp +
                                      "): deny:rm allowonly allow:git"}),
            log_.lines);
}

TEST_F(PolicyFrameTest, EmptyVersionIsNotCompared) {
  ASSERT_TRUE(handle(frame("deny:x", "")));
  ASSERT_EQ(1u, sent_.size());
  EXPECT_EQ(policy::Fingerprint("deny:x"), sent_[0].reqID);
}

TEST_F(PolicyFrameTest, EmptyRulesClear) {
  fleet_.Install("deny:x");
  ASSERT_TRUE(handle(frame("", "")));
  EXPECT_TRUE(fleet_.Rules().empty());
  EXPECT_EQ((std::vector<std::string>{"agent: fleet exec policy cleared"}), log_.lines);
  ASSERT_EQ(1u, sent_.size());
  EXPECT_EQ("e3b0c44298fc1c14", sent_[0].reqID);
  EXPECT_EQ("{\"version\":\"e3b0c44298fc1c14\"}", sent_[0].payload);
}

TEST_F(PolicyFrameTest, RefusedFramesKeepThePolicyAndAckWithError) {
  fleet_.Install("deny:keep");
  const std::string big(kMaxFleetRules + 1, '#');
  const std::string fp = policy::Fingerprint("deny:x");
  std::string upper = fp;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string name, payload, ackError, err;
  } kCases[] = {
      {"not json", "not json", "malformed policy frame", ""},
      {"empty payload", "", "malformed policy frame", ""},
      {"wrong type", "{\"rules\":5}", "malformed policy frame", ""},
      {"too large", frame(big, ""), "policy ruleset too large",
       "policy ruleset is 65537 bytes (limit 65536)"},
      {"upper-case version", frame("deny:x", upper), "policy version does not match its rules",
       "policy version \"" + upper + "\" does not match the rules it arrived with"},
      {"other version", frame("deny:x", "0000000000000000"),
       "policy version does not match its rules",
       "policy version \"0000000000000000\" does not match the rules it arrived with"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    util::Status st = handle(c.payload);
    ASSERT_FALSE(st);
    if (!c.err.empty()) {
      EXPECT_EQ(c.err, st.error().message());
    }
    ASSERT_EQ(1u, sent_.size());
    EXPECT_EQ("policy_ack", sent_[0].type);
    EXPECT_EQ("", sent_[0].reqID);
    EXPECT_EQ("{\"version\":\"\",\"error\":\"" + c.ackError + "\"}", sent_[0].payload);
    EXPECT_EQ((std::vector<std::string>{"deny:keep"}), fleet_.Rules());
  }
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(PolicyFrameTest, SizeLimitIsInclusive) {
  std::string rules = "deny:x\n";
  rules.resize(kMaxFleetRules, '#');
  ASSERT_TRUE(handle(frame(rules, "")));
  EXPECT_EQ((std::vector<std::string>{"deny:x"}), fleet_.Rules());
}

TEST_F(PolicyFrameTest, AckFailureIsLogged) {
  send_result_ = util::Error::New("use of closed connection");
  ASSERT_TRUE(handle(frame("", "")));
  ASSERT_EQ(2u, log_.lines.size());
  EXPECT_EQ("agent: could not acknowledge the fleet policy: use of closed connection",
            log_.lines[1]);
}

}  // namespace
}  // namespace vesk::agent
