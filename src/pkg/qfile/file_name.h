#pragma once
// Names of stored files, as terminals supply them (a host name, "/", a file name): a name is read
// relative to the base directory, and one that could reach outside it, or that names no file, is
// refused before anything touches the file system.
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace tav::qfile {

struct FileName {
  std::vector<std::string> dirs;  // the folders under the base, outermost first
  std::string leaf;               // the file's own name
};

// The name joined to the base as text and cleaned: "", "." and repeated separators drop out and
// ".." steps back one folder. Refused: a control character (below 0x20, and 0x7f: a newline in a
// name would forge lines of whatever lists the folder); a ".." that would step above the base; a
// name whose last element is "", "." or ".." (it names a folder, not a file).
errors::Result<FileName> ResolveName(std::string_view name);

// base and the resolved name joined with "/", for messages and logs.
std::string JoinPath(std::string_view base, const FileName& name);

}  // namespace tav::qfile
