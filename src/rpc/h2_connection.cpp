/*
 * Runs unary gRPC calls as streams over one cleartext HTTP/2 connection, with nghttp2 for the
 * framing and Asio for the socket. Submit gives a stream to the session, Flush gathers the
 * session's frames into out_ and writes them, and OnRead feeds received bytes back, firing the
 * callbacks that fill and end streams. After construction the session, the stream lists and the
 * flags are used on strand_, so they need no lock. Streams that ended or must move are parked
 * during callbacks and dealt with in HandOver once nghttp2 has returned. Fail is where the
 * connection closes.
 */
#include "rpc/h2_connection.h"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <boost/container/small_vector.hpp>
#include <string_view>

namespace tav::rpc {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes gathered for one send; past it nghttp2 keeps the rest until the send has gone.
constexpr size_t kMaxGathered = 1 << 20;

// Headers this side reads itself or that describe the transport rather than the call: they are not
// handed to the caller as metadata.
bool IsTransportHeader(std::string_view name) {
  // A leading ':' marks an HTTP/2 pseudo-header such as :status.
  return name.empty() || name[0] == ':' || name == "content-type" || name == "grpc-status" ||
         name == "grpc-message" || name == "grpc-encoding" || name == "grpc-accept-encoding" ||
         name == "grpc-status-details-bin" || name == "te" || name == "user-agent" ||
         name == "content-length";
}

// nghttp2_nv takes non-const pointers although nghttp2 does not write through them, hence the
// casts. Without the NO_COPY flags nghttp2 copies name and value during submission; with them the
// bytes must stay valid until the HEADERS frame was sent or given up.
nghttp2_nv Header(std::string_view name, std::string_view value, uint8_t flags) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), flags};
}

// A header whose name and value outlive the request's submission (string literals, the method path).
nghttp2_nv StaticHeader(std::string_view name, std::string_view value) {
  return Header(name, value, NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE);
}

