#pragma once
// The body of a request on a server connection, read through the connection's own parser as the
// handler asks for it (see BodyStream). The server makes one once it has read a request's header
// and found that its route takes a stream; memory stays fixed: the connection's read buffer, the
// caller's buffer and, for a gzip-encoded body, one buffer of compressed bytes.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <vector>

#include "core/http/body_stream.h"
#include "core/http/request_context.h"
#include "core/http/transport.h"

namespace tav::http {

class SocketBodyStream : public BodyStream {
 public:
  using HeaderParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

  // header: the parser that has read the request's header and nothing of its body. owner keeps
  // stream and buffer alive (the connection). gunzip: a gzip-encoded body is decompressed as it is
  // read.
  SocketBodyStream(std::shared_ptr<void> owner, Transport& stream,
                   boost::beast::flat_buffer& buffer, HeaderParser&& header, StreamLimits limits,
                   bool gunzip);
  ~SocketBodyStream() override;

  // The request's header with an empty body, for its request context. A body that is decompressed
  // here is announced without its Content-Encoding and Content-Length.
  RawRequest Header() const;

  boost::asio::awaitable<errors::Result<size_t>> Read(std::span<char> out) override;
  bool Complete() const override;
  // The body passed its limit.
  bool OverLimit() const { return over_limit_; }
  // The server has taken the connection back (the request was answered without its body): later
  // reads fail without touching the connection.
  void Abandon() { abandoned_ = true; }

 private:
  struct Inflater;
  boost::asio::awaitable<errors::Result<size_t>> ReadRaw(std::span<char> out);
  boost::asio::awaitable<errors::Result<size_t>> ReadInflated(std::span<char> out);
  errors::Error Fail(errors::Error err);

  std::shared_ptr<void> owner_;
  Transport& stream_;
  boost::beast::flat_buffer& buffer_;
  boost::beast::http::request_parser<boost::beast::http::buffer_body> parser_;
  const StreamLimits limits_;
  bool expect_continue_ = false;
  bool started_ = false;
  bool abandoned_ = false;
  bool over_limit_ = false;
  errors::Error failed_;
  std::unique_ptr<Inflater> inflater_;  // set when the body is gzip-encoded and decompressed here
};

}  // namespace tav::http
