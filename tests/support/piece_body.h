#pragma once
// A request body held in memory and handed out in pieces of a fixed size, ending with an error when
// told: what a client sending in small writes, or breaking off, looks like to a streamed route.
#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <span>
#include <string>

#include "core/errors/error.h"
#include "core/http/body_stream.h"

namespace tav::support {

class PieceBody : public http::BodyStream {
 public:
  PieceBody(std::string data, size_t piece, errors::Error fail_at_end = {})
      : data_(std::move(data)), piece_(piece), fail_(std::move(fail_at_end)) {}
  boost::asio::awaitable<errors::Result<size_t>> Read(std::span<char> out) override {
    if (at_ == data_.size()) {
      if (fail_) co_return errors::Fail(fail_);
      co_return 0;
    }
    const size_t n = std::min({out.size(), piece_, data_.size() - at_});
    std::copy_n(data_.data() + at_, n, out.data());
    at_ += n;
    co_return n;
  }
  bool Complete() const override { return at_ == data_.size(); }

 private:
  std::string data_;
  size_t piece_;
  errors::Error fail_;
  size_t at_ = 0;
};

}  // namespace tav::support
