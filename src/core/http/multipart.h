#pragma once
// multipart/form-data bodies: the text fields for request binding and the file parts for the
// handlers that store uploads. Parts point into the body they were parsed from.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/error.h"

namespace tav::http {

struct MultipartPart {
  std::string name;          // the form field name
  std::string filename;      // empty for a plain field
  std::string content_type;  // of the part, empty when it declares none
  std::string_view data;
};

struct MultipartForm {
  std::vector<MultipartPart> fields;
  std::vector<MultipartPart> files;
  const MultipartPart* File(std::string_view name) const;
};

// A media type ("type; a=b; c=\"d\"", as in Content-Type and Content-Disposition): the type
// lower-cased and its parameters, names lower-cased.
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  // The parameter's value, empty when absent.
  std::string_view Param(std::string_view name) const;
};
errors::Result<MediaType> ParseMediaType(std::string_view text);

// The boundary of a "multipart/form-data; boundary=..." Content-Type, or an error.
errors::Result<std::string> MultipartBoundary(std::string_view content_type);
// Parses body; the parts refer into body, which must outlive the result. Malformed input (missing
// boundary lines, unterminated headers, no closing boundary) is an error; parts without a field name
// are skipped.
errors::Result<MultipartForm> ParseMultipart(std::string_view body, std::string_view boundary);

}  // namespace tav::http
