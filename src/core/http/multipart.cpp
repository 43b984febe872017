/*
 * Splits a multipart/form-data body, held whole in memory, into plain fields and files.
 * MultipartBoundary takes the boundary out of the Content-Type header, and ParseMultipart then
 * walks the body from one delimiter to the next. Both rely on ParseMediaType, since a part's
 * Content-Disposition has the same "type; key=value" shape as a media type. One malformed part
 * fails the whole form, so no partial result is returned.
 */
#include "core/http/multipart.h"

#include <algorithm>
#include <cctype>

#include "core/strings/strings.h"

namespace tav::http {
namespace {

using strings::ToLower;
std::string_view Trim(std::string_view s) { return strings::TrimBlanks(s); }

}  // namespace

// The name must be given in lower case, because ParseMediaType stores the keys that way. An absent
// parameter and an empty one both give an empty view.
std::string_view MediaType::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

// The type and the keys are lower-cased, while values keep their case, which matters for a
// boundary. A semicolon inside quotes does not split: form-data; name="a;b" gives the type
// form-data and the name a;b.
errors::Result<MediaType> ParseMediaType(std::string_view text) {
  MediaType mt;
  size_t semi = text.find(';');
  mt.type = ToLower(Trim(text.substr(0, semi)));
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
  while (!rest.empty()) {
    rest = Trim(rest);
    if (rest.empty()) break;
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return errors::Fail("mime: invalid media parameter");
    std::string key = ToLower(Trim(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    rest = Trim(rest);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        // A backslash takes the next character literally, so "a\"b" yields a"b and the inner quote
        // does not close the value.
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          value += rest[++i];
        } else if (rest[i] == '"') {
          closed = true;
          break;
        } else {
          value += rest[i];
        }
      }
      if (!closed) return errors::Fail("mime: invalid media parameter");
      // Here i is at the closing quote. Whatever stands between it and the next semicolon is
      // dropped.
      rest.remove_prefix(i + 1);
      const size_t next = rest.find(';');
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    } else {
      const size_t next = rest.find(';');
      value = std::string(Trim(rest.substr(0, next)));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    }
    mt.params.emplace_back(std::move(key), std::move(value));
  }
  return mt;
}

const MultipartPart* MultipartForm::File(std::string_view name) const {
  for (const auto& f : files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

errors::Result<std::string> MultipartBoundary(std::string_view content_type) {
  auto mt = ParseMediaType(content_type);
  if (!mt) return errors::Fail(mt.error());
  if (mt->type != "multipart/form-data")
    return errors::Fail("request Content-Type isn't multipart/form-data");
  std::string boundary(mt->Param("boundary"));
  // MIME allows a boundary of at most 70 characters.
  if (boundary.empty() || boundary.size() > 70)
    return errors::Fail("no multipart boundary param in Content-Type");
  return boundary;
}

errors::Result<MultipartForm> ParseMultipart(std::string_view body, std::string_view boundary) {
  const std::string delim = "--" + std::string(boundary);
  const std::string next_delim = "\r\n" + delim;
  MultipartForm form;

  size_t pos;
  if (body.starts_with(delim)) {
    pos = 0;
  } else {
    // Text before the first delimiter is skipped. The match starts at the line break, so two more
    // characters lead to the dashes.
    pos = body.find(next_delim);
    if (pos == std::string_view::npos) return errors::Fail("multipart: NextPart: EOF");
    pos += 2;
  }
  // Each pass starts with pos at the dashes of a delimiter that was found in the body, so the step
  // over it cannot run past the end.
  for (;;) {
    pos += delim.size();
    // Two dashes right after the delimiter close the form, and anything behind them is ignored.
    if (body.substr(pos, 2) == "--") return form;
    // Transport padding after the boundary line is allowed.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return errors::Fail("multipart: NextPart: malformed boundary line");
    pos += 2;

    MultipartPart part;
    std::string disposition;
    for (;;) {
      const size_t eol = body.find("\r\n", pos);
      if (eol == std::string_view::npos)
        return errors::Fail("multipart: NextPart: unexpected EOF in part headers");
      const std::string_view line = body.substr(pos, eol - pos);
      pos = eol + 2;
      if (line.empty()) break;
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos)
        return errors::Fail("multipart: NextPart: malformed MIME header line");
      const std::string name = ToLower(Trim(line.substr(0, colon)));
      const std::string_view value = Trim(line.substr(colon + 1));
      if (name == "content-disposition") {
        // A repeated header replaces the earlier one.
        disposition = value;
      } else if (name == "content-type") {
        part.content_type = value;
      }
    }
    // The line break before a delimiter belongs to the delimiter, not to the data: with the
    // boundary b, x\r\n--b gives the data x. Moving pos to end + 2 puts it back on the dashes,
    // before the continue below can start the next pass.
    const size_t end = body.find(next_delim, pos);
    if (end == std::string_view::npos) return errors::Fail("multipart: NextPart: unexpected EOF");
    part.data = body.substr(pos, end - pos);
    pos = end + 2;

    if (!disposition.empty()) {
      auto mt = ParseMediaType(disposition);
      if (!mt) return errors::Fail(errors::Errorf("multipart: {}", mt.error()));
      if (mt->type == "form-data") {
        part.name = mt->Param("name");
        part.filename = mt->Param("filename");
      }
    }
    // A part without a field name belongs to no field; it is passed over.
    if (part.name.empty()) continue;
    // An empty filename counts as none, so a part sent with filename="" becomes a field.
    if (part.filename.empty()) {
      form.fields.push_back(std::move(part));
    } else {
      form.files.push_back(std::move(part));
    }
  }
}

}  // namespace tav::http
