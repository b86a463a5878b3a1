// vesk-server: the reference control plane and its admin verbs.
#include <string>
#include <vector>

#include "admin.h"
#include "control_plane.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/memory.h"
#include "platform/signals.h"
#include "platform/stdio.h"
#include "util/format.h"
#include "util/log.h"
#include "util/quote.h"
#include "util/text.h"

namespace {

using namespace vesk;

constexpr const char* kUsage =
    "usage: vesk-server <verb> [--data DIR] [args]\n"
    "  serve --listen 127.0.0.1:PORT [--tls-cert F --tls-key F] [--insecure] "
    "[--public-url URL]\n"
    "  add-api-key <name> <scopes>     scopes: enroll, console, admin "
    "(comma-separated)\n"
    "  revoke-machine <name>           delete-machine <name>\n"
    "  set-policy <file|->             set-e2e on|off\n"
    "  pending                         approve <id>    deny <id>\n"
    "  push-update <machine> <exe> <version>\n"
    "  machines                        audit [machine] [limit]\n"
    "DIR defaults to $VESK_SERVER_DATA, else ./vesk-server-data.\n"
    "Operator pages: /ui/ on the served address (sign in with an admin key).\n";

bool isLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || util::StartsWith(host, "127.");
}

// Takes --name VALUE or --name=VALUE (one or two hyphens) out of args.
bool takeFlag(std::vector<std::string>& args, const std::string& name, std::string* value) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (util::StartsWith(a, "--")) {
      a = a.substr(2);
    } else if (util::StartsWith(a, "-")) {
      a = a.substr(1);
    } else {
      continue;
    }
    if (a == name && value == nullptr) {
      args.erase(args.begin() + static_cast<long>(i));
      return true;
    }
    if (value == nullptr) continue;
    if (a == name && i + 1 < args.size()) {
      *value = args[i + 1];
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
      return true;
    }
    if (util::StartsWith(a, name + "=")) {
      *value = a.substr(name.size() + 1);
      args.erase(args.begin() + static_cast<long>(i));
      return true;
    }
  }
  return false;
}

util::Status serve(const std::string& dir, std::vector<std::string> args) {
  std::string listen = "127.0.0.1:8443", cert, key, publicUrl;
  takeFlag(args, "listen", &listen);
  takeFlag(args, "tls-cert", &cert);
  takeFlag(args, "tls-key", &key);
  takeFlag(args, "public-url", &publicUrl);
  const bool insecure = takeFlag(args, "insecure", nullptr);
  if (!args.empty()) return util::Errorf("serve: unexpected argument %q", args[0]);
  const std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos)
    return util::Errorf("serve: --listen wants HOST:PORT, got %q", listen);
  server::ServeOptions o;
  o.host = listen.substr(0, colon);
  if (o.host.size() >= 2 && o.host.front() == '[' && o.host.back() == ']') {
    o.host = o.host.substr(1, o.host.size() - 2);
  }
  try {
    const int port = std::stoi(listen.substr(colon + 1));
    if (port < 0 || port > 65535) throw std::out_of_range("port");
    o.port = static_cast<std::uint16_t>(port);
  } catch (const std::exception&) {
    return util::Errorf("serve: bad port in %q", listen);
  }
  if (cert.empty() != key.empty())
    return util::Errorf("serve: --tls-cert and --tls-key go together");
  if (!cert.empty()) {
    auto c = platform::ReadFile(cert);
    if (!c) return c.error();
    auto k = platform::ReadFile(key);
    if (!k) return k.error();
    o.tls.cert_chain_pem = *c;
    o.tls.key_pem = *k;
  } else if (!isLoopback(o.host) && !insecure) {
    return util::Errorf(
        "serve: refusing to listen on %s without TLS: give "
        "--tls-cert and --tls-key, or --insecure "
        "if you mean it",
        o.host);
  }
  o.data_dir = dir;
  o.public_url = publicUrl;
  const unsigned long limit = platform::RaiseDescriptorLimit();
  util::Logf("vesk-server: descriptor limit %d", limit);
  auto signals = platform::SubscribeSignals();
  auto cp = server::ControlPlane::Start(o);
  if (!cp) return cp.error();
  signals->Wait();
  util::LogLine("vesk-server: stopping");
  (*cp)->Stop();
  return util::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  // Relayed frames of tens of KiB are made and freed many times a second;
  // handing the freed heap top back each time costs page faults and TLB
  // shootdowns in every thread. The idle tick hands it back instead.
  platform::KeepLargeBuffers();
  platform::ShareOneHeap();  // idle trimming then returns what handshake bursts freed
  auto signal_service = platform::InitSignals();
  platform::IgnoreBrokenPipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "help" || args[0] == "-h" || args[0] == "--help") {
    platform::WriteOut(kUsage);
    return args.empty() ? 2 : 0;
  }
  const std::string verb = args[0];
  args.erase(args.begin());
  std::string dir = platform::Getenv("VESK_SERVER_DATA");
  if (dir.empty()) dir = "vesk-server-data";
  takeFlag(args, "data", &dir);
  util::Status st;
  if (verb == "serve") {
    st = serve(dir, args);
  } else if (verb == "add-api-key") {
    st = server::AddApiKey(dir, args);
  } else if (verb == "revoke-machine") {
    st = server::RevokeMachine(dir, args);
  } else if (verb == "delete-machine") {
    st = server::DeleteMachine(dir, args);
  } else if (verb == "set-policy") {
    st = server::SetPolicy(dir, args);
  } else if (verb == "set-e2e") {
    st = server::SetE2E(dir, args);
  } else if (verb == "pending") {
    st = server::Pending(dir, args);
  } else if (verb == "approve" || verb == "deny") {
    st = server::Decide(dir, args, verb == "approve");
  } else if (verb == "push-update") {
    st = server::PushUpdate(dir, args);
  } else if (verb == "machines") {
    st = server::ListMachines(dir, args);
  } else if (verb == "audit") {
    st = server::ListAudit(dir, args);
  } else {
    platform::WriteErr("vesk-server: unknown verb " + util::Quote(verb) + "\n" + kUsage);
    return 2;
  }
  if (!st) {
    platform::WriteErr("vesk-server: " + st.error().message() + "\n");
    return 1;
  }
  return 0;
}