// Reads the big-endian length behind the flag byte; data must hold at least five bytes, which the
// callers check first. Bytes 0 0 0 1 2 give 258. The inner cast to uint8_t keeps a negative char
// from spreading its sign over the higher bits.
uint32_t DeclaredLength(const std::string& data) {
  return static_cast<uint32_t>(static_cast<uint8_t>(data[1])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(data[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(data[3])) << 8 | static_cast<uint8_t>(data[4]);
}

// The outcome of a stream the server ended, from what it sent.
CallOutcome OutcomeOf(H2Stream& s, uint32_t error_code, uint32_t max_message) {
  CallOutcome o;
  // The order decides: a status the server sent wins over the reset code, and the reset code over
  // the HTTP status and content type. A server may send its trailers and then reset the stream,
  // and that call keeps its real status.
  if (s.grpc_status) {
    o.code = *s.grpc_status;
    o.message = PercentDecode(s.grpc_message);
  } else if (error_code != NGHTTP2_NO_ERROR) {
    o.code = CodeOfResetStream(error_code);
    o.message = fmt::format("Received RST_STREAM with error code {}", error_code);
  } else if (s.http_status != 200) {
    o.code = CodeOfHttpStatus(s.http_status);
    o.message = fmt::format("Received http2 header with status: {}", s.http_status);
  } else if (!IsGrpcContentType(s.content_type)) {
    o.code = kUnknown;
    o.message = fmt::format("Received a reply that is not gRPC (content-type \"{}\")", s.content_type);
  } else {
    o.code = kUnknown;
    o.message = "Received a reply that ended without a status";
  }
  if (o.code == kOk) {
    // An OK status stands only with exactly one whole, uncompressed message. Seven bytes of data
    // whose prefix declares 2 pass, since 7 - 5 = 2; six bytes would be cut short, and nine would
    // hold more than one message.
    const bool compressed = !s.data.empty() && s.data[0] != 0;
    if (compressed || (!s.encoding.empty() && s.encoding != "identity" && !s.data.empty())) {
      o.code = kInternal;
      o.message = fmt::format(
          "Received a compressed reply (grpc-encoding \"{}\"); this client asks for identity", s.encoding);
    } else if (s.data.size() < kMessagePrefixBytes) {
      o.code = kInternal;
      o.message = "No message returned for unary request";
    } else if (DeclaredLength(s.data) > max_message) {
      o.code = kResourceExhausted;
      o.message =
          fmt::format("Received message larger than max ({} vs. {})", DeclaredLength(s.data), max_message);
    } else if (DeclaredLength(s.data) != s.data.size() - kMessagePrefixBytes) {
      o.code = kInternal;
      o.message = DeclaredLength(s.data) > s.data.size() - kMessagePrefixBytes
                      ? "Received a reply message cut short"
                      : "Received more than one message for a unary request";
    } else {
      // The buffer moves out whole and body_offset skips the prefix, which saves a copy of the
      // message.
      o.body = std::move(s.data);
      o.body_offset = kMessagePrefixBytes;
    }
  }
  if (s.want_metadata) o.received = std::move(s.received);
  return o;
}

// Serializes the stream's prefix and message into request_bytes, once, while the caller's message is
// still there.
void KeepRequestBytes(H2Stream& s) {
  // Does nothing when the bytes are already kept or the message is gone, so callers may repeat it.
  // The serializer works from sizes protobuf cached earlier, so the message must not change once
  // request_size is known.
  if (!s.request || !s.request_bytes.empty()) return;
  s.request_bytes.resize(kMessagePrefixBytes + s.request_size);
  auto* p = reinterpret_cast<uint8_t*>(s.request_bytes.data());
  PutMessagePrefix(p, false, static_cast<uint32_t>(s.request_size));
  s.request->SerializeWithCachedSizesToArray(p + kMessagePrefixBytes);
}

}  // namespace

// nghttp2's callbacks, with access to the connection they serve.
struct H2Connection::Callbacks {
  static H2Connection& Self(void* user_data) { return *static_cast<H2Connection*>(user_data); }
  // Null for an id with no stream attached, such as 0 for the connection itself, so callers test
  // the result.
  static H2Stream* StreamOf(nghttp2_session* session, int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  static ssize_t Send(nghttp2_session*, const uint8_t* data, size_t length, int, void* user_data) {
    auto& c = Self(user_data);
    // The limit is tested before appending, so out_ may pass 1 MiB by the block being added.
    // WOULDBLOCK makes nghttp2 keep the rest and offer it again at the next nghttp2_session_send,
    // which Flush runs when the write is done.
    if (c.out_.size() >= kMaxGathered) return NGHTTP2_ERR_WOULDBLOCK;
    c.out_.insert(c.out_.end(), data, data + length);
    return static_cast<ssize_t>(length);
  }

  // How much of a request's message goes into the next DATA frame; the bytes themselves are written by
  // SendData, straight into the send buffer.
  static ssize_t ReadRequest(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                             nghttp2_data_source* source, void*) {
    auto* s = static_cast<H2Stream*>(source->ptr);
    if (!s->request) {  // abandoned: its RST_STREAM follows
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    // Prefix and message are counted together. A 20000-byte message makes total 20005: offered
    // 16384 bytes at a time, the first frame takes 16384 and the second the remaining 3621 with
    // EOF, which ends the request's side of the stream. request_written moves on only in SendData.
    const size_t total = kMessagePrefixBytes + s->request_size;
    const size_t n = std::min(length, total - s->request_written);
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (s->request_written + n == total) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int SendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                      nghttp2_data_source* source, void* user_data) {
    auto& c = Self(user_data);
    auto* s = static_cast<H2Stream*>(source->ptr);
    // Nothing has been appended or counted yet, so nghttp2 can repeat the call for the same frame
    // later.
    if (c.out_.size() >= kMaxGathered) return NGHTTP2_ERR_WOULDBLOCK;
    if (!s->request && s->request_bytes.empty()) return NGHTTP2_ERR_CALLBACK_FAILURE;  // never: see Abandon
    auto& out = c.out_;
    // NO_COPY leaves the whole frame to this callback: the 9-byte frame header, the pad length,
    // the data and the padding, in that order. padlen counts the pad-length byte too, so a padlen
    // of 10 writes the byte 9 here and nine zeros after the data.
    out.insert(out.end(), framehd, framehd + 9);
    if (frame->data.padlen > 0) out.push_back(static_cast<uint8_t>(frame->data.padlen - 1));
    const size_t total = kMessagePrefixBytes + s->request_size;
    if (s->request_written == 0 && length == total && s->request) {
      // The whole message in one frame: serialized in place.
      const size_t at = out.size();
      out.resize(at + total);
      PutMessagePrefix(&out[at], false, static_cast<uint32_t>(s->request_size));
      s->request->SerializeWithCachedSizesToArray(&out[at + kMessagePrefixBytes]);
    } else {
      // A message split over several frames is serialized once and then copied slice by slice from
      // request_written. An abandoned stream comes here too and uses the bytes that Abandon kept.
      KeepRequestBytes(*s);
      const auto* from = reinterpret_cast<const uint8_t*>(s->request_bytes.data()) + s->request_written;
      out.insert(out.end(), from, from + length);
    }
    s->request_written += length;
    if (frame->data.padlen > 1) out.insert(out.end(), frame->data.padlen - 1, 0);
    return 0;
  }

  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name_bytes,
                      size_t name_len, const uint8_t* value_bytes, size_t value_len, uint8_t, void*) {
    // Leading headers and trailers both arrive as HEADERS frames, so this one function reads both,
    // and received holds the metadata of the two together.
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream* s = StreamOf(session, frame->hd.stream_id);
    if (!s) return 0;
    const std::string_view name(reinterpret_cast<const char*>(name_bytes), name_len);
    const std::string_view value(reinterpret_cast<const char*>(value_bytes), value_len);
    if (name == ":status") {
      int status = 0;
      for (char ch : value) status = ch >= '0' && ch <= '9' ? status * 10 + (ch - '0') : 0;
      s->http_status = status;
    } else if (name == "grpc-status") {
      // Text that is not a number still counts as a status, kUnknown, so OutcomeOf does not go on
      // to judge the reply by its later cases.
      s->grpc_status = ParseGrpcStatus(value).value_or(kUnknown);
    } else if (name == "grpc-message") {
      s->grpc_message.assign(value);
    } else if (name == "content-type") {
      s->content_type.assign(value);
    } else if (name == "grpc-encoding") {
      s->encoding.assign(value);
    } else if (s->want_metadata && !IsTransportHeader(name)) {
      // A value that is not valid base64 is handed on as it came instead of being dropped.
      if (name.size() > 4 && name.substr(name.size() - 4) == "-bin") {
        auto bytes = Base64Decode(value);
        s->received.emplace_back(std::string(name), bytes ? std::move(*bytes) : std::string(value));
      } else {
        s->received.emplace_back(std::string(name), std::string(value));
      }
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* user_data) {
    H2Stream* s = StreamOf(session, id);
    // Without a completion the caller already has its outcome, so late data is dropped.
    if (!s || !s->completion) return 0;
    auto& c = Self(user_data);
    if (s->http_status != 200 || !IsGrpcContentType(s->content_type)) {
      // Not a gRPC reply: its body is not read, only its status.
      return 0;
    }
    s->data.append(reinterpret_cast<const char*>(data), len);
    // Tested as soon as the prefix is in, before the body piles up: with a limit of 4194304, a
    // prefix declaring 5000000 ends the call at once. Abandon queues a reset and leaves the stream
    // allocated, as nghttp2 still refers to it during this callback.
    if (s->data.size() >= kMessagePrefixBytes && DeclaredLength(s->data) > c.settings_.max_receive_message) {
      c.Abandon(*s,
                CallOutcome::Status(kResourceExhausted,
                                    fmt::format("Received message larger than max ({} vs. {})",
                                                DeclaredLength(s->data), c.settings_.max_receive_message)));
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    auto& c = Self(user_data);
    // An ACK only confirms this side's settings and says nothing about the server's limits.
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      c.max_concurrent_.store(
          nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS),
          std::memory_order_relaxed);
      // Only a connecting connection becomes ready; later SETTINGS must not bring a draining one
      // back into use.
      if (c.state_.load() == State::kConnecting) c.state_.store(State::kReady);
    } else if (frame->hd.type == NGHTTP2_GOAWAY) {
      // Only the state changes here. OnRead compares it with the state before the read and tells
      // the owner once nghttp2 has returned.
      c.state_.store(State::kDraining);
    }
    return 0;
  }

  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void*) {
    if (frame->hd.type == NGHTTP2_HEADERS) {
      // Fail uses this to tell calls the server may have seen from calls that can be sent again.
      if (H2Stream* s = StreamOf(session, frame->hd.stream_id)) s->headers_sent = true;
    }
    return 0;
  }

  // A request whose HEADERS never went out: after GOAWAY, or cancelled by this side before it was sent.
  static int OnFrameNotSend(nghttp2_session*, const nghttp2_frame* frame, int, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto& c = Self(user_data);
    // The loop must stop at its match: unlinking takes the stream out of the very list being
    // walked. A stream that still has its completion goes to another connection; an abandoned one
    // is only freed.
    for (auto& s : c.live_) {
      if (s.id != frame->hd.stream_id) continue;
      s.live_hook.unlink();
      s.deadline_hook.unlink();
      c.active_.fetch_sub(1, std::memory_order_relaxed);
      std::unique_ptr<H2Stream> owned(&s);
      (owned->completion ? c.to_move_ : c.finished_).push_back(std::move(owned));
      break;
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session* session, int32_t id, uint32_t error_code, void* user_data) {
    if (H2Stream* s = StreamOf(session, id)) Self(user_data).OnStreamClosed(s, error_code);
    return 0;
  }

  static const nghttp2_session_callbacks* Table() {
    // A local static is built once even when several threads make connections at the same time,
    // and the sessions share it.
    static nghttp2_session_callbacks* table = [] {
      nghttp2_session_callbacks* cb = nullptr;
      nghttp2_session_callbacks_new(&cb);
      nghttp2_session_callbacks_set_send_callback(cb, &Send);
      nghttp2_session_callbacks_set_send_data_callback(cb, &SendData);
      nghttp2_session_callbacks_set_on_header_callback(cb, &OnHeader);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &OnDataChunk);
      nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &OnFrameRecv);
      nghttp2_session_callbacks_set_on_frame_send_callback(cb, &OnFrameSend);
      nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, &OnFrameNotSend);
      nghttp2_session_callbacks_set_on_stream_close_callback(cb, &OnStreamClose);
      return cb;
    }();
    return table;
  }

  static const nghttp2_option* Options() {
    static nghttp2_option* options = [] {
      nghttp2_option* o = nullptr;
      nghttp2_option_new(&o);
      // Until the server's SETTINGS say otherwise, as many streams as HTTP/2's own default allows.
      nghttp2_option_set_peer_max_concurrent_streams(o, UINT32_MAX);
      return o;
    }();
    return options;
  }
};

