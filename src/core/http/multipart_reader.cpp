/*
 * Pulls multipart parts out of a streamed body through one buffer, where the bytes from begin_ to
 * end_ have been read but not yet consumed. NextPart drops the rest of the current part, steps
 * over the boundary line and lets ReadHeader parse the header lines; ReadChunk then hands out data
 * until it stands on the next delimiter. Fill is the one place that reads the body, and it moves
 * the buffered bytes, so views into the buffer do not outlast it. A failure is kept and answers
 * later calls.
 */
#include "core/http/multipart_reader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/http/multipart.h"
#include "core/strings/strings.h"

namespace tav::http {

using boost::asio::awaitable;

namespace {
bool Blank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

MultipartReader::MultipartReader(BodyStream& body, std::string boundary, size_t buffer_size)
    : body_(body), delim_("\r\n--" + boundary) {
  // The minimum lets the header cap be hit before the buffer is full: with the boundary "abc" the
  // delimiter has 7 bytes, so the buffer has at least 16384 + 14 + 64 = 16462. Fill reads nothing
  // into a full buffer, and a caller waiting for more would loop without progress.
  buf_.resize(std::max(buffer_size, kMaxPartHeaderBytes + 2 * delim_.size() + 64));
  // The body is read as if it began with a line end, so that its first boundary is found like
  // every later one.
  buf_[0] = '\r';
  buf_[1] = '\n';
  end_ = 2;
}

// Makes the error stick: NextPart and ReadChunk return it from now on instead of reading on from
// an unknown position.
errors::Error MultipartReader::Failed(errors::Error err) {
  state_ = State::kFailed;
  error_ = err;
  return err;
}

// False is not a failure. Callers look at the buffer again with eof_ set, because the end of the
// body can settle an undecided boundary.
awaitable<errors::Result<bool>> MultipartReader::Fill() {
  if (eof_) co_return false;
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Without this, a read into an empty span could return 0 and pass for the end of the body.
  if (end_ == buf_.size()) co_return true;
  auto n = co_await body_.Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
  if (!n) co_return errors::Fail(Failed(n.error()));
  if (*n == 0) {
    eof_ = true;
    co_return false;
  }
  end_ += *n;
  co_return true;
}

MultipartReader::Match MultipartReader::BoundaryAt(size_t pos) const {
  const size_t after = pos + delim_.size();
  // Until the body has ended, the next byte may still turn the match into data: "\r\n--abcd" is no
  // boundary when the boundary is "abc".
  if (after >= end_) return eof_ ? Match::kYes : Match::kMore;
  const char c = buf_[after];
  if (Blank(c) || c == '\r' || c == '\n') return Match::kYes;
  if (c == '-') {
    if (after + 1 >= end_) return eof_ ? Match::kNo : Match::kMore;
    return buf_[after + 1] == '-' ? Match::kYes : Match::kNo;
  }
  return Match::kNo;
}

awaitable<errors::Result<std::span<const char>>> MultipartReader::ReadChunk() {
  if (state_ == State::kFailed) co_return errors::Fail(error_);
  if (state_ != State::kData) co_return std::span<const char>();
  for (;;) {
    const std::string_view avail(buf_.data() + begin_, end_ - begin_);
    size_t found = std::string_view::npos;
    bool undecided = false;
    for (size_t from = 0;;) {
      const size_t p = avail.find(delim_, from);
      if (p == std::string_view::npos) break;
      const Match m = BoundaryAt(begin_ + p);
      if (m != Match::kNo) {
        found = p;
        undecided = m == Match::kMore;
        break;
      }
      // A rejected match is part data, so the search goes on one byte further.
      from = p + 1;
    }
    // begin_ stays on the delimiter, where NextPart expects it. Data in front of a delimiter goes
    // out first, and the following call ends up here.
    if (found == 0 && !undecided) {
      state_ = State::kBoundary;
      co_return std::span<const char>();
    }
    size_t emit = found;
    if (found == std::string_view::npos) {
      // A delimiter cut by the end of what is buffered stays for the next look.
      emit = avail.size();
      const size_t keep = std::min(avail.size(), delim_.size() - 1);
      // With the boundary "abc" at most 6 tail bytes are checked: for "hello\r\n-" the match
      // starts at index 5, so "hello" goes out and "\r\n-" waits.
      for (size_t i = avail.size() - keep; i < avail.size(); ++i) {
        if (avail[i] == '\r' && std::string_view(delim_).starts_with(avail.substr(i))) {
          emit = i;
          break;
        }
      }
    }
    if (emit > 0) {
      std::span<const char> piece(buf_.data() + begin_, emit);
      begin_ += emit;
      co_return piece;
    }
    if (eof_) co_return errors::Fail(Failed(errors::Error::New("multipart: NextPart: unexpected EOF")));
    auto more = co_await Fill();
    if (!more) co_return errors::Fail(more.error());
  }
}

awaitable<errors::Result<std::optional<PartHeader>>> MultipartReader::NextPart() {
  if (state_ == State::kFailed) co_return errors::Fail(error_);
  if (state_ == State::kEnd) co_return std::nullopt;
  // The state ends this loop, not the empty piece: ReadChunk sets kBoundary once it reaches the
  // delimiter.
  while (state_ == State::kData) {
    auto piece = co_await ReadChunk();
    if (!piece) co_return errors::Fail(piece.error());
  }
  if (state_ == State::kStart) {
    // The preamble before the first boundary is dropped.
    for (;;) {
      const std::string_view avail(buf_.data() + begin_, end_ - begin_);
      bool more_needed = false;
      for (size_t from = 0;;) {
        const size_t p = avail.find(delim_, from);
        if (p == std::string_view::npos) break;
        const Match m = BoundaryAt(begin_ + p);
        if (m == Match::kYes) {
          begin_ += p;
          state_ = State::kBoundary;
          break;
        }
        if (m == Match::kMore) {
          begin_ += p;
          more_needed = true;
          break;
        }
        from = p + 1;
      }
      if (state_ == State::kBoundary) break;
      // Keeps only a tail that could be the start of a delimiter cut by the end of the buffer.
      if (!more_needed) begin_ = end_ - std::min(avail.size(), delim_.size() - 1);
      if (eof_) co_return errors::Fail(Failed(errors::Error::New("multipart: NextPart: EOF")));
      auto more = co_await Fill();
      if (!more) co_return errors::Fail(more.error());
    }
  }

  // At a boundary: the closing one ends the form, any other is followed by a part.
  while (end_ - begin_ < delim_.size() + 2 && !eof_) {
    auto more = co_await Fill();
    if (!more) co_return errors::Fail(more.error());
  }
  const size_t after = begin_ + delim_.size();
  if (end_ >= after + 2 && buf_[after] == '-' && buf_[after + 1] == '-') {
    state_ = State::kEnd;
    // Whatever follows the form is read and dropped, so the request is read to its end.
    while (!eof_) {
      // Emptying the buffer gives Fill its whole length to read into.
      begin_ = end_;
      auto more = co_await Fill();
      if (!more) co_return errors::Fail(more.error());
    }
    co_return std::nullopt;
  }
  begin_ = std::min(after, end_);
  for (;;) {
    while (begin_ < end_ && Blank(buf_[begin_])) ++begin_;
    if (end_ - begin_ >= 2 || eof_) break;
    auto more = co_await Fill();
    if (!more) co_return errors::Fail(more.error());
  }
  // BoundaryAt also accepts a lone "\r" or "\n" after the delimiter; here the full line end is
  // required.
  if (end_ - begin_ < 2 || buf_[begin_] != '\r' || buf_[begin_ + 1] != '\n') {
    co_return errors::Fail(Failed(errors::Error::New("multipart: NextPart: malformed boundary line")));
  }
  begin_ += 2;
  co_return co_await ReadHeader();
}

// Expects begin_ just past the boundary line and leaves it on the first data byte. When a header
// is repeated the last one counts, and headers other than the two below are ignored.
awaitable<errors::Result<std::optional<PartHeader>>> MultipartReader::ReadHeader() {
  PartHeader h;
  std::string disposition;
  size_t used = 0;
  for (;;) {
    const std::string_view avail(buf_.data() + begin_, end_ - begin_);
    const size_t eol = avail.find("\r\n");
    if (eol == std::string_view::npos) {
      // used counts the finished lines and avail is one unfinished line, so a line that never ends
      // is stopped here.
      if (used + avail.size() > kMaxPartHeaderBytes) {
        co_return errors::Fail(Failed(errors::Error::New("multipart: NextPart: part headers too large")));
      }
      if (eof_) {
        co_return errors::Fail(
            Failed(errors::Error::New("multipart: NextPart: unexpected EOF in part headers")));
      }
      auto more = co_await Fill();
      if (!more) co_return errors::Fail(more.error());
      continue;
    }
    used += eol + 2;
    if (used > kMaxPartHeaderBytes) {
      co_return errors::Fail(Failed(errors::Error::New("multipart: NextPart: part headers too large")));
    }
    const std::string_view line = avail.substr(0, eol);
    // line stays readable after this, since only Fill moves bytes and the name and values are
    // copied before it runs again.
    begin_ += eol + 2;
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      co_return errors::Fail(Failed(errors::Error::New("multipart: NextPart: malformed MIME header line")));
    }
    const std::string name = strings::ToLower(strings::TrimBlanks(line.substr(0, colon)));
    const std::string_view value = strings::TrimBlanks(line.substr(colon + 1));
    if (name == "content-disposition") {
      disposition = value;
    } else if (name == "content-type") {
      h.content_type = value;
    }
  }
  if (!disposition.empty()) {
    auto mt = ParseMediaType(disposition);
    if (!mt) co_return errors::Fail(Failed(errors::Errorf("multipart: {}", mt.error())));
    // Any other disposition type leaves name and filename empty, and the part is still returned.
    if (mt->type == "form-data") {
      h.name = mt->Param("name");
      h.filename = mt->Param("filename");
    }
  }
  state_ = State::kData;
  co_return h;
}

}  // namespace tav::http
