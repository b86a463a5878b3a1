#include "console/pins.h"

#include <chrono>

#include "console/client.h"
#include "crypto/crypto.h"
#include "json/json.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/stdio.h"
#include "protocol/endpoints.h"
#include "util/codec.h"
#include "util/format.h"
#include "util/unicode.h"

namespace vesk::console {
namespace {

std::string twoDigits(long long v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// The current time in UTC with whole seconds: 2026-12-14T09:05:03Z.
std::string nowRFC3339() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss hms{now - day};
  return std::to_string(static_cast<int>(ymd.year())) + "-" +
         twoDigits(static_cast<unsigned>(ymd.month())) + "-" +
         twoDigits(static_cast<unsigned>(ymd.day())) + "T" + twoDigits(hms.hours().count()) + ":" +
         twoDigits(hms.minutes().count()) + ":" + twoDigits(hms.seconds().count()) + "Z";
}

std::string encodePins(const PinMap& pins) {
  json::Writer w(json::Style::kIndented);
  w.BeginObject();
  w.Key("machines");
  w.BeginObject();
  for (const auto& [name, pin] : pins) {
    w.Key(name);
    w.BeginObject();
    w.Text("pub_e2e", pin.PubE2E);
    w.Text("pinned_at", pin.PinnedAt);
    w.TextOmitEmpty("org", pin.Org);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  return w.Take() + "\n";
}

util::Status decodePins(std::string_view text, PinMap* pins) {
  return json::Decode(
      text,
      {{"machines",
        json::Custom([pins](const json::Value& v, std::string_view path) -> util::Status {
          if (v.kind() != json::Value::Kind::kObject) {
            return util::Error::New(
                util::Sprintf("cannot decode %s into object field %q",
                              v.kind() == json::Value::Kind::kArray ? "array" : "value", path));
          }
          for (std::size_t i = 0; i < v.size(); ++i) {
            PinnedKey pin;
            const std::string field = std::string(path) + "." + v.key(i);
            if (auto st = json::DecodeObject(
                    v.at(i),
                    {{"pub_e2e", &pin.PubE2E}, {"pinned_at", &pin.PinnedAt}, {"org", &pin.Org}},
                    field);
                !st) {
              return st;
            }
            (*pins)[v.key(i)] = std::move(pin);
          }
          return util::Ok();
        })}});
}

}  // namespace

util::Result<PinMap> PinStore::Load() const {
  // Bounded, and never a FIFO or a device in the file's place.
  auto content = platform::ReadStateFile(path_, platform::Symlinks::kFollow);
  if (!content) {
    if (util::Is(content.error(), platform::ErrNotExist)) return PinMap{};
    return content.error();
  }
  if (auto mode = platform::RegularFileMode(path_); mode && (*mode & 077) != 0) {
    platform::WriteErr(util::Sprintf("vesk: warning: %s had permissions %v; tightening to 0600\n",
                                     path_, platform::SymbolicMode(*mode & 0777)));
    (void)platform::ChmodRegularFile(path_, 0600);
  }
  PinMap pins;
  if (auto st = decodePins(*content, &pins); !st) {
    return util::Errorf(
        "%s is not readable as JSON: %w (fix or delete it; deleting means the next sealed "
        "command re-pins every machine)",
        path_, st.error());
  }
  return pins;
}

util::Status PinStore::Save(const PinMap& pins) const {
  const auto slash = path_.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st = platform::MakeDirs(path_.substr(0, slash)); !st) return st;
  }
  // Complete and flushed under "<path>.tmp", then renamed over the pin file:
  // readers see the old pins or the new, never a part.
  return platform::WriteFileAtomicVia(path_, path_ + ".tmp", encodePins(pins), 0600);
}

util::Result<bool> PinStore::Check(const std::string& machine, const std::string& key,
                                   const std::string& org) const {
  auto pins = Load();
  if (!pins) return pins.error();
  if (auto it = pins->find(machine); it != pins->end()) {
    if (it->second.PubE2E == key) return false;
    const PinnedKey& old = it->second;
    return util::Error::New(util::Sprintf(
        "the E2E key for %s changed \xE2\x80\x94 refusing to seal\n"
        "  pinned %s (%s, on %s)\n"
        "  now    %s\n"
        "This is what a control plane substituting a key looks like, and also what a\n"
        "machine that re-enrolled with a fresh key looks like. If the machine was\n"
        "rebuilt or its state dir was wiped, accept the new key with:\n"
        "  vesk trust %s\n"
        "If it was not, do not: run the command in plaintext instead (vesk exec --no-e2e),\n"
        "or investigate first.",
        machine, KeyFingerprint(old.PubE2E), ShortKey(old.PubE2E), old.PinnedAt,
        KeyFingerprint(key), machine));
  }
  (*pins)[machine] = PinnedKey{key, nowRFC3339(), org};
  if (auto st = Save(*pins); !st) {
    return util::Errorf("could not record the E2E key for %s: %w", machine, st.error());
  }
  return true;
}