// Prepares the session before there is a connected socket: the SETTINGS, and calls submitted
// early, wait inside nghttp2 until Flush finds connected_ set. The owner is held weakly, so a
// connection does not keep it alive.
H2Connection::H2Connection(asio::any_io_executor io, std::string host, std::string port,
                           const NativeSettings& settings, std::weak_ptr<H2ConnectionOwner> owner)
    : io_(io),
      strand_(asio::make_strand(io)),
      socket_(strand_),
      resolver_(strand_),
      timer_(strand_),
      host_(std::move(host)),
      port_(std::move(port)),
      settings_(settings),
      owner_(std::move(owner)) {
  // A colon in the host means an IPv6 literal, which needs brackets to set it apart from the port;
  // host "backend" and port "80" give "backend:80".
  authority_ = host_.find(':') != std::string::npos ? "[" + host_ + "]:" + port_ : host_ + ":" + port_;
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(host_, ec);
  // For a host name this is provisional: Run replaces it with the endpoint that answered.
  peer_ = ec ? authority_ : (literal.is_v4() ? "ipv4:" : "ipv6:") + authority_;
  nghttp2_session_client_new2(&session_, Callbacks::Table(), this, Callbacks::Options());
  const nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings_.stream_window},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, std::size(entries));
  // Stream id 0 stands for the connection's own window, which the SETTINGS entry above does not
  // touch; that one covers single streams.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<int32_t>(settings_.connection_window));
  out_.reserve(16 * 1024);
}

