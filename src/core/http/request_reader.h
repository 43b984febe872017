#pragma once
// Reading one request off a connection under the server's time limits, so that a client that sends
// slowly (a byte now and then, a body that stalls) holds a connection only for a bounded time:
//   - the first byte of a request may take the connection's idle time-out (keep-alive);
//   - from then on the request line and headers must all arrive within the header time-out;
//   - the body must arrive within the body time-out once the headers are in;
//   - and within a request no read may wait longer than the read idle time-out.
// A limit that passes ends the read with beast::error::timeout; the caller closes the connection.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <tuple>
#include "core/http/transport.h"

namespace tav::http {

struct ReadLimits {
  std::chrono::milliseconds idle{75000};    // waiting for a request's first byte
  std::chrono::milliseconds header{10000};  // first byte to the end of the headers
  std::chrono::milliseconds body{60000};    // end of the headers to the end of the body
  std::chrono::milliseconds read_idle{10000};  // any one wait within a request
};

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Reads until the parser holds the request line and headers (bytes already in buffer count); gives
// the error and the bytes the parser took, as Beast's async_read_header does.
boost::asio::awaitable<std::tuple<boost::beast::error_code, std::size_t>> ReadRequestHeader(
    Transport& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
    const ReadLimits& limits);
// Reads the rest of the request (its body), as Beast's async_read does.
boost::asio::awaitable<std::tuple<boost::beast::error_code, std::size_t>> ReadRequestBody(
    Transport& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
    const ReadLimits& limits);

}  // namespace tav::http
