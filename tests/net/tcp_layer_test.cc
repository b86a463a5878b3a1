#include "net/detail/tcp_layer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/pattern.h"

namespace vesk::net::detail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

using testsupport::Pattern;

// A loopback connection: `layer` on one end, a plain socket as its peer.
struct Pair {
  Pair() : peer(io) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(peer);
    layer.emplace(std::move(client));
  }
  // Runs handlers until none is ready.
  void settle() {
    io.restart();
    io.poll();
  }
  // Bytes the peer can read now without waiting.
  std::size_t peerWaiting() {
    settle();
    return peer.available();
  }
  std::string peerRead(std::size_t n) {
    std::string got(n, '\0');
    asio::read(peer, asio::buffer(got));
    return got;
  }

  asio::io_context io;
  tcp::socket peer;
  std::optional<TcpLayer> layer;
};

TEST(TcpLayer, CorkedWritesLeaveTogetherOnUncorkInOrder) {
  Pair p;
  const std::string before = Pattern(3000, 2);
  const std::string a = Pattern(16 * 1024, 3);
  const std::string b = Pattern(16 * 1024, 4);
  const std::string after = Pattern(500, 5);
  std::vector<std::string> events;
  auto note = [&](std::string what) {
    return [&events, what](const error_code& ec, std::size_t n) {
      events.push_back(what + (ec ? " failed" : " " + std::to_string(n)));
    };
  };

  // Not corked: the write completes once the socket took it.
  p.layer->async_write_some(asio::buffer(before), note("before"));
  EXPECT_EQ(p.peerWaiting(), before.size());

  p.layer->Cork();
  p.layer->async_write_some(asio::buffer(a), note("a"));
  p.layer->async_write_some(asio::buffer(b), note("b"));
  EXPECT_EQ(p.peerWaiting(), before.size()) << "corked bytes must not leave before Uncork";
  // Taken, not yet sent.
  EXPECT_EQ(events, (std::vector<std::string>{"before 3000", "a 16384", "b 16384"}));

  p.layer->Uncork([&](const error_code& ec) { events.push_back(ec ? "uncork failed" : "uncork"); });
  p.layer->async_write_some(asio::buffer(after), note("after"));
  p.io.restart();
  p.io.run();
  EXPECT_EQ(events,
            (std::vector<std::string>{"before 3000", "a 16384", "b 16384", "uncork", "after 500"}));
  EXPECT_EQ(p.peerRead(before.size() + a.size() + b.size() + after.size()), before + a + b + after);
}

TEST(TcpLayer, AFailedSendReachesUncorkAndEveryLaterWrite) {
  Pair p;
  // The peer resets the connection: a send then fails.
  p.peer.set_option(asio::socket_base::linger(true, 0));
  p.peer.close();
  const std::string big = Pattern(1 << 20, 6);

  std::optional<error_code> uncorked;
  for (int i = 0; i < 8 && !(uncorked && *uncorked); ++i) {
    uncorked.reset();
    p.layer->Cork();
    p.layer->async_write_some(asio::buffer(big),
                              [](const error_code& ec, std::size_t) { EXPECT_FALSE(ec); });
    p.layer->Uncork([&](const error_code& ec) { uncorked = ec; });
    p.io.restart();
    p.io.run();
    ASSERT_TRUE(uncorked.has_value());
  }
  ASSERT_TRUE(*uncorked) << "sending to a reset connection should fail";

  std::optional<error_code> later;
  p.layer->async_write_some(asio::buffer(big), [&](const error_code& ec, std::size_t n) {
    later = ec;
    EXPECT_EQ(n, 0u);
  });
  p.io.restart();
  p.io.run();
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, *uncorked);
}

TEST(TcpLayer, ClosingTheSocketFailsAPendingUncork) {
  Pair p;
  const std::string big = Pattern(64 << 20, 7);  // more than the socket buffers hold
  p.layer->Cork();
  p.layer->async_write_some(asio::buffer(big), [](const error_code&, std::size_t) {});
  std::optional<error_code> uncorked;
  p.layer->Uncork([&](const error_code& ec) { uncorked = ec; });
  p.settle();
  EXPECT_FALSE(uncorked.has_value()) << "the peer reads nothing, so the send cannot finish";
  p.layer->next_layer().close();
  p.io.restart();
  p.io.run();
  ASSERT_TRUE(uncorked.has_value());
  EXPECT_TRUE(*uncorked);
}

// A completion may end the connection at once (a blocking caller woken by
// it does, on its own thread): the layer must not be touched after it.
TEST(TcpLayer, AHandlerMayDestroyTheLayer) {
  Pair p;
  const std::string data = Pattern(1000, 8);
  bool ran = false;
  p.layer->async_write_some(asio::buffer(data), [&](const error_code& ec, std::size_t n) {
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, data.size());
    ran = true;
    p.layer.reset();
  });
  p.io.run();
  EXPECT_TRUE(ran);
  EXPECT_EQ(p.peerRead(data.size()), data);

  Pair q;
  q.layer->Cork();
  q.layer->async_write_some(asio::buffer(data), [](const error_code&, std::size_t) {});
  q.layer->Uncork([&](const error_code& ec) {
    EXPECT_FALSE(ec);
    q.layer.reset();
  });
  q.io.run();
  EXPECT_FALSE(q.layer.has_value());
  EXPECT_EQ(q.peerRead(data.size()), data);
}

}  // namespace
}  // namespace vesk::net::detail
