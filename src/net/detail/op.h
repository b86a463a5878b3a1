#pragma once
// A pending operation of the layers under a WebSocket (TcpLayer, TlsLayer):
// its handler wrapped once, at the operation's entry, so that the layers'
// own code is compiled once rather than again for every operation type of
// the streams above them. Internal: includes Asio.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace vesk::net::detail {

struct Op {
  explicit Op(boost::asio::any_io_executor e) : ex(std::move(e)) {}
  virtual ~Op() = default;
  // Frees the operation, then calls its handler.
  virtual void Run(const boost::system::error_code& ec, std::size_t n) = 0;
  boost::asio::any_io_executor ex;  // the handler's
  std::uint64_t upto = 0;           // a send's: done once this many bytes were sent
  std::size_t n = 0;                // a send's: the count it reports
};
using OpPtr = std::unique_ptr<Op>;

template <class Handler>
struct OpOf final : Op {
  OpOf(Handler&& h, boost::asio::any_io_executor e) : Op(std::move(e)), handler(std::move(h)) {}
  void Run(const boost::system::error_code& ec, std::size_t n) override {
    Handler h(std::move(handler));
    delete this;
    h(ec, n);
  }
  Handler handler;
};

// handler(error_code, std::size_t), to run on its associated executor, or
// on `fallback` when it has none.
template <class Handler>
OpPtr WrapOp(Handler&& handler, const boost::asio::any_io_executor& fallback) {
  using H = std::decay_t<Handler>;
  boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler, fallback);
  return OpPtr(new OpOf<H>(H(std::forward<Handler>(handler)), std::move(ex)));
}

// Calls op's handler on its executor: posted when the operation has just
// been started (a handler never runs inside its initiating call), else
// dispatched (it then runs inside a completion already).
void FinishOp(OpPtr op, const boost::system::error_code& ec, std::size_t n, bool post);

// The first non-empty buffer of a sequence, or an empty one: what a
// read_some or write_some that takes one buffer works on.
template <class Buffer, class Buffers>
Buffer FirstBuffer(const Buffers& buffers) {
  const auto end = boost::asio::buffer_sequence_end(buffers);
  for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
    Buffer b(*it);
    if (b.size() > 0) return b;
  }
  return Buffer();
}

}  // namespace vesk::net::detail