// live_ is an intrusive list and does not free its elements, so the streams left in it are deleted
// by hand.
H2Connection::~H2Connection() {
  // Streams still listed belong to no caller any more (the connection ended before they did only
  // when the process is going down).
  live_.clear_and_dispose([](H2Stream* s) { delete s; });
  nghttp2_session_del(session_);
}

// shared_from_this needs a shared_ptr to hold the object already, so this cannot be part of the
// constructor. Each pending handler keeps such a reference, and the connection outlives its own
// operations.
void H2Connection::Start() {
  asio::dispatch(strand_, [self = shared_from_this()] { self->Run(); });
}

void H2Connection::Run() {
  // One deadline covers the name lookup, the TCP connect and the wait for the server's SETTINGS.
  connect_deadline_ = Clock::now() + settings_.connect_timeout;
  ArmTimer();
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host_, ec);
  // A literal address needs no lookup and is dialled directly.
  if (!ec) {
    uint16_t port = 0;
    // Builds the number digit by digit: "443" gives 4, 44, 443.
    for (char ch : port_) port = static_cast<uint16_t>(port * 10 + (ch - '0'));
    socket_.async_connect(
        {address, port},
        asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec) {
          // Fail cancels the socket and the resolver, but their handlers still run, and one that
          // succeeded may already be queued. Without this test a closed connection would go on to
          // OnConnected.
          if (self->closed_) return;
          if (ec) return self->DialFailure(ec);
          self->OnConnected();
        }));
    return;
  }
  resolver_.async_resolve(
      host_, port_,
      asio::bind_executor(strand_, [self = shared_from_this()](
                                       const boost::system::error_code& ec,
                                       asio::ip::tcp::resolver::results_type results) {
        if (self->closed_) return;
        if (ec) {
          // Set before Fail, because Fail passes this connection to the owner's OnClosed.
          self->dial_failed_ = true;
          return self->Fail(fmt::format("DNS resolution failed for {}: {}", self->authority_, ec.message()));
        }
        asio::async_connect(self->socket_, results,
                            asio::bind_executor(self->strand_, [self](const boost::system::error_code& ec,
                                                                      const asio::ip::tcp::endpoint& to) {
                              if (self->closed_) return;
                              if (ec) return self->DialFailure(ec);
                              self->peer_ =
                                  fmt::format("{}:{}", to.address().is_v4() ? "ipv4" : "ipv6",
                                              to.address().is_v4() ? to.address().to_string()
                                                                   : "[" + to.address().to_string() + "]") +
                                  fmt::format(":{}", to.port());
                              self->OnConnected();
                            }));
      }));
}

