#pragma once
// The one way the process ends on a start-up failure: the text with a date and time prefix on
// standard error ("YYYY/MM/DD hh:mm:ss <text>"), the log outputs flushed and closed, exit status 1.
// Other threads may be running (the I/O threads serve start-up work), so the process ends without
// running static destructors under them. Only the entry point and the named Must… constructors
// call it; everything else returns its error.
#include <string_view>

namespace tav::proc {

[[noreturn]] void Fatal(std::string_view text);

}  // namespace tav::proc
