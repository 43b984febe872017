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
// s as a double-quoted text for messages and logs: '"' and '\\' escaped, control characters as \n, \t
// or \xNN, and every byte that is not part of valid UTF-8 as \xNN; valid UTF-8 as it is. Safe for
// any bytes (fmt's "{:?}" is not: with the system's fmt and spdlog an invalid UTF-8 byte aborts the
// process).
std::string Quote(std::string_view s);

}  // namespace tav::strings
