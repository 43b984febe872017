#pragma once
// Several failures reported as one, for operations that keep going after a part fails (an upload of
// several files) and report every failure at the end.
#include <string>
#include <vector>

#include "core/errors/error.h"

namespace tav::constants {

class MultiError {
 public:
  MultiError() = default;
  explicit MultiError(std::vector<errors::Error> errs) : errs_(std::move(errs)) {}

  void Add(errors::Error err) { errs_.push_back(std::move(err)); }
  const std::vector<errors::Error>& Errors() const { return errs_; }
  size_t Size() const { return errs_.size(); }

  // "multi errors: " + the texts of the errors that are present, joined by ",".
  std::string Error() const;

  // This list as an Error with the text above; errors::Find<MultiError> gives the list back. The
  // listed errors are not wrapped by it: a code inside one of them does not become the code of
  // the whole.
  errors::Error AsError() const;

 private:
  std::vector<errors::Error> errs_;
};

}  // namespace tav::constants