void H2Connection::DialFailure(const boost::system::error_code& ec) {
  dial_failed_ = true;
  Fail(fmt::format("Failed to connect to remote host: {}", ec.message()));
}

void H2Connection::OnConnected() {
  boost::system::error_code ec;
  const auto local = socket_.local_endpoint(ec);
  const auto remote = socket_.remote_endpoint(ec);
  if (ec) return DialFailure(ec);
  // A dial to a free port of the kernel's ephemeral range can be given that very port as its own
  // and connect to itself (TCP simultaneous open): that is no server.
  if (local == remote) {
    dial_failed_ = true;
    return Fail("Failed to connect to remote host: the connection reached itself");
  }
  // Flush already gathers frames into large sends, so the kernel's own delay for small packets
  // would only add latency. An error here is ignored, as the connection works without the option.
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  // The order counts: Flush sends nothing until connected_ is set, and ArmTimer works out the
  // keepalive time from last_frame_. The flush carries the SETTINGS and the calls that came in
  // during the dial.
  connected_ = true;
  last_frame_ = Clock::now();
  StartRead();
  Flush();
  ArmTimer();
}

// One read is open at a time, because in_ is a single buffer that OnRead must use up before the
// next read overwrites it.
void H2Connection::StartRead() {
  socket_.async_read_some(
      asio::buffer(in_),
      asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec,
                                                               size_t n) { self->OnRead(ec, n); }));
}

void H2Connection::OnRead(const boost::system::error_code& ec, size_t n) {
  if (closed_) return;
  if (ec) {
    const bool closed = ec == asio::error::eof || ec == asio::error::connection_reset;
    return Fail(closed ? "Socket closed" : ec.message());
  }
  last_frame_ = Clock::now();
  // Any bytes from the server prove it alive, so the wait for the ping's answer ends even if these
  // are not that answer.
  ping_sent_.reset();
  // One read can bring SETTINGS and GOAWAY together. Comparing the state before and after then
  // gives the owner OnReady first and OnDraining next, both outside nghttp2's callbacks.
  const State before = state_.load();
  const ssize_t rv = nghttp2_session_mem_recv(session_, in_.data(), n);
  if (rv < 0) return Fail(fmt::format("http2 protocol error: {}", nghttp2_strerror(static_cast<int>(rv))));
  if (auto owner = owner_.lock()) {
    const State now = state_.load();
    if (before == State::kConnecting && now != State::kConnecting) {
      was_ready_ = true;
      owner->OnReady(*this);
    }
    if (before != State::kDraining && now == State::kDraining) owner->OnDraining(*this);
  }
  HandOver();
  // The owner's calls above may have closed this connection, since a Close made on the strand runs
  // at once; a closed one must not start another read.
  if (closed_) return;
  StartRead();
  ScheduleFlush();
}

