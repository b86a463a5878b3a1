#pragma once
// The control plane's records behind one narrow interface. The embedded
// implementation is SQLite in the data directory (WAL, so that the admin
// verbs of another process can write while the server runs); another
// implementation (a shared database for several replicas) would implement
// the same operations. Every operation is safe from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace vesk::server {

struct Machine {
  std::string name;
  std::string pub_key;  // Ed25519, 64 lowercase hex digits
  std::string pub_e2e;  // X25519, 64 hex digits or empty
  std::string hostname, os, arch, agent_version;
  std::string created_at, last_seen;  // RFC 3339 UTC
  bool temporary = false;
  bool revoked = false;
  bool retired = false;  // a temporary session ended it
};

struct ApiKey {
  std::string name;
  std::vector<std::string> scopes;
  bool Has(std::string_view scope) const;
};

struct Pairing {
  std::string token, pair_id, code;
  std::string pub_key, pub_e2e, hostname, os, arch, agent_version;
  std::string state;            // "pending", "approved", "denied", "expired", "claimed"
  std::string machine;          // chosen on approval
  std::int64_t expires_at = 0;  // Unix seconds
  int wrong_attempts = 0;
};

struct Approval {
  std::int64_t id = 0;
  std::string machine, key_name, command;
  std::vector<std::string> argv;
  std::int64_t timeout = 0;
  std::string reason;
  std::string state;  // "pending", "approved", "denied", "used"
  std::string created_at, decided_at, decided_by;
};

struct AuditEntry {
  std::int64_t id = 0;
  std::string ts, key_name, machine;
  std::string command;  // empty for sealed commands
  std::string source;
  bool sealed = false;
  std::optional<std::int64_t> exit_code;
  std::int64_t duration_ms = 0;
};

// A signed-in operator's session on the web pages. Only the SHA-256 of the
// session token is stored; the CSRF token guards the session's forms.
struct WebSession {
  std::string token_hash;  // hex
  std::string key_name;    // the admin key that signed in
  std::string csrf;
  std::int64_t expires_at = 0;  // Unix seconds
};

// A change made by an admin verb for a running server to apply.
struct Event {
  std::int64_t id = 0;
  std::string kind;  // "revoke", "delete", "policy", "update", "approval"
  std::string machine;
};

struct PendingUpdate {
  std::string machine, version, sha256, sig_b64, path;
};

// Setting names.
inline constexpr const char* kSettingPolicy = "fleet_policy";
inline constexpr const char* kSettingE2E = "e2e";

class Store {
 public:
  // Opens (creating) DIR/vesk-server.db.
  static util::Result<std::unique_ptr<Store>> Open(const std::string& dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  util::Result<std::optional<Machine>> GetMachine(const std::string& name);
  util::Result<std::vector<Machine>> Machines();
  util::Status PutMachine(const Machine& m);  // insert or replace whole
  util::Status Seen(const std::string& name, const std::string& agent_version,
                    const std::string& hostname, const std::string& os, const std::string& arch);
  // False when there is no such machine.
  util::Result<bool> Revoke(const std::string& name);
  util::Result<bool> Retire(const std::string& name);
  util::Result<bool> DeleteMachine(const std::string& name);

  // Stores the SHA-256 of a fresh key; gives the key (shown once).
  util::Result<std::string> AddApiKey(const std::string& name,
                                      const std::vector<std::string>& scopes);
  // The key's record; every stored hash is compared in constant time.
  util::Result<std::optional<ApiKey>> FindApiKey(const std::string& key);

  util::Status PutPairing(const Pairing& p);  // insert or replace
  util::Result<std::optional<Pairing>> GetPairing(const std::string& token);
  util::Result<std::int64_t> CountPendingPairings(std::int64_t now);

  util::Result<std::int64_t> AddApproval(const Approval& a);
  util::Result<std::optional<Approval>> GetApproval(std::int64_t id);
  util::Result<std::vector<Approval>> Approvals(bool pending_only);
  // Sets "approved" or "denied" on a pending approval; false when it was not
  // pending.
  util::Result<bool> Decide(std::int64_t id, bool approve, const std::string& by);
  // A pending approval for exactly this command, if one is recorded.
  util::Result<std::optional<std::int64_t>> FindPending(const std::string& machine,
                                                        const std::string& command,
                                                        const std::vector<std::string>& argv);
  // Marks an approved approval for exactly this command used, once; gives its
  // id.
  util::Result<std::optional<std::int64_t>> TakeApproved(const std::string& machine,
                                                         const std::string& command,
                                                         const std::vector<std::string>& argv);

  util::Result<std::int64_t> AddAudit(const AuditEntry& e);
  util::Status FinishAudit(std::int64_t id, std::optional<std::int64_t> exit_code,
                           std::int64_t duration_ms);
  // The newest `limit` entries (of one machine when not empty), oldest first.
  util::Result<std::vector<AuditEntry>> Audit(const std::string& machine, std::int64_t limit);
  // Up to `limit` entries older than `before_id` (0: from the newest), newest
  // first, of one machine when not empty.
  util::Result<std::vector<AuditEntry>> AuditPage(const std::string& machine,
                                                  std::int64_t before_id, std::int64_t limit);

  util::Result<std::string> GetSetting(const std::string& key);  // "" when unset
  util::Status SetSetting(const std::string& key, const std::string& value);
  util::Status RecordAck(const std::string& machine, const std::string& version,
                         const std::string& error);
  util::Result<std::optional<std::pair<std::string, std::string>>> GetAck(
      const std::string& machine);

  util::Status PutUpdate(const PendingUpdate& u);
  util::Result<std::optional<PendingUpdate>> GetUpdate(const std::string& machine);

  // Sets last_seen to now (the agent's connection ended).
  util::Status Touch(const std::string& name);

  util::Status AddSession(const WebSession& s);
  // The session, when it exists and has not expired.
  util::Result<std::optional<WebSession>> GetSession(const std::string& token_hash,
                                                     std::int64_t now);
  // Removes the session and every expired one.
  util::Status DeleteSession(const std::string& token_hash, std::int64_t now);

  util::Status AddEvent(const std::string& kind, const std::string& machine);
  util::Result<std::vector<Event>> EventsAfter(std::int64_t id);
  util::Result<std::int64_t> LastEventId();

  struct Db;

 private:
  explicit Store(std::unique_ptr<Db> db);
  std::unique_ptr<Db> db_;
};

// Current time as RFC 3339 UTC with whole seconds ("2026-12-15T09:05:03Z").
std::string NowRfc3339();
std::string Rfc3339(std::int64_t unix_seconds);
std::int64_t NowUnix();

}  // namespace vesk::server
