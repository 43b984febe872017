/*
 * Reads a request in two stages over one shared loop, Feed, which hands buffered bytes to the
 * parser and goes to the socket when the parser can take no more. ReadRequestHeader runs first and
 * stops at the end of the headers; ReadRequestBody then continues with the same buffer and parser,
 * because body bytes that arrived with the headers are still in that buffer. Each stage fixes its
 * deadline once, so steady trickling cannot extend it.
 */
#include "core/http/request_reader.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

namespace tav::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// Makes each await yield its error code as a value instead of throwing, so end of file and
// time-outs are handled by ordinary branches.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Bytes asked of the socket per read.
constexpr std::size_t kReadChunk = 16 * 1024;

// Feeds the parser from buffer and the stream until done() holds; every read waits at most
// read_idle and ends by until.
template <class Done>
asio::awaitable<std::tuple<beast::error_code, std::size_t>> Feed(Transport& stream,
                                                                  beast::flat_buffer& buffer,
                                                                  RequestParser& parser, Done done,
                                                                  Clock::time_point until,
                                                                  std::chrono::milliseconds read_idle) {
  std::size_t used_total = 0;
  beast::error_code ec;
  for (;;) {
    // Tested before any parsing or reading, so a request without a body finishes without waiting
    // on the socket.
    if (done()) co_return std::tuple{ec, used_total};
    if (buffer.size() > 0) {
      const std::size_t used = parser.put(buffer.data(), ec);
      // The parser may take fewer bytes than offered; the rest must stay for the next pass or the
      // next stage.
      buffer.consume(used);
      used_total += used;
      if (ec == bhttp::error::need_more) {
        // An incomplete element is no failure: clear the code and fall through to read more.
        ec = {};
      } else if (ec) {
        co_return std::tuple{ec, used_total};
      } else if (used > 0) {
        // Progress was made, so test done() again before reading: waiting for bytes the request
        // does not need would stall it.
        continue;
      }
    }
    const Clock::time_point now = Clock::now();
    if (now >= until) co_return std::tuple{beast::error_code(beast::error::timeout), used_total};
    // The nearer limit wins: with 3 s left of the header time and a read idle limit of 10 s, this
    // read gets 3 s.
    stream.expires_at(std::min(until, now + read_idle));
    auto [rec, n] = co_await stream.async_read_some(buffer.prepare(kReadChunk), kAwait);
    if (rec == asio::error::eof) {
      // Nothing of a request yet: the peer closed between requests; else the request is cut short.
      if (!parser.got_some()) co_return std::tuple{beast::error_code(bhttp::error::end_of_stream), used_total};
      parser.put_eof(ec);
      // done() was false, so the end of the stream must come back as an error even if the parser
      // reports none.
      if (!ec) ec = bhttp::error::partial_message;
      co_return std::tuple{ec, used_total};
    }
    if (rec) co_return std::tuple{rec, used_total};
    buffer.commit(n);
  }
}

}  // namespace

asio::awaitable<std::tuple<beast::error_code, std::size_t>> ReadRequestHeader(Transport& stream,
                                                                              beast::flat_buffer& buffer,
                                                                              RequestParser& parser,
                                                                              const ReadLimits& limits) {
  // Waiting for the request to begin is the connection's idle time; its headers' clock starts with
  // its first byte.
  if (buffer.size() == 0) {
    stream.expires_after(limits.idle);
    auto [rec, n] = co_await stream.async_read_some(buffer.prepare(kReadChunk), kAwait);
    // The count is 0 because it tells what the parser took, not what the socket delivered.
    if (rec == asio::error::eof) co_return std::tuple{beast::error_code(bhttp::error::end_of_stream), 0};
    if (rec) co_return std::tuple{rec, 0};
    buffer.commit(n);
  }
  // Bytes left over from an earlier read skip the idle wait, and the header clock then starts at
  // this call.
  co_return co_await Feed(
      stream, buffer, parser, [&parser] { return parser.is_header_done(); }, Clock::now() + limits.header,
      limits.read_idle);
}

asio::awaitable<std::tuple<beast::error_code, std::size_t>> ReadRequestBody(Transport& stream,
                                                                            beast::flat_buffer& buffer,
                                                                            RequestParser& parser,
                                                                            const ReadLimits& limits) {
  co_return co_await Feed(
      stream, buffer, parser, [&parser] { return parser.is_done(); }, Clock::now() + limits.body,
      limits.read_idle);
}

}  // namespace tav::http
