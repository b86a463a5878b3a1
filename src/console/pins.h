#pragma once
// Machines' sealing keys, pinned on first use in e2e_pins.json so that a key
// the control plane swaps later is refused until the user trusts it.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vesk::console {

// A machine's sealing setting and key as the control plane reports them.
struct E2ETarget {
  bool Enabled = false;  // e2e_enabled
  std::string Mode;      // e2e
  std::string Reason;    // e2e_reason
  std::string Org;       // e2e_org
  std::string Machine;   // machine
  std::string PubE2E;    // pub_e2e
  std::string Note;      // note
};

struct PinnedKey {
  std::string PubE2E;    // pub_e2e: the key text exactly as received
  std::string PinnedAt;  // pinned_at: UTC, e.g. 2026-12-14T09:05:03Z
  std::string Org;       // org, left out when empty
};

using PinMap = std::map<std::string, PinnedKey>;  // names in byte order

// The pin file. Nothing is cached: every operation reads the file, every
// change rewrites it whole through "<path>.tmp" and a rename, mode 0600.
class PinStore {
 public:
  explicit PinStore(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // A missing file is an empty store; other read errors come back unchanged;
  // a file that is not JSON of the pin shape fails with "%s is not readable
  // as JSON: %w (fix or delete it; ...)". Group or other permission bits are
  // taken away with a warning on standard error.
  util::Result<PinMap> Load() const;
  // Creates the directory (0700) and replaces the file atomically.
  util::Status Save(const PinMap& pins) const;

  // Before sealing: true when key was pinned just now; the refusal error
  // when machine is pinned to another key (compared as text, letter case
  // included); "could not record the E2E key for %s: %w" when the first pin
  // cannot be saved.
  util::Result<bool> Check(const std::string& machine, const std::string& key,
                           const std::string& org) const;
  // Pins key (renewing the time even for the same key); gives the key pinned
  // before, or "".
  util::Result<std::string> Trust(const std::string& machine, const std::string& key,
                                  const std::string& org) const;
  // Removes the pin and saves (also when there was none); true when it
  // existed.
  util::Result<bool> Forget(const std::string& machine) const;
  // Names in ascending byte order.
  util::Result<std::vector<std::string>> List() const;
  // The pin, or nullopt when there is none.
  util::Result<std::optional<PinnedKey>> Get(const std::string& machine) const;

 private:
  std::string path_;
};

// The store for e2e_pins.json in the state directory; no file access.
PinStore NewPinStore();

// "sha256:" + the first 8 bytes of SHA-256 of the key's bytes in lowercase
// hex; "sha256:invalid" when the text is not hexadecimal.
std::string KeyFingerprint(std::string_view key_hex);
// Longer than 24 bytes: the first 12, "…", the last 8; else the whole text.
std::string ShortKey(std::string_view key);

}  // namespace vesk::console
