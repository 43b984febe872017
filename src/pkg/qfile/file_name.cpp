/*
 * Splits a file name into folders and a leaf purely as text, without consulting the file system,
 * and joins the result to a base again.
 */
#include "pkg/qfile/file_name.h"

namespace tav::qfile {

errors::Result<FileName> ResolveName(std::string_view name) {
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return errors::Fail(errors::Errorf("file name {:?} holds a control character", name));
    }
  }
  FileName out;
  std::vector<std::string> parts;
  std::string_view last;
  for (std::string_view rest = name;;) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // Remembers the raw final element, since parts alone cannot show that "a/b/" or "a/b/." ended
    // on a folder.
    last = part;
    if (part == "..") {
      if (parts.empty())
        return errors::Fail(errors::Errorf("file name {:?} leaves the base directory", name));
      // "a/../b" pushes a, drops it and ends as leaf "b"; "../b" has nothing to drop and is
      // refused.
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (last.empty() || last == "." || last == ".." || parts.empty()) {
    return errors::Fail(errors::Errorf("file name {:?} names no file", name));
  }
  out.leaf = std::move(parts.back());
  parts.pop_back();
  out.dirs = std::move(parts);
  return out;
}

std::string JoinPath(std::string_view base, const FileName& name) {
  std::string path(base);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  for (const auto& d : name.dirs) {
    // A base of "/" keeps its slash, so none is added twice.
    if (path.empty() || path.back() != '/') path += '/';
    path += d;
  }
  if (path.empty() || path.back() != '/') path += '/';
  path += name.leaf;
  return path;
}

}  // namespace tav::qfile
