#pragma once
// Query-style text ("a=1&b=two+words", a query string or an application/x-www-form-urlencoded
// body) split into its parameters and decoded: '+' is a blank and %XY a byte.
//
// What counts as well-formed is what Boost.URL's parse_query accepts (the characters RFC 3986 allows
// in a query, every '%' followed by two hex digits). A heartbeat's form body holds a whole JSON
// document, so the common case is read in one pass over the text; only text that pass does not
// accept is handed to Boost.URL, whose verdict and error text then stand.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/error.h"

namespace tav::http {

using FormValues = std::vector<std::pair<std::string, std::string>>;

// Appends the parameters of text to out, keys lower-cased, in their order; a parameter with an empty
// key is left out and one without '=' has the empty value. On malformed text nothing is appended and
// the error reads "invalid form encoding: <Boost.URL's message>".
errors::Error AppendUrlEncoded(std::string_view text, FormValues& out);

}  // namespace tav::http
