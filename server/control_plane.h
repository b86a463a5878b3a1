#pragma once
// The reference control plane: enrollment, the agent WebSocket, the console
// API and stream relay, over one asynchronous server. Changes that the admin
// verbs write to the store are picked up within a second.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "net/tls.h"
#include "util/error.h"

namespace vesk::server {

struct ServeOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  net::ServerTls tls;  // empty: plain
  std::string data_dir;
  // Base URL of this server as agents reach it, for update downloads;
  // empty: built from the listening address.
  std::string public_url;
  std::chrono::milliseconds poll{250};  // how often the store's changes are read
};

class ControlPlane {
 public:
  // Opens the store and identity in data_dir and starts serving.
  static util::Result<std::unique_ptr<ControlPlane>> Start(ServeOptions options);
  ~ControlPlane();  // Stop()
  // Closes every connection and waits for the server's threads.
  void Stop();
  std::uint16_t Port() const;
  std::string BaseUrl() const;

  struct Impl;

 private:
  explicit ControlPlane(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::server
