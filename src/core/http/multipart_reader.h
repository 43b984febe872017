#pragma once
// multipart/form-data read from a streamed body as it arrives: one part at a time, its header lines
// held under a cap and its data handed out in pieces of one fixed buffer, so a form of any size
// takes the same memory. Parts the caller does not want are read past and dropped.
//
//   MultipartReader form(*ctx.Stream(), boundary);
//   while (auto part = co_await form.NextPart()) {   // (errors checked in real code)
//     if (!*part) break;                              // the closing boundary
//     for (;;) {
//       auto piece = co_await form.ReadChunk();       // empty at the end of the part
//       ...
//     }
//   }
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/http/body_stream.h"

namespace tav::http {

struct PartHeader {
  std::string name;          // the form field name; empty for a part that names none
  std::string filename;      // as sent; empty for a plain field
  std::string content_type;  // empty when the part declares none
};

class MultipartReader {
 public:
  static constexpr size_t kBufferSize = 64 << 10;
  // Bytes of one part's header lines at most.
  static constexpr size_t kMaxPartHeaderBytes = 16 << 10;

  MultipartReader(BodyStream& body, std::string boundary, size_t buffer_size = kBufferSize);

  // The next part's header, after dropping what is left of the current part; nothing after the
  // closing boundary (whatever follows it is read and dropped). Errors: the body's own, a body
  // without the boundary, a malformed boundary line or header, header lines over the cap, a body
  // that ends inside a part.
  boost::asio::awaitable<errors::Result<std::optional<PartHeader>>> NextPart();
  // The next piece of the current part's data, valid until the next call on this reader; empty at
  // the end of the part.
  boost::asio::awaitable<errors::Result<std::span<const char>>> ReadChunk();

 private:
  enum class State { kStart, kData, kBoundary, kEnd, kFailed };
  enum class Match { kNo, kYes, kMore };

  // Reads more of the body behind what is buffered; false once the body has ended.
  boost::asio::awaitable<errors::Result<bool>> Fill();
  // Whether the delimiter found at pos is a boundary (followed by "--", blanks or a line end).
  Match BoundaryAt(size_t pos) const;
  errors::Error Failed(errors::Error err);
  boost::asio::awaitable<errors::Result<std::optional<PartHeader>>> ReadHeader();

  BodyStream& body_;
  const std::string delim_;  // "\r\n--" + boundary
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
  State state_ = State::kStart;
  errors::Error error_;
};

}  // namespace tav::http