// May be called from any thread; the strand takes over the stream, and the work runs at once if
// the caller is on it already.
void H2Connection::Submit(std::unique_ptr<H2Stream> stream) {
  asio::dispatch(strand_, [self = shared_from_this(), s = std::move(stream)]() mutable {
    self->DoSubmit(std::move(s));
  });
}

// Runs on the strand. The state is tested here and not in Submit, since the connection may have
// closed while the stream was waiting for its turn. The stream then goes back to the owner, or
// fails when there is no owner left.
void H2Connection::DoSubmit(std::unique_ptr<H2Stream> s) {
  const State state = state_.load();
  if (closed_ || state == State::kDraining || state == State::kClosed) {
    if (auto owner = owner_.lock()) return owner->Resubmit(std::move(s));
    return s->Finish(CallOutcome::Status(kUnavailable, "the client is shut down"));
  }
  if (s->deadline && *s->deadline <= Clock::now())
    return s->Finish(CallOutcome::Status(kDeadlineExceeded, "Deadline Exceeded"));

  boost::container::small_vector<nghttp2_nv, 12> nva;
  nva.push_back(StaticHeader(":method", "POST"));
  nva.push_back(StaticHeader(":scheme", "http"));
  // Not copied by nghttp2: the path lives in the stream, which stays allocated while its HEADERS
  // wait.
  nva.push_back(StaticHeader(":path", s->path));
  nva.push_back(
      Header(":authority", authority_, NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE));
  nva.push_back(StaticHeader("te", "trailers"));
  nva.push_back(StaticHeader("content-type", "application/grpc"));
  nva.push_back(StaticHeader("user-agent", settings_.user_agent));
  nva.push_back(StaticHeader("grpc-accept-encoding", "identity"));
  std::string timeout;
  if (s->deadline) {
    timeout = GrpcTimeoutValue(*s->deadline - Clock::now());
    // Only the name is a literal; the value is a local string, so nghttp2 has to copy it.
    nva.push_back(Header("grpc-timeout", timeout, NGHTTP2_NV_FLAG_NO_COPY_NAME));
  }
  boost::container::small_vector<std::string, 2> encoded;
  // Reserved up front so that encoded does not grow in the loop: growing would move short strings
  // and leave the views already in nva pointing at the old place.
  encoded.reserve(s->metadata.size());
  for (const auto& [key, value] : s->metadata) {
    if (key.size() > 4 && std::string_view(key).substr(key.size() - 4) == "-bin") {
      encoded.push_back(Base64Encode(value));
      nva.push_back(Header(key, encoded.back(), NGHTTP2_NV_FLAG_NONE));
    } else {
      nva.push_back(Header(key, value, NGHTTP2_NV_FLAG_NONE));
    }
  }
  nghttp2_data_provider provider;
  provider.source.ptr = s.get();
  provider.read_callback = &Callbacks::ReadRequest;
  // The stream is both the data source and the user data, which is how ReadRequest, SendData and
  // StreamOf find it. This only queues the request; the bytes go out in Flush.
  const int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, s.get());
  if (id < 0) {
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
      // Every stream number of this connection is used up: calls go to a new one.
      state_.store(State::kDraining);
      if (auto owner = owner_.lock()) {
        owner->OnDraining(*this);
        return owner->Resubmit(std::move(s));
      }
    }
    return s->Finish(
        CallOutcome::Status(kInternal, fmt::format("http2 request not submitted: {}", nghttp2_strerror(id))));
  }
  s->id = id;
  // From here the plain pointer in live_ stands for ownership. OnStreamClosed, OnFrameNotSend or
  // Fail later unlinks the stream and puts it back into a unique_ptr.
  H2Stream* raw = s.release();
  live_.push_back(*raw);
  active_.fetch_add(1, std::memory_order_relaxed);
  if (raw->deadline) {
    deadlines_.insert(*raw);
    ArmTimer();
  }
  ScheduleFlush();
}

