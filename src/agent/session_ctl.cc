#include "agent/session_ctl.h"

#include <thread>

#include "platform/stdio.h"
#include "protocol/records.h"

namespace vesk::agent {

void doneSignal::raise() {
  {
    std::lock_guard<std::mutex> lock(m_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool doneSignal::raised() const { return raised_.load(); }

bool doneSignal::waitFor(std::chrono::nanoseconds d) const {
  std::unique_lock<std::mutex> lock(m_);
  return cv_.wait_for(lock, d, [this] { return raised_.load(); });
}

void attach(sessionCtl* s, std::shared_ptr<protocol::WSConn> conn) {
  if (s == nullptr) return;
  std::lock_guard<std::mutex> lock(s->mu);
  s->conn = std::move(conn);
}

void detach(sessionCtl* s) {
  if (s == nullptr) return;
  std::lock_guard<std::mutex> lock(s->mu);
  s->conn.reset();
}

bool wait(sessionCtl* s, std::chrono::nanoseconds d) {
  if (s == nullptr) {
    std::this_thread::sleep_for(d);
    return false;
  }
  return s->done.waitFor(d);
}

bool stopped(sessionCtl* s) { return s != nullptr && s->done.raised(); }

void shutDown(sessionCtl* s) {
  if (s == nullptr) return;
  std::shared_ptr<protocol::WSConn> conn;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->shutdown) return;
    s->shutdown = true;
    conn = std::move(s->conn);
    s->conn.reset();
  }
  s->done.raise();
  if (!conn) return;
  if (conn->WriteEnvelope(protocol::kTypeRetire, "", "").ok()) {
    std::lock_guard<std::mutex> lock(s->mu);
    s->retired = true;
  }
  conn->Close();
}

bool retiredEnrollment(sessionCtl* s) {
  if (s == nullptr) return false;
  std::lock_guard<std::mutex> lock(s->mu);
  return s->retired;
}

void announceLine(sessionCtl* s, std::string_view text) {
  if (s == nullptr || s->done.raised()) return;
  std::string line = "vesk: ";
  line += text;
  line += '\n';
  if (s->out) {
    s->out(line);
  } else {
    platform::WriteOut(line);
  }
}

}  // namespace vesk::agent
