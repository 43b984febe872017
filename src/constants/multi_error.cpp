/*
 * Renders a list of errors as one comma-joined text, skipping absent ones, and wraps the list as a
 * single error carrying it.
 */
#include "constants/multi_error.h"

namespace tav::constants {

std::string MultiError::Error() const {
  std::string text = "multi errors: ";
  bool first = true;
  for (const auto& err : errs_) {
    if (!err) continue;
    if (!first) text.push_back(',');
    text.append(err.Text());
    first = false;
  }
  return text;
}

errors::Error MultiError::AsError() const { return errors::Error::Of(*this, Error()); }

}  // namespace tav::constants
