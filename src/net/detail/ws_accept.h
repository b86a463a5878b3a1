#pragma once
// Server side of the WebSocket upgrade, kept in the WebSocket translation
// unit so that only one unit compiles Beast's WebSocket code.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>

#include "net/detail/core.h"
#include "net/websocket.h"

namespace vesk::net::detail {

// Answers the upgrade request `req` read from `conn` (whose socket, plain or
// TLS, moves into the new connection) and returns the open connection.
util::Result<std::unique_ptr<WebSocket>> AcceptWebSocket(
    Conn& conn, const boost::beast::http::request<boost::beast::http::string_body>& req,
    Clock::time_point deadline);

}  // namespace vesk::net::detail
