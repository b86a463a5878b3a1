#pragma once
// The control record of a temporary session. The connection loop registers
// its connection here, learns that the session is ending and has its
// reconnect pauses cut short; command handlers announce their commands on the
// session's terminal. Under `vesk run` the loop gets SessionCtl::Absent(),
// on which every operation is harmless (see each comment).
//
// The connection loop's order:
//   if (ctl.Stopped()) return;
//   auto conn = dial();
//   if (!ctl.Attach(conn)) return;      // stopped meanwhile: conn is closed
//   hello exchange on conn;             // a ShutDown now closes conn, no retire
//   ctl.Established();                  // from now on ShutDown retires first
//   read until the connection ends;
//   ctl.Detach();
//   ctl.Wait(pause);

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "protocol/wsconn.h"
#include "util/format.h"

namespace vesk::agent {

// A one-time broadcast: raised once, tested and waited on by any task.
class DoneSignal {
 public:
  void Raise();
  bool Raised() const;
  // True when raised before d has passed.
  bool WaitFor(std::chrono::nanoseconds d) const;

 private:
  mutable std::mutex mu_;  // pairs with cv_ so that no wake-up is lost
  mutable std::condition_variable cv_;
  std::atomic<bool> raised_{false};
};

class SessionCtl {
 public:
  // Where announcements go: one write per line.
  using Output = std::function<void(std::string_view)>;

  // A temporary session's control, announcing on out (standard output when
  // out is empty).
  explicit SessionCtl(Output out = {});
  // The absent control of `vesk run`.
  static SessionCtl Absent();

  SessionCtl(const SessionCtl&) = delete;
  SessionCtl& operator=(const SessionCtl&) = delete;

  // Registers the connection just dialled, replacing any other. Once the
  // session has stopped, closes conn at once instead (no retire: its hello
  // never completed) and gives false. Absent: nothing, true.
  bool Attach(std::shared_ptr<protocol::WSConn> conn);
  // The registered connection completed its hello: from now on ShutDown
  // writes the retire frame on it before closing it. Absent: nothing.
  void Established();
  // Forgets the registered connection. Absent: nothing.
  void Detach();
  // Waits d or until the session starts ending; true when it did. Absent:
  // sleeps d, false.
  bool Wait(std::chrono::nanoseconds d) const;
  // True once the session has started ending. Absent: false.
  bool Stopped() const;
  // Ends the session once (later calls do nothing): raises done, then closes
  // the registered connection, if any, at once; when its hello had completed
  // it first writes the retire frame on it and records whether that was
  // written. Absent: nothing.
  void ShutDown();
  // True when the retire frame was written. Absent: false.
  bool RetiredEnrollment() const;

  // Writes "vesk: " + text + "\n" in one write unless the session has
  // started ending. Absent: nothing.
  void AnnounceLine(std::string_view text);
  template <typename... A>
  void Announce(std::string_view fmt, const A&... args) {
    if (!present_ || done_.Raised()) return;
    AnnounceLine(util::Sprintf(fmt, args...));
  }

 private:
  struct AbsentTag {};
  explicit SessionCtl(AbsentTag) : present_(false) {}

  const bool present_ = true;
  mutable std::mutex mu_;                   // guards conn_, established_, shutdown_, retired_
  std::shared_ptr<protocol::WSConn> conn_;  // the registered connection, or none
  bool established_ = false;                // conn_ completed its hello
  bool shutdown_ = false;                   // set once, when the session starts ending
  bool retired_ = false;                    // the retire frame was written
  DoneSignal done_;                         // raised when the session starts ending
  Output out_;
};

}  // namespace vesk::agent