util::Result<std::string> PinStore::Trust(const std::string& machine, const std::string& key,
                                          const std::string& org) const {
  auto pins = Load();
  if (!pins) return pins.error();
  std::string previous;
  if (auto it = pins->find(machine); it != pins->end()) previous = it->second.PubE2E;
  (*pins)[machine] = PinnedKey{key, nowRFC3339(), org};
  if (auto st = Save(*pins); !st) return st.error();
  return previous;
}

util::Result<bool> PinStore::Forget(const std::string& machine) const {
  auto pins = Load();
  if (!pins) return pins.error();
  const bool existed = pins->erase(machine) > 0;
  if (auto st = Save(*pins); !st) return st.error();
  return existed;
}

util::Result<std::vector<std::string>> PinStore::List() const {
  auto pins = Load();
  if (!pins) return pins.error();
  std::vector<std::string> names;
  for (const auto& [name, pin] : *pins) names.push_back(name);
  return names;
}

util::Result<std::optional<PinnedKey>> PinStore::Get(const std::string& machine) const {
  auto pins = Load();
  if (!pins) return pins.error();
  auto it = pins->find(machine);
  if (it == pins->end()) return std::optional<PinnedKey>();
  return std::optional<PinnedKey>(it->second);
}

PinStore NewPinStore() {
  return PinStore(platform::JoinPath(platform::StateDir(), "e2e_pins.json"));
}

std::string KeyFingerprint(std::string_view key_hex) {
  auto bytes = util::HexDecode(key_hex);
  if (!bytes) return "sha256:invalid";
  return "sha256:" + util::HexEncode(crypto::Sha256(*bytes).substr(0, 8));
}

std::string ShortKey(std::string_view key) {
  if (key.size() <= 24) return std::string(key);
  return std::string(key.substr(0, 12)) + "\xE2\x80\xA6" + std::string(key.substr(key.size() - 8));
}

util::Result<E2ETarget> Client::MachineE2EPub(std::string_view machine) const {
  auto body = Do("GET", protocol::MachineE2EPubPath(machine));
  if (!body) return body.error();
  E2ETarget t;
  if (auto st = json::Decode(*body, {{"e2e_enabled", &t.Enabled},
                                     {"e2e", &t.Mode},
                                     {"e2e_reason", &t.Reason},
                                     {"e2e_org", &t.Org},
                                     {"machine", &t.Machine},
                                     {"pub_e2e", &t.PubE2E},
                                     {"note", &t.Note}});
      !st) {
    return st.error();
  }
  return t;
}

util::Result<Client::TrustOutcome> Client::TrustMachine(const std::string& machine) const {
  auto target = MachineE2EPub(machine);
  if (!target) return target.error();
  if (!target->Enabled) {
    return util::Error::New(util::Sprintf(
        "this control plane has sealing disabled for %s, so there is no key to trust: %s", machine,
        util::TrimSpace(target->Reason)));
  }
  if (target->PubE2E.empty()) {
    return util::Error::New(util::Sprintf(
        "%s has no E2E key (it enrolled before E2E existed, or the control plane did not "
        "advertise one) \xE2\x80\x94 re-enroll it to get one",
        machine));
  }
  auto previous = pins_.Trust(machine, target->PubE2E, target->Org);
  if (!previous) return previous.error();
  return TrustOutcome{KeyFingerprint(target->PubE2E),
                      previous->empty() ? std::string() : KeyFingerprint(*previous)};
}

util::Result<std::optional<Client::PinDetails>> Client::PinnedKey(
    const std::string& machine) const {
  auto pin = pins_.Get(machine);
  if (!pin) return pin.error();
  if (!*pin) return std::optional<PinDetails>();
  return std::optional<PinDetails>(
      PinDetails{KeyFingerprint((*pin)->PubE2E), (*pin)->PinnedAt, (*pin)->Org});
}

}  // namespace vesk::console
