#pragma once
// Small helpers for decoding the records that the platform stores as JSON text in Redis: an object
// whose members are matched to record fields by name without regard to case, null leaving a field
// as it is, and a member of the wrong kind failing the whole record.
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace tav::entity::jsondec {

// The document; an error names the parser's complaint. A document that is not an object (null
// included) is refused: none of the records has a meaning without its members.
errors::Result<boost::json::object> ParseObject(std::string_view text);

// ASCII case-insensitive equality of a member key and a field name.
bool KeyIs(std::string_view key, std::string_view name);

errors::Error ReadString(const boost::json::value& v, std::string_view field, std::string& out);
errors::Error ReadNumber(const boost::json::value& v, std::string_view field, double& out);
// null leaves out unset (the list is absent); an array must hold texts only.
errors::Error ReadStringList(const boost::json::value& v, std::string_view field,
                             std::optional<std::vector<std::string>>& out);

}  // namespace tav::entity::jsondec
