#include "agent/session_ctl.h"

#include <thread>

#include "platform/stdio.h"
#include "protocol/records.h"
#include "util/text.h"

namespace vesk::agent {

void DoneSignal::Raise() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool DoneSignal::Raised() const { return raised_.load(); }

bool DoneSignal::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, d, [this] { return raised_.load(); });
}

SessionCtl::SessionCtl(Output out) : out_(std::move(out)) {}

SessionCtl SessionCtl::Absent() { return SessionCtl(AbsentTag{}); }

bool SessionCtl::Attach(std::shared_ptr<protocol::WSConn> conn) {
  if (!present_) return true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!shutdown_) {
      conn_ = std::move(conn);
      established_ = false;
      return true;
    }
  }
  // Closed outside the lock: closing may wait for the peer.
  if (conn) conn->Close();
  return false;
}

void SessionCtl::Established() {
  if (!present_) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (conn_) established_ = true;
}

void SessionCtl::Detach() {
  if (!present_) return;
  std::lock_guard<std::mutex> lock(mu_);
  conn_.reset();
  established_ = false;
}

bool SessionCtl::Wait(std::chrono::nanoseconds d) const {
  if (!present_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  return done_.WaitFor(d);
}

bool SessionCtl::Stopped() const { return present_ && done_.Raised(); }

void SessionCtl::ShutDown() {
  if (!present_) return;
  std::shared_ptr<protocol::WSConn> conn;
  bool established = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shutdown_) return;
    shutdown_ = true;
    conn = std::move(conn_);
    conn_.reset();
    established = established_;
  }
  done_.Raise();
  if (!conn) return;
  if (established && conn->WriteEnvelope(protocol::kTypeRetire, "", "").ok()) {
    std::lock_guard<std::mutex> lock(mu_);
    retired_ = true;
  }
  conn->Close();
}

bool SessionCtl::RetiredEnrollment() const {
  if (!present_) return false;
  std::lock_guard<std::mutex> lock(mu_);
  return retired_;
}

void SessionCtl::AnnounceLine(std::string_view text) {
  if (!present_ || done_.Raised()) return;
  const std::string line = util::MessageLine(text);
  if (out_) {
    out_(line);
  } else {
    platform::WriteOut(line);
  }
}

}  // namespace vesk::agent
