#pragma once
// The control record of a temporary session. The connection loop registers
// its open connection here, learns that the session is ending and has its
// reconnect pauses cut short; command handlers announce their commands on the
// session's terminal. Under `vesk run` there is no session: every operation
// below accepts a null sessionCtl and then does what its comment says.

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
class doneSignal {
 public:
  void raise();
  bool raised() const;
  // True when raised before d has passed.
  bool waitFor(std::chrono::nanoseconds d) const;

 private:
  mutable std::mutex m_;  // pairs with cv_ so that no wake-up is lost
  mutable std::condition_variable cv_;
  std::atomic<bool> raised_{false};
};

struct sessionCtl {
  std::mutex mu;                             // guards conn, shutdown and retired
  std::shared_ptr<protocol::WSConn> conn;    // the open connection, or none
  bool shutdown = false;                     // set once, when the session starts ending
  bool retired = false;                      // the retire frame was written
  doneSignal done;                           // raised when the session starts ending
  // Where announcements go: one write per line. Standard output by default.
  std::function<void(std::string_view)> out;
};

// Registers the connection that is open now. Null session: nothing.
void attach(sessionCtl* s, std::shared_ptr<protocol::WSConn> conn);
// Forgets the registered connection. Null session: nothing.
void detach(sessionCtl* s);
// Waits d or until the session starts ending; true when it did. Null
// session: sleeps d, false.
bool wait(sessionCtl* s, std::chrono::nanoseconds d);
// True once the session has started ending. Null session: false.
bool stopped(sessionCtl* s);
// Ends the session once (later calls do nothing): raises done, then writes
// the retire frame on the registered connection, if any, records whether it
// was written and closes that connection at once. Null session: nothing.
void shutDown(sessionCtl* s);
// True when the retire frame was written. Null session: false.
bool retiredEnrollment(sessionCtl* s);

// Writes "vesk: " + text + "\n" in one write unless the session has started
// ending. Null session: nothing.
void announceLine(sessionCtl* s, std::string_view text);
template <typename... A>
void announce(sessionCtl* s, std::string_view fmt, const A&... args) {
  if (s == nullptr || s->done.raised()) return;
  announceLine(s, util::Sprintf(fmt, args...));
}

}  // namespace vesk::agent