void H2Connection::ScheduleFlush() {
  // Several requests for a flush within one turn become one; Flush clears the flag first, so later
  // work can queue the next.
  if (flush_queued_ || closed_) return;
  flush_queued_ = true;
  // Deferred on the bare executor, behind the callers this turn has woken: their new calls, made on
  // this thread once the strand is free, go out in the same send as this turn's frames.
  asio::defer(io_, [self = shared_from_this()] { asio::dispatch(self->strand_, [self] { self->Flush(); }); });
}

void H2Connection::Flush() {
  flush_queued_ = false;
  // out_ belongs to the running write until it completes, so nothing may be added or cleared
  // meanwhile. The write's handler calls Flush again, and OnConnected makes the first call that
  // gets past this line.
  if (closed_ || writing_ || !connected_) return;
  out_.clear();
  const int rv = nghttp2_session_send(session_);
  if (rv != 0) return Fail(fmt::format("http2 send failed: {}", nghttp2_strerror(rv)));
  // Sending can run callbacks too, such as OnFrameNotSend, so parked streams are handed over here
  // as after a read.
  HandOver();
  if (closed_) return;
  if (out_.empty()) {
    // A draining connection closes once its last stream has gone and nothing is left to send. The
    // empty text tells the owner that this is no failure.
    if (state_.load() == State::kDraining && live_.empty()) Fail({});
    return;
  }
  writing_ = true;
  asio::async_write(
      socket_, asio::buffer(out_),
      asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
        self->writing_ = false;
        if (self->closed_) return;
        if (ec) return self->Fail(ec.message());
        // Sends what was held back by the size limit or queued during the write, until nothing is
        // left.
        self->Flush();
      }));
}

// Sets the single timer to the earliest of three times: the end of the connect phase, the first
// call deadline and the next keepalive step. With none of them pending, next stays at max and no
// timer is set.
void H2Connection::ArmTimer() {
  if (closed_) return;
  auto next = Clock::time_point::max();
  // Until the server's SETTINGS come: a dial, or a peer that accepted the connection and says nothing.
  if (state_.load() == State::kConnecting) next = connect_deadline_;
  if (!deadlines_.empty()) next = std::min(next, *deadlines_.begin()->deadline);
  // Keepalive runs only while calls are open. With a keepalive_time of 10 s and a timeout of 5 s,
  // a server last heard at 0 is pinged at 10 and given up at 15.
  if (connected_ && !live_.empty()) {
    next = std::min(next, ping_sent_ ? *ping_sent_ + settings_.keepalive_timeout
                                     : last_frame_ + settings_.keepalive_time);
  }
  // A timer that fires earlier re-arms itself then; moving it costs a cancelled wait.
  if (next >= timer_at_) return;
  // Reached only for an earlier time. Armed for 10, a next of 12 has returned above and is picked
  // up when the timer fires at 10; a next of 8 cancels the old wait, whose handler sees
  // operation_aborted.
  timer_at_ = next;
  timer_.expires_at(next);
  timer_.async_wait(
      asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        self->OnTimer();
      }));
}

void H2Connection::OnTimer() {
  // Marks the timer as not set, otherwise ArmTimer would take the past time for an earlier one and
  // never arm again.
  timer_at_ = Clock::time_point::max();
  if (closed_) return;
  const auto now = Clock::now();
  if (state_.load() == State::kConnecting && now >= connect_deadline_) {
    // Once TCP has connected, a silent server is not counted as a failed dial.
    dial_failed_ = !connected_;
    return Fail(connected_ ? "no HTTP/2 settings came from the server"
                           : "Failed to connect to remote host: timed out");
  }
  // The set is ordered by deadline, and Abandon unlinks the entry it gets, so the loop moves on
  // and stops at the first call with time left.
  while (!deadlines_.empty() && *deadlines_.begin()->deadline <= now) {
    Abandon(*deadlines_.begin(), CallOutcome::Status(kDeadlineExceeded, "Deadline Exceeded"));
  }
  if (connected_ && !live_.empty()) {
    if (ping_sent_ && now >= *ping_sent_ + settings_.keepalive_timeout)
      return Fail("keepalive watchdog timeout");
    if (!ping_sent_ && now >= last_frame_ + settings_.keepalive_time) {
      nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
      ping_sent_ = now;
      ScheduleFlush();
    }
  }
  HandOver();
  ArmTimer();
}

