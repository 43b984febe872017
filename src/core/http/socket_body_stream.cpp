/*
 * Hands out a request's body piece by piece as the caller asks for it, decompressing it on the way
 * when it is gzip-encoded. Read turns away a failed or abandoned stream, then goes to ReadRaw, or
 * to ReadInflated, which draws its compressed bytes through ReadRaw as well. For a non-empty
 * buffer a result of 0 means the end of the body, so both loops go on while a step yields no
 * bytes. The first failure stays in failed_ and answers every later Read.
 */
#include "core/http/socket_body_stream.h"

#include <zlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace tav::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::awaitable;

namespace {
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr size_t kCompressedBuffer = 16 << 10;
// Bytes read from the socket at once. The connection's buffer is sized for the header; left at that
// size, a body would come in reads of a few hundred bytes.
constexpr size_t kReadBuffer = 64 << 10;
}  // namespace

// Decompression state that lasts from one Read to the next: zs may still point at unread bytes in
// in, and total counts the decompressed bytes so far.
struct SocketBodyStream::Inflater {
  // Adding 16 to the window bits makes zlib accept the gzip format only. A failed start is kept in
  // ok and reported by the first read, as a constructor has no result to return.
  Inflater() : in(kCompressedBuffer) { ok = inflateInit2(&zs, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() { inflateEnd(&zs); }
  z_stream zs{};
  bool ok = false;
  std::vector<char> in;
  bool raw_done = false;
  bool stream_end = false;
  uint64_t total = 0;
};

// Beast lets a parser change its body type only before it has read any of the body, which is why
// header must have stopped at the header. owner_ is declared first and so destroyed last, after
// everything that refers to the connection.
SocketBodyStream::SocketBodyStream(std::shared_ptr<void> owner, Transport& stream,
                                   beast::flat_buffer& buffer, HeaderParser&& header, StreamLimits limits,
                                   bool gunzip)
    : owner_(std::move(owner)),
      stream_(stream),
      buffer_(buffer),
      parser_(std::move(header)),
      limits_(limits) {
  // The length a body declares was checked against the limit with its header; a chunked body is
  // counted as it arrives.
  parser_.body_limit(limits_.MaxBytes);
  expect_continue_ = beast::iequals(parser_.get()[bhttp::field::expect], "100-continue");
  buffer_.reserve(kReadBuffer);
  if (gunzip && beast::iequals(parser_.get()[bhttp::field::content_encoding], "gzip")) {
    inflater_ = std::make_unique<Inflater>();
  }
}

// Defined here because the unique_ptr needs the complete Inflater to delete it.
SocketBodyStream::~SocketBodyStream() = default;

RawRequest SocketBodyStream::Header() const {
  RawRequest raw{bhttp::request_header<>(parser_.get().base())};
  if (inflater_) {
    // Both fields describe the compressed bytes, not what Read returns. Only the copy loses them;
    // the parser keeps its own header.
    raw.erase(bhttp::field::content_encoding);
    raw.erase(bhttp::field::content_length);
  }
  return raw;
}

// Speaks of the bytes on the wire: with gzip it can be true while decompressed data is still to be
// read.
bool SocketBodyStream::Complete() const { return parser_.is_done(); }

// Keeps the error for later reads and passes it on; the callers' outer errors::Fail then wraps it
// as a result.
errors::Error SocketBodyStream::Fail(errors::Error err) {
  failed_ = err;
  return err;
}

awaitable<errors::Result<size_t>> SocketBodyStream::Read(std::span<char> out) {
  if (failed_) co_return errors::Fail(failed_);
  if (abandoned_) co_return errors::Fail("http: request already answered");
  if (out.empty()) co_return 0;
  if (inflater_) co_return co_await ReadInflated(out);
  co_return co_await ReadRaw(out);
}

awaitable<errors::Result<size_t>> SocketBodyStream::ReadRaw(std::span<char> out) {
  if (parser_.is_done()) co_return 0;
  if (!started_) {
    started_ = true;
    // The client waits for our word before it sends a body; it is given only now that the route's
    // early checks have passed.
    if (expect_continue_) {
      // Sent at most once, and not at all for a request without a body, since the parser is then
      // done already.
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, parser_.get().version()};
      stream_.expires_after(limits_.IdleTimeout);
      auto [ec, n] = co_await bhttp::async_write(stream_, cont, kAwait);
      if (ec) co_return errors::Fail(Fail(errors::Errorf("http: write 100 Continue: {}", ec.message())));
    }
  }
  auto& body = parser_.get().body();
  for (;;) {
    body.data = out.data();
    body.size = out.size();
    body.more = true;
    stream_.expires_after(limits_.IdleTimeout);
    auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser_, kAwait);
    // The parser lowers body.size by what it stored: with 4096 bytes offered and 1000 left, 3096
    // were produced.
    const size_t produced = out.size() - body.size;
    // The buffer belongs to the caller, so the parser must not keep a pointer to it past this
    // read.
    body.data = nullptr;
    // need_buffer only says that out is full while more body follows, which is the normal end of a
    // step here.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      stream_.expires_never();
      if (ec == bhttp::error::body_limit) {
        over_limit_ = true;
        co_return errors::Fail(Fail(errors::Error::Of(BodyTooLarge{}, "http: request body too large")));
      }
      if (ec == beast::error::timeout)
        co_return errors::Fail(Fail(errors::Error::New("http: body read timed out")));
      if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream ||
          ec == asio::error::eof) {
        co_return errors::Fail(Fail(errors::Error::New("unexpected EOF")));
      }
      co_return errors::Fail(Fail(errors::Errorf("http: read body: {}", ec.message())));
    }
    if (parser_.is_done()) {
      stream_.expires_never();
      // The connection may stay open for a long while: its buffer goes back to what it holds.
      buffer_.shrink_to_fit();
    }
    // A step may consume only chunk framing and produce nothing; returning 0 then would look like
    // the end of the body.
    if (produced > 0 || parser_.is_done()) co_return produced;
  }
}

