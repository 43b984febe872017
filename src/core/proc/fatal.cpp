/*
 * Reports the text, then closes the log and flushes C streams before _Exit.
 */
#include "core/proc/fatal.h"

#include <cstdio>
#include <cstdlib>

#include "core/logger/logger.h"

namespace tav::proc {

void Fatal(std::string_view text) {
  logger::StderrWithTime(text);
  logger::Close();
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace tav::proc
