#pragma once
// Small text helpers shared by every layer. ASCII only: header names, keys and annotations are
// ASCII, and terminal texts are compared byte for byte elsewhere.
#include <string>
#include <string_view>

namespace tav::strings {

// Equal without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);
// Without leading and trailing white space (blank, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);
// Without leading and trailing blanks and tabs only.
std::string_view TrimBlanks(std::string_view s);
// ASCII letters lower-cased.
std::string ToLower(std::string_view s);

}  // namespace tav::strings
