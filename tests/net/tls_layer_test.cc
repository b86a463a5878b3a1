#include "net/detail/tls_layer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/detail/core.h"
#include "support/pattern.h"
#include "support/test_pki.h"

namespace vesk::net::detail {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

using testsupport::Pattern;

// A loopback TLS connection, both ends on one io_context run by the test.
struct Pair {
  Pair() {
    const auto pki = testsupport::MakeTestPki();
    auto server = ServerContext(ServerTls{pki.cert_pem, pki.key_pem});
    if (!server) throw std::runtime_error(server.error().message());
    serverCtx = *server;
    clientCtx.set_verify_mode(ssl::verify_peer);
    clientCtx.add_certificate_authority(asio::buffer(pki.ca_pem));

    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket c(io), s(io);
    c.connect(acceptor.local_endpoint());
    acceptor.accept(s);
    client.emplace(std::move(c), clientCtx);
    server_.emplace(std::move(s), *serverCtx);
    SSL_set1_host(client->native_handle(), "localhost");

    std::optional<error_code> a, b;
    client->async_handshake(ssl::stream_base::client, [&](const error_code& ec) { a = ec; });
    server_->async_handshake(ssl::stream_base::server, [&](const error_code& ec) { b = ec; });
    run();
    if (!a || *a || !b || *b) throw std::runtime_error("handshake failed");
  }
  void run() {
    io.restart();
    io.run();
  }
  // Writes all of data from the server end.
  void serverWrite(const std::string& data) {
    std::size_t n = 0;
    server_->async_write_some(asio::buffer(data), [&](const error_code& ec, std::size_t got) {
      EXPECT_FALSE(ec);
      n = got;
    });
    run();
    ASSERT_EQ(n, data.size());
  }
  // Reads from `layer` until n bytes came, with a buffer of `room` bytes;
  // every read must bring something and fit the buffer.
  std::string readAll(TlsLayer& layer, std::size_t n, std::size_t room) {
    std::string got;
    std::vector<char> buf(room);
    while (got.size() < n) {
      std::size_t m = 0;
      layer.async_read_some(asio::buffer(buf), [&](const error_code& ec, std::size_t k) {
        EXPECT_FALSE(ec) << ec.message();
        m = k;
      });
      run();
      if (m == 0 || m > room) {
        ADD_FAILURE() << "a read brought " << m << " bytes";
        break;
      }
      got.append(buf.data(), m);
    }
    return got;
  }
  // Waits until the client's socket holds at least n bytes.
  void clientHolds(std::size_t n) {
    for (int i = 0; i < 500 && client->lowest_layer().available() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  asio::io_context io;
  std::shared_ptr<ssl::context> serverCtx;
  ssl::context clientCtx{ssl::context::tls_client};
  std::optional<TlsLayer> client;
  std::optional<TlsLayer> server_;
};

// The reason for the layer: records that have arrived together are read
// together, not one record per operation.
TEST(TlsLayer, ReadsEveryRecordAtHandInOneRead) {
  Pair p;
  const std::string sent = Pattern(44 * 1024, 1);  // three records
  p.serverWrite(sent);
  p.clientHolds(sent.size());

  std::vector<char> buf(64 * 1024);
  std::size_t got = 0;
  int reads = 0;
  p.client->async_read_some(asio::buffer(buf), [&](const error_code& ec, std::size_t n) {
    EXPECT_FALSE(ec);
    got = n;
    ++reads;
  });
  p.run();
  EXPECT_EQ(reads, 1);
  ASSERT_EQ(got, sent.size());
  EXPECT_EQ(std::string(buf.data(), got), sent);

  // A smaller buffer takes what fits; the rest waits in the layer.
  const std::string more = Pattern(30 * 1024, 2);
  p.serverWrite(more);
  EXPECT_EQ(p.readAll(*p.client, more.size(), 10 * 1024), more);
}

// A WebSocket frame's header and payload arrive as two buffers: both go in
// one write.
TEST(TlsLayer, WritesEveryGatheredBufferInOneOperation) {
  Pair p;
  const std::string header = "hdr";
  const std::string payload = Pattern(20 * 1024, 3);
  std::vector<asio::const_buffer> parts{asio::buffer(header), asio::const_buffer(),
                                        asio::buffer(payload)};
  std::size_t written = 0;
  p.client->async_write_some(parts, [&](const error_code& ec, std::size_t n) {
    EXPECT_FALSE(ec);
    written = n;
  });
  p.run();
  EXPECT_EQ(written, header.size() + payload.size());

  EXPECT_EQ(p.readAll(*p.server_, written, 64 * 1024), header + payload);

  // A large body is taken a piece at a time.
  const std::string body = Pattern(TlsLayer::kWriteChunk + 1000, 4);
  p.client->async_write_some(asio::buffer(body), [&](const error_code& ec, std::size_t n) {
    EXPECT_FALSE(ec);
    written = n;
  });
  p.run();
  ASSERT_EQ(written, TlsLayer::kWriteChunk);
  EXPECT_EQ(p.readAll(*p.server_, written, 64 * 1024), body.substr(0, written));
}

// A read ends with eof after the peer's close_notify, and as truncated when
// TCP ends without one (the rest may have been cut off).
TEST(TlsLayer, TellsACleanEndFromATruncatedOne) {
  struct Case {
    const char* name;
    bool closeNotify;
    error_code want;
  };
  for (const Case& c : {Case{"teardown", true, asio::error::eof},
                        Case{"TCP closed", false, ssl::error::stream_truncated}}) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::vector<char> buf(1024);
    std::optional<error_code> got;
    p.client->async_read_some(asio::buffer(buf), [&](const error_code& ec, std::size_t n) {
      got = ec;
      EXPECT_EQ(n, 0u);
      p.client->lowest_layer().close();  // ends the teardown's wait for TCP's end
    });
    if (c.closeNotify) {
      async_teardown(boost::beast::role_type::server, *p.server_, [](const error_code&) {});
    } else {
      p.server_->lowest_layer().close();
    }
    p.run();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want) << got->message();
  }
}

// A completion may end the connection at once (a blocking caller woken by
// it does, on its own thread): the layer must not be touched after it.
TEST(TlsLayer, AHandlerMayDestroyTheLayer) {
  Pair p;
  std::vector<char> buf(1024);
  bool ran = false;
  // The read waits for the socket, so its handler runs from that wait.
  p.client->async_read_some(asio::buffer(buf), [&](const error_code& ec, std::size_t n) {
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 5u);
    ran = true;
    p.client.reset();
  });
  p.server_->async_write_some(asio::buffer(std::string_view("hello")),
                              [](const error_code&, std::size_t) {});
  p.run();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(p.client.has_value());

  bool wrote = false;
  p.server_->async_write_some(asio::buffer(std::string_view("bye")),
                              [&](const error_code&, std::size_t) {
                                wrote = true;
                                p.server_.reset();
                              });
  p.run();
  EXPECT_TRUE(wrote);
  EXPECT_FALSE(p.server_.has_value());
}

}  // namespace
}  // namespace vesk::net::detail
