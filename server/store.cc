// The SQLite store. One connection per process behind a mutex; WAL with a
// busy timeout lets the admin verbs write beside a running server.
#include "store.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

#include "crypto/crypto.h"
#include "json/json.h"
#include "platform/fs.h"
#include "util/codec.h"
#include "util/format.h"

namespace vesk::server {

std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Rfc3339(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds{unix_seconds}};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  auto pad = [](long v, std::size_t width) {
    std::string t = std::to_string(v);
    return std::string(t.size() < width ? width - t.size() : 0, '0') + t;
  };
  return pad(static_cast<int>(ymd.year()), 4) + "-" + pad(static_cast<unsigned>(ymd.month()), 2) +
         "-" + pad(static_cast<unsigned>(ymd.day()), 2) + "T" + pad(hms.hours().count(), 2) + ":" +
         pad(hms.minutes().count(), 2) + ":" + pad(hms.seconds().count(), 2) + "Z";
}

std::string NowRfc3339() { return Rfc3339(NowUnix()); }

bool ApiKey::Has(std::string_view scope) const {
  return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

namespace {

using Value = std::variant<std::nullptr_t, std::int64_t, std::string>;

std::string argvJson(const std::vector<std::string>& argv) {
  json::Writer w;
  w.BeginObject();
  w.TextList("argv", argv);
  w.EndObject();
  return w.Take();
}

std::vector<std::string> argvFrom(const std::string& text) {
  std::vector<std::string> argv;
  (void)json::Decode(text, {{"argv", &argv}});
  return argv;
}

std::string splitScopes(const std::vector<std::string>& scopes) {
  std::string s;
  for (const auto& x : scopes) s += (s.empty() ? "" : ",") + x;
  return s;
}

std::vector<std::string> scopesFrom(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    const std::size_t comma = s.find(',', start);
    const std::string part =
        s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!part.empty()) out.push_back(part);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// One row as read: columns by index.
struct Row {
  std::vector<Value> cols;
  std::string Text(std::size_t i) const {
    if (const auto* s = std::get_if<std::string>(&cols[i])) return *s;
    if (const auto* n = std::get_if<std::int64_t>(&cols[i])) return std::to_string(*n);
    return "";
  }
  std::int64_t Int(std::size_t i) const {
    if (const auto* n = std::get_if<std::int64_t>(&cols[i])) return *n;
    return 0;
  }
  bool IsNull(std::size_t i) const { return std::holds_alternative<std::nullptr_t>(cols[i]); }
};

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS machines(
  name TEXT PRIMARY KEY, pub_key TEXT NOT NULL, pub_e2e TEXT NOT NULL DEFAULT '',
  hostname TEXT NOT NULL DEFAULT '', os TEXT NOT NULL DEFAULT '', arch TEXT NOT NULL DEFAULT '',
  agent_version TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, last_seen TEXT NOT NULL DEFAULT '',
  temporary INTEGER NOT NULL DEFAULT 0, revoked INTEGER NOT NULL DEFAULT 0,
  retired INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS api_keys(
  id INTEGER PRIMARY KEY, name TEXT NOT NULL, hash TEXT NOT NULL, scopes TEXT NOT NULL,
  created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS pairings(
  token TEXT PRIMARY KEY, pair_id TEXT NOT NULL, code TEXT NOT NULL, pub_key TEXT NOT NULL,
  pub_e2e TEXT NOT NULL, hostname TEXT NOT NULL, os TEXT NOT NULL, arch TEXT NOT NULL,
  agent_version TEXT NOT NULL, state TEXT NOT NULL, machine TEXT NOT NULL,
  expires_at INTEGER NOT NULL, wrong_attempts INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS approvals(
  id INTEGER PRIMARY KEY, machine TEXT NOT NULL, key_name TEXT NOT NULL, command TEXT NOT NULL,
  argv TEXT NOT NULL, timeout INTEGER NOT NULL, reason TEXT NOT NULL, state TEXT NOT NULL,
  created_at TEXT NOT NULL, decided_at TEXT NOT NULL DEFAULT '',
  decided_by TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS audit(
  id INTEGER PRIMARY KEY, ts TEXT NOT NULL, key_name TEXT NOT NULL, machine TEXT NOT NULL,
  command TEXT NOT NULL, source TEXT NOT NULL, sealed INTEGER NOT NULL, exit_code INTEGER,
  duration_ms INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS audit_machine ON audit(machine, id);
CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS policy_acks(
  machine TEXT PRIMARY KEY, version TEXT NOT NULL, error TEXT NOT NULL, at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS updates(
  machine TEXT PRIMARY KEY, version TEXT NOT NULL, sha256 TEXT NOT NULL, sig TEXT NOT NULL,
  path TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS web_sessions(
  token_hash TEXT PRIMARY KEY, key_name TEXT NOT NULL, csrf TEXT NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS events(
  id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, machine TEXT NOT NULL);
)sql";

}  // namespace

struct Store::Db {
  sqlite3* db = nullptr;
  std::mutex mu;  // guards db and statements: one statement at a time
  // Compiled statements by their text, kept for the next call: compiling
  // took more time than running the short queries of a request. The texts
  // are a fixed set; the bound only guards against one built from data.
  std::unordered_map<std::string, sqlite3_stmt*> statements;
  static constexpr std::size_t kMaxStatements = 128;

  ~Db() {
    for (auto& entry : statements) sqlite3_finalize(entry.second);
    if (db != nullptr) sqlite3_close_v2(db);
  }

  // A statement ready to bind, reset (releasing its read snapshot) or
  // finalized when the lease ends.
  class Lease {
   public:
    Lease(sqlite3_stmt* st, bool kept) : st_(st), kept_(kept) {}
    ~Lease() {
      if (st_ == nullptr) return;
      if (kept_) {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
      } else {
        sqlite3_finalize(st_);
      }
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    sqlite3_stmt* get() const { return st_; }

   private:
    sqlite3_stmt* st_;
    bool kept_;
  };

  Lease prepare(std::string_view sql) {
    std::string key(sql);
    if (auto it = statements.find(key); it != statements.end()) return Lease(it->second, true);
    const bool keep = statements.size() < kMaxStatements;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                           keep ? SQLITE_PREPARE_PERSISTENT : 0, &st, nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      return Lease(nullptr, false);
    }
    if (keep && st != nullptr) statements.emplace(std::move(key), st);
    return Lease(st, keep);
  }

  util::Error fail(std::string_view what) {
    return util::Errorf("store: %s: %s", what, sqlite3_errmsg(db));
  }

  // The first row a statement gives, mapped; nullopt when it gives none.
  template <typename T, typename Map>
  util::Result<std::optional<T>> QueryOne(std::string_view sql, const std::vector<Value>& params,
                                          Map map) {
    std::vector<Row> rows;
    if (auto st = Run(sql, params, &rows); !st) return st.error();
    if (rows.empty()) return std::optional<T>();
    return std::optional<T>(map(rows[0]));
  }

  // Runs one statement with its parameters; each result row goes to rows.
  util::Status Run(std::string_view sql, const std::vector<Value>& params,
                   std::vector<Row>* rows = nullptr, std::int64_t* lastId = nullptr,
                   int* changes = nullptr) {
    std::lock_guard lock(mu);
    Lease lease = prepare(sql);
    sqlite3_stmt* st = lease.get();
    if (st == nullptr) return fail("prepare");
    for (std::size_t i = 0; i < params.size(); ++i) {
      const int idx = static_cast<int>(i + 1);
      if (const auto* s = std::get_if<std::string>(&params[i])) {
        sqlite3_bind_text(st, idx, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      } else if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
        sqlite3_bind_int64(st, idx, *n);
      } else {
        sqlite3_bind_null(st, idx);
      }
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      if (rows == nullptr) continue;
      Row row;
      const int n = sqlite3_column_count(st);
      for (int c = 0; c < n; ++c) {
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_NULL: row.cols.emplace_back(nullptr); break;
          case SQLITE_INTEGER:
            row.cols.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(st, c)));
            break;
          default: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
            row.cols.emplace_back(std::string(p ? p : "", sqlite3_column_bytes(st, c)));
          }
        }
      }
      rows->push_back(std::move(row));
    }
    util::Status status;
    if (rc != SQLITE_DONE) status = fail("step");
    if (lastId) *lastId = sqlite3_last_insert_rowid(db);
    if (changes) *changes = sqlite3_changes(db);
    return status;
  }
};

Store::Store(std::unique_ptr<Db> db) : db_(std::move(db)) {}
Store::~Store() = default;

util::Result<std::unique_ptr<Store>> Store::Open(const std::string& dir) {
  if (auto st = platform::MakeDirs(dir); !st) return st.error();
  const std::string path = platform::JoinPath(dir, "vesk-server.db");
  auto db = std::make_unique<Db>();
  if (sqlite3_open_v2(path.c_str(), &db->db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    return util::Errorf("store: open %s: %s", path,
                        db->db ? sqlite3_errmsg(db->db) : "out of memory");
  }
  (void)platform::Chmod(path, 0600);
  sqlite3_busy_timeout(db->db, 10000);
  char* err = nullptr;
  const std::string setup =
      std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;") + kSchema;
  if (sqlite3_exec(db->db, setup.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    return util::Errorf("store: %s: %s", path, msg);
  }
  return std::unique_ptr<Store>(new Store(std::move(db)));
}

namespace {

constexpr const char* kMachineCols =
    "name, pub_key, pub_e2e, hostname, os, arch, agent_version, created_at, "
    "last_seen, temporary, "
    "revoked, retired";

Machine machineFrom(const Row& r) {
  Machine m;
  m.name = r.Text(0);
  m.pub_key = r.Text(1);
  m.pub_e2e = r.Text(2);
  m.hostname = r.Text(3);
  m.os = r.Text(4);
  m.arch = r.Text(5);
  m.agent_version = r.Text(6);
  m.created_at = r.Text(7);
  m.last_seen = r.Text(8);
  m.temporary = r.Int(9) != 0;
  m.revoked = r.Int(10) != 0;
  m.retired = r.Int(11) != 0;
  return m;
}

constexpr const char* kApprovalCols =
    "id, machine, key_name, command, argv, timeout, reason, state, created_at, "
    "decided_at, "
    "decided_by";

Approval approvalFrom(const Row& r) {
  Approval a;
  a.id = r.Int(0);
  a.machine = r.Text(1);
  a.key_name = r.Text(2);
  a.command = r.Text(3);
  a.argv = argvFrom(r.Text(4));
  a.timeout = r.Int(5);
  a.reason = r.Text(6);
  a.state = r.Text(7);
  a.created_at = r.Text(8);
  a.decided_at = r.Text(9);
  a.decided_by = r.Text(10);
  return a;
}

constexpr const char* kAuditCols =
    "id, ts, key_name, machine, command, "
    "source, sealed, exit_code, duration_ms";

AuditEntry auditFrom(const Row& r) {
  AuditEntry e;
  e.id = r.Int(0);
  e.ts = r.Text(1);
  e.key_name = r.Text(2);
  e.machine = r.Text(3);
  e.command = r.Text(4);
  e.source = r.Text(5);
  e.sealed = r.Int(6) != 0;
  if (!r.IsNull(7)) e.exit_code = r.Int(7);
  e.duration_ms = r.Int(8);
  return e;
}

}  // namespace

util::Result<std::optional<Machine>> Store::GetMachine(const std::string& name) {
  return db_->QueryOne<Machine>(
      util::Sprintf("SELECT %s FROM machines WHERE name = ?", kMachineCols), {name}, machineFrom);
}

util::Result<std::vector<Machine>> Store::Machines() {
  std::vector<Row> rows;
  if (auto st =
          db_->Run(util::Sprintf("SELECT %s FROM machines ORDER BY name", kMachineCols), {}, &rows);
      !st) {
    return st.error();
  }
  std::vector<Machine> out;
  for (const auto& r : rows) out.push_back(machineFrom(r));
  return out;
}

util::Status Store::PutMachine(const Machine& m) {
  return db_->Run(
      util::Sprintf("INSERT OR REPLACE INTO machines(%s) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
                    kMachineCols),
      {m.name, m.pub_key, m.pub_e2e, m.hostname, m.os, m.arch, m.agent_version, m.created_at,
       m.last_seen, std::int64_t{m.temporary}, std::int64_t{m.revoked}, std::int64_t{m.retired}});
}

util::Status Store::Seen(const std::string& name, const std::string& agent_version,
                         const std::string& hostname, const std::string& os,
                         const std::string& arch) {
  return db_->Run(
      "UPDATE machines SET last_seen = ?, agent_version = ?, "
      "hostname = ?, os = ?, arch = ? "
      "WHERE name = ?",
      {NowRfc3339(), agent_version, hostname, os, arch, name});
}

util::Result<bool> Store::Revoke(const std::string& name) {
  int changes = 0;
  if (auto st = db_->Run("UPDATE machines SET revoked = 1 WHERE name = ?", {name}, nullptr, nullptr,
                         &changes);
      !st) {
    return st.error();
  }
  return changes > 0;
}

util::Result<bool> Store::Retire(const std::string& name) {
  int changes = 0;
  if (auto st = db_->Run("UPDATE machines SET retired = 1 WHERE name = ? AND temporary = 1", {name},
                         nullptr, nullptr, &changes);
      !st) {
    return st.error();
  }
  return changes > 0;
}

util::Result<bool> Store::DeleteMachine(const std::string& name) {
  int changes = 0;
  if (auto st = db_->Run("DELETE FROM machines WHERE name = ?", {name}, nullptr, nullptr, &changes);
      !st) {
    return st.error();
  }
  return changes > 0;
}

util::Result<std::string> Store::AddApiKey(const std::string& name,
                                           const std::vector<std::string>& scopes) {
  auto secret = crypto::RandomBytes(32);
  if (!secret) return secret.error();
  const std::string key = "vsk_" + util::HexEncode(*secret);
  const std::string hash = util::HexEncode(crypto::Sha256(key));
  if (auto st = db_->Run("INSERT INTO api_keys(name, hash, scopes, created_at) "
                         "VALUES(?,?,?,?)",
                         {name, hash, splitScopes(scopes), NowRfc3339()});
      !st) {
    return st.error();
  }
  return key;
}

util::Result<std::optional<ApiKey>> Store::FindApiKey(const std::string& key) {
  const std::string hash = util::HexEncode(crypto::Sha256(key));
  std::vector<Row> rows;
  if (auto st = db_->Run("SELECT name, hash, scopes FROM api_keys", {}, &rows); !st) {
    return st.error();
  }
  std::optional<ApiKey> found;
  for (const auto& r : rows) {
    // Every row is compared, so the time taken does not say which matched.
    if (crypto::ConstantTimeEqual(r.Text(1), hash) && !found) {
      found = ApiKey{r.Text(0), scopesFrom(r.Text(2))};
    }
  }
  return found;
}

util::Status Store::PutPairing(const Pairing& p) {
  return db_->Run(
      "INSERT OR REPLACE INTO pairings(token, pair_id, code, "
      "pub_key, pub_e2e, hostname, os, arch, "
      "agent_version, state, machine, expires_at, wrong_attempts) "
      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {p.token, p.pair_id, p.code, p.pub_key, p.pub_e2e, p.hostname, p.os, p.arch, p.agent_version,
       p.state, p.machine, p.expires_at, std::int64_t{p.wrong_attempts}});
}

util::Result<std::optional<Pairing>> Store::GetPairing(const std::string& token) {
  return db_->QueryOne<Pairing>(
      "SELECT token, pair_id, code, pub_key, pub_e2e, hostname, os, arch, "
      "agent_version, state, "
      "machine, expires_at, wrong_attempts FROM pairings WHERE token = ?",
      {token}, [](const Row& r) -> Pairing {
        Pairing p;
        p.token = r.Text(0);
        p.pair_id = r.Text(1);
        p.code = r.Text(2);
        p.pub_key = r.Text(3);
        p.pub_e2e = r.Text(4);
        p.hostname = r.Text(5);
        p.os = r.Text(6);
        p.arch = r.Text(7);
        p.agent_version = r.Text(8);
        p.state = r.Text(9);
        p.machine = r.Text(10);
        p.expires_at = r.Int(11);
        p.wrong_attempts = static_cast<int>(r.Int(12));
        return p;
      });
}

util::Result<std::int64_t> Store::CountPendingPairings(std::int64_t now) {
  std::vector<Row> rows;
  if (auto st = db_->Run("SELECT COUNT(*) FROM pairings WHERE state = "
                         "'pending' AND expires_at > ?",
                         {now}, &rows);
      !st) {
    return st.error();
  }
  return rows.empty() ? 0 : rows[0].Int(0);
}

util::Result<std::int64_t> Store::AddApproval(const Approval& a) {
  std::int64_t id = 0;
  if (auto st = db_->Run(
          "INSERT INTO approvals(machine, key_name, command, "
          "argv, timeout, reason, state, "
          "created_at) VALUES(?,?,?,?,?,?,'pending',?)",
          {a.machine, a.key_name, a.command, argvJson(a.argv), a.timeout, a.reason, NowRfc3339()},
          nullptr, &id);
      !st) {
    return st.error();
  }
  return id;
}

util::Result<std::optional<Approval>> Store::GetApproval(std::int64_t id) {
  return db_->QueryOne<Approval>(
      util::Sprintf("SELECT %s FROM approvals WHERE id = ?", kApprovalCols), {id}, approvalFrom);
}

util::Result<std::vector<Approval>> Store::Approvals(bool pending_only) {
  std::vector<Row> rows;
  const std::string sql =
      util::Sprintf("SELECT %s FROM approvals %s ORDER BY id DESC LIMIT 500", kApprovalCols,
                    pending_only ? "WHERE state = 'pending'" : "");
  if (auto st = db_->Run(sql, {}, &rows); !st) return st.error();
  std::vector<Approval> out;
  for (const auto& r : rows) out.push_back(approvalFrom(r));
  return out;
}

util::Result<bool> Store::Decide(std::int64_t id, bool approve, const std::string& by) {
  int changes = 0;
  if (auto st = db_->Run("UPDATE approvals SET state = ?, decided_at = ?, decided_by = ? "
                         "WHERE id = ? AND state = "
                         "'pending'",
                         {std::string(approve ? "approved" : "denied"), NowRfc3339(), by, id},
                         nullptr, nullptr, &changes);
      !st) {
    return st.error();
  }
  return changes > 0;
}

util::Result<std::optional<std::int64_t>> Store::FindPending(const std::string& machine,
                                                             const std::string& command,
                                                             const std::vector<std::string>& argv) {
  return db_->QueryOne<std::int64_t>(
      "SELECT id FROM approvals WHERE machine = ? AND "
      "command = ? AND argv = ? AND state = "
      "'pending' ORDER BY id LIMIT 1",
      {machine, command, argvJson(argv)}, [](const Row& r) -> std::int64_t { return r.Int(0); });
}

util::Result<std::optional<std::int64_t>> Store::TakeApproved(
    const std::string& machine, const std::string& command, const std::vector<std::string>& argv) {
  // One statement, so that two requests cannot both use one approval.
  return db_->QueryOne<std::int64_t>(
      "UPDATE approvals SET state = 'used' WHERE id = "
      "(SELECT id FROM approvals WHERE machine = "
      "? AND command = ? AND argv = ? AND state = "
      "'approved' ORDER BY id LIMIT 1) RETURNING id",
      {machine, command, argvJson(argv)}, [](const Row& r) -> std::int64_t { return r.Int(0); });
}

util::Result<std::int64_t> Store::AddAudit(const AuditEntry& e) {
  std::int64_t id = 0;
  Value exit = e.exit_code ? Value(*e.exit_code) : Value(nullptr);
  if (auto st = db_->Run("INSERT INTO audit(ts, key_name, machine, command, "
                         "source, sealed, exit_code, "
                         "duration_ms) VALUES(?,?,?,?,?,?,?,?)",
                         {e.ts.empty() ? NowRfc3339() : e.ts, e.key_name, e.machine, e.command,
                          e.source, std::int64_t{e.sealed}, exit, e.duration_ms},
                         nullptr, &id);
      !st) {
    return st.error();
  }
  return id;
}

util::Status Store::FinishAudit(std::int64_t id, std::optional<std::int64_t> exit_code,
                                std::int64_t duration_ms) {
  Value exit = exit_code ? Value(*exit_code) : Value(nullptr);
  return db_->Run("UPDATE audit SET exit_code = ?, duration_ms = ? WHERE id = ?",
                  {exit, duration_ms, id});
}

util::Result<std::vector<AuditEntry>> Store::Audit(const std::string& machine, std::int64_t limit) {
  std::vector<Row> rows;
  const std::string cols = kAuditCols;
  util::Status st =
      machine.empty()
          ? db_->Run("SELECT " + cols + " FROM audit ORDER BY id DESC LIMIT ?", {limit}, &rows)
          : db_->Run("SELECT " + cols + " FROM audit WHERE machine = ? ORDER BY id DESC LIMIT ?",
                     {machine, limit}, &rows);
  if (!st) return st.error();
  std::vector<AuditEntry> out;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) out.push_back(auditFrom(*it));
  return out;
}

util::Result<std::vector<AuditEntry>> Store::AuditPage(const std::string& machine,
                                                       std::int64_t before_id, std::int64_t limit) {
  if (before_id <= 0) before_id = std::numeric_limits<std::int64_t>::max();
  std::vector<Row> rows;
  // Two statements, so that each walks its own index from the cursor down.
  const std::string select = std::string("SELECT ") + kAuditCols;
  util::Status st = machine.empty() ? db_->Run(select +
                                                   " FROM audit WHERE id < ? ORDER BY id DESC "
                                                   "LIMIT ?",
                                               {before_id, limit}, &rows)
                                    : db_->Run(select +
                                                   " FROM audit WHERE machine = ? AND id < ? "
                                                   "ORDER BY id DESC LIMIT ?",
                                               {machine, before_id, limit}, &rows);
  if (!st) return st.error();
  std::vector<AuditEntry> out;
  for (const auto& r : rows) out.push_back(auditFrom(r));
  return out;
}

util::Result<std::string> Store::GetSetting(const std::string& key) {
  std::vector<Row> rows;
  if (auto st = db_->Run("SELECT value FROM settings WHERE key = ?", {key}, &rows); !st) {
    return st.error();
  }
  return rows.empty() ? std::string() : rows[0].Text(0);
}

util::Status Store::SetSetting(const std::string& key, const std::string& value) {
  return db_->Run("INSERT OR REPLACE INTO settings(key, value) VALUES(?, ?)", {key, value});
}

util::Status Store::RecordAck(const std::string& machine, const std::string& version,
                              const std::string& error) {
  return db_->Run(
      "INSERT OR REPLACE INTO policy_acks(machine, version, error, "
      "at) VALUES(?,?,?,?)",
      {machine, version, error, NowRfc3339()});
}

util::Result<std::optional<std::pair<std::string, std::string>>> Store::GetAck(
    const std::string& machine) {
  return db_->QueryOne<std::pair<std::string, std::string>>(
      "SELECT version, error FROM policy_acks WHERE machine = ?", {machine},
      [](const Row& r) -> std::pair<std::string, std::string> {
        return {r.Text(0), r.Text(1)};
      });
}

util::Status Store::PutUpdate(const PendingUpdate& u) {
  return db_->Run(
      "INSERT OR REPLACE INTO updates(machine, version, sha256, "
      "sig, path) VALUES(?,?,?,?,?)",
      {u.machine, u.version, u.sha256, u.sig_b64, u.path});
}

util::Result<std::optional<PendingUpdate>> Store::GetUpdate(const std::string& machine) {
  return db_->QueryOne<PendingUpdate>(
      "SELECT machine, version, sha256, sig, path FROM "
      "updates WHERE machine = ?",
      {machine}, [](const Row& r) -> PendingUpdate {
        return PendingUpdate{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4)};
      });
}

util::Status Store::Touch(const std::string& name) {
  return db_->Run("UPDATE machines SET last_seen = ? WHERE name = ?", {NowRfc3339(), name});
}

util::Status Store::AddSession(const WebSession& s) {
  return db_->Run(
      "INSERT INTO web_sessions(token_hash, key_name, csrf, "
      "expires_at) VALUES(?,?,?,?)",
      {s.token_hash, s.key_name, s.csrf, s.expires_at});
}

util::Result<std::optional<WebSession>> Store::GetSession(const std::string& token_hash,
                                                          std::int64_t now) {
  return db_->QueryOne<WebSession>(
      "SELECT token_hash, key_name, csrf, expires_at FROM "
      "web_sessions WHERE token_hash = ? AND expires_at > ?",
      {token_hash, now}, [](const Row& r) -> WebSession {
        return WebSession{r.Text(0), r.Text(1), r.Text(2), r.Int(3)};
      });
}

util::Status Store::DeleteSession(const std::string& token_hash, std::int64_t now) {
  return db_->Run("DELETE FROM web_sessions WHERE token_hash = ? OR expires_at <= ?",
                  {token_hash, now});
}

util::Status Store::AddEvent(const std::string& kind, const std::string& machine) {
  return db_->Run("INSERT INTO events(kind, machine) VALUES(?, ?)", {kind, machine});
}

util::Result<std::vector<Event>> Store::EventsAfter(std::int64_t id) {
  std::vector<Row> rows;
  if (auto st =
          db_->Run("SELECT id, kind, machine FROM events WHERE id > ? ORDER BY id", {id}, &rows);
      !st) {
    return st.error();
  }
  std::vector<Event> out;
  for (const auto& r : rows) out.push_back(Event{r.Int(0), r.Text(1), r.Text(2)});
  return out;
}

util::Result<std::int64_t> Store::LastEventId() {
  std::vector<Row> rows;
  if (auto st = db_->Run("SELECT COALESCE(MAX(id), 0) FROM events", {}, &rows); !st) {
    return st.error();
  }
  return rows.empty() ? 0 : rows[0].Int(0);
}

}  // namespace vesk::server
