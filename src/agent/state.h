#pragma once
// The agent's files in the state directory: config.json, agent.key (Ed25519)
// and e2e.key (X25519). Keys are made once and never rewritten.
#include <string>

#include "crypto/crypto.h"
#include "e2e/e2e.h"
#include "util/error.h"

namespace vesk::agent {

// The agent's configuration (config.json).
struct Config {
  std::string Server;
  std::string Name;
  std::string ServerKey;  // left out of the file when empty
};

// The long-term identity: Priv is seed ‖ public key (64 bytes); PubHex is the
// stored public half in lowercase hex, never recomputed from the seed.
struct Identity {
  crypto::SecretBytes Priv;
  std::string PubHex;
};

// Fails with the "not enrolled yet" text for any read failure, the JSON
// decoder's message for bad JSON, or "corrupt config.json — …" when server or
// name is empty.
util::Result<Config> LoadConfig(const std::string& dir);
// Creates dir (0700) and writes config.json (0600): two-space indent, keys
// server, name, server_key, no trailing line feed.
util::Status SaveConfig(const std::string& dir, const Config& cfg);
// LoadConfig succeeds with non-empty server and name.
bool IsEnrolled(const std::string& dir);

// Loads agent.key, creating it on first use; tightens its mode to 0600.
util::Result<Identity> LoadOrCreate(const std::string& dir);
// A fresh identity kept in memory only.
util::Result<Identity> NewIdentity();
// Loads the sealing key pair from e2e.key, creating it on first use (a fresh
// pair in memory only comes from e2e::GenerateKeyPair); tightens its mode to
// 0600.
util::Result<e2e::KeyPair> LoadOrCreateE2EKey(const std::string& dir);

// The host name, or "unknown" when it cannot be read or is empty.
std::string Hostname();

}  // namespace vesk::agent