awaitable<errors::Result<size_t>> SocketBodyStream::ReadInflated(std::span<char> out) {
  Inflater& inf = *inflater_;
  if (!inf.ok) co_return errors::Fail(Fail(errors::Error::New("gzip: cannot start decompression")));
  for (;;) {
    if (inf.stream_end) {
      // Whatever follows the compressed data is read and dropped, so the connection stays usable.
      while (!parser_.is_done()) {
        auto n = co_await ReadRaw(inf.in);
        if (!n) co_return errors::Fail(n.error());
      }
      co_return 0;
    }
    // Refill only once zlib has used up the input, because the new bytes overwrite the buffer that
    // next_in points into.
    if (inf.zs.avail_in == 0 && !inf.raw_done) {
      auto n = co_await ReadRaw(inf.in);
      if (!n) co_return errors::Fail(n.error());
      if (*n == 0) {
        inf.raw_done = true;
      } else {
        inf.zs.next_in = reinterpret_cast<Bytef*>(inf.in.data());
        inf.zs.avail_in = static_cast<uInt>(*n);
      }
    }
    inf.zs.next_out = reinterpret_cast<Bytef*>(out.data());
    inf.zs.avail_out = static_cast<uInt>(out.size());
    const int ret = inflate(&inf.zs, Z_NO_FLUSH);
    const size_t produced = out.size() - inf.zs.avail_out;
    if (ret == Z_STREAM_END) {
      inf.stream_end = true;
    } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
      co_return errors::Fail(Fail(errors::Error::New("gzip: invalid data")));
    }
    inf.total += produced;
    // The parser's limit counts compressed bytes, this one what they expand to. With a limit of
    // 1000, 900 bytes followed by 200 fail at 1100, and the last 200 are not handed out.
    if (inf.total > limits_.MaxBytes) {
      over_limit_ = true;
      co_return errors::Fail(Fail(errors::Error::Of(BodyTooLarge{}, "http: request body too large")));
    }
    if (produced > 0) co_return produced;
    // Reached only when nothing was produced, so a truncated body first delivers what could be
    // decompressed and fails on a later read.
    if (!inf.stream_end && inf.raw_done && inf.zs.avail_in == 0) {
      co_return errors::Fail(Fail(errors::Error::New("gzip: unexpected EOF")));
    }
  }
}

}  // namespace tav::http