// Ends a call from this side: the caller gets the outcome now, and the reset follows with the next
// flush. active_ goes on counting the stream until nghttp2 reports it closed or its HEADERS
// dropped.
void H2Connection::Abandon(H2Stream& s, CallOutcome outcome) {
  s.deadline_hook.unlink();
  // A DATA frame nghttp2 holds may still be packed before the RST_STREAM goes out (a send that
  // waited for room in out_): its bytes are kept, since the caller's message ends with the call.
  if (s.request_written < kMessagePrefixBytes + s.request_size) KeepRequestBytes(s);
  s.Finish(std::move(outcome));
  // The stream stays listed until nghttp2 has closed it (or dropped its unsent HEADERS).
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
  ScheduleFlush();
}

void H2Connection::OnStreamClosed(H2Stream* s, uint32_t error_code) {
  s->live_hook.unlink();
  s->deadline_hook.unlink();
  active_.fetch_sub(1, std::memory_order_relaxed);
  std::unique_ptr<H2Stream> owned(s);
  // No completion means that Abandon has already answered the caller, and the stream only has to
  // be freed.
  if (owned->completion) {
    if (error_code == NGHTTP2_REFUSED_STREAM && !owned->grpc_status && owned->http_status == 0) {
      // The server never processed it (a GOAWAY below its number, or refused): another connection may.
      to_move_.push_back(std::move(owned));
      return;
    }
    owned->Finish(OutcomeOf(*owned, error_code, settings_.max_receive_message));
  }
  // Parked rather than deleted, because nghttp2 is still inside the callback for this stream.
  finished_.push_back(std::move(owned));
}

// Must run outside nghttp2's callbacks: it frees ended streams and passes the ones to move to the
// owner, which may submit new work.
void H2Connection::HandOver() {
  finished_.clear();
  if (to_move_.empty()) return;
  // Moved into a local first, so streams parked while the loop runs do not disturb it.
  auto moving = std::move(to_move_);
  to_move_.clear();
  auto owner = owner_.lock();
  for (auto& s : moving) {
    // The next connection must send the request from its first byte, so all progress made here is
    // wiped.
    s->request_written = 0;
    s->request_bytes.clear();
    s->headers_sent = false;
    if (owner) {
      owner->Resubmit(std::move(s));
    } else {
      s->Finish(CallOutcome::Status(kUnavailable, "the client is shut down"));
    }
  }
}

void H2Connection::Close(std::string text) {
  asio::dispatch(strand_, [self = shared_from_this(), text = std::move(text)]() mutable {
    self->Fail(std::move(text));
  });
}

// Closes the connection for good, with empty text for an orderly end. The first call wins, and
// later or nested ones return at once. Open calls are either finished with kUnavailable or
// collected for the owner to place elsewhere.
void H2Connection::Fail(std::string error) {
  if (closed_) return;
  // Set before anything else, since the cancelled handlers and calls made from Finish test it.
  closed_ = true;
  state_.store(State::kClosed);
  boost::system::error_code ignored;
  socket_.close(ignored);
  resolver_.cancel();
  timer_.cancel();
  // Streams already parked for a move are not in live_ any more and would be lost if left here.
  std::vector<std::unique_ptr<H2Stream>> moved = std::move(to_move_);
  to_move_.clear();
  const std::string text = error.empty() ? "Socket closed" : error;
  while (!live_.empty()) {
    std::unique_ptr<H2Stream> s(&live_.front());
    s->live_hook.unlink();
    s->deadline_hook.unlink();
    // Already answered by Abandon; the unique_ptr frees it here.
    if (!s->completion) continue;
    // A stream the server never took (its headers not out, or out on a connection whose server never
    // spoke HTTP/2) goes back to the channel: the call fails as a failed dial, or goes elsewhere.
    if (!s->headers_sent || !was_ready_) {
      s->request_written = 0;
      s->request_bytes.clear();
      moved.push_back(std::move(s));
    } else {
      s->Finish(CallOutcome::Status(kUnavailable, text));
    }
  }
  // Stores zero instead of counting down, as the loop above has emptied live_.
  active_.store(0, std::memory_order_relaxed);
  finished_.clear();
  if (auto owner = owner_.lock()) {
    // The owner gets the original error, which may be empty, while the callers above were given
    // "Socket closed" in its place.
    owner->OnClosed(*this, error, was_ready_, std::move(moved));
  } else {
    for (auto& s : moved) s->Finish(CallOutcome::Status(kUnavailable, text));
  }
}

}  // namespace tav::rpc
