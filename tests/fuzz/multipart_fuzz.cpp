// The multipart/form-data parser: any Content-Type and body give a form or an error, never a crash;
// every part it finds lies inside the body it was given.
#include <cstdint>
#include <string_view>

#include "core/http/multipart.h"
#include "fuzz_check.h"

namespace {

bool Inside(std::string_view part, std::string_view body) {
  return part.empty() || (part.data() >= body.data() && part.data() + part.size() <= body.data() + body.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the Content-Type, the rest the body.
  const size_t eol = input.find('\n');
  const std::string_view content_type = eol == std::string_view::npos ? input : input.substr(0, eol);
  const std::string_view body = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
  auto boundary = tav::http::MultipartBoundary(content_type);
  if (!boundary) return 0;
  FUZZ_CHECK(!boundary->empty(), "an empty boundary was accepted");
  auto form = tav::http::ParseMultipart(body, *boundary);
  if (!form) return 0;
  for (const auto* list : {&form->fields, &form->files}) {
    for (const auto& part : *list) {
      FUZZ_CHECK(Inside(part.data, body), "a part points outside the body");
      FUZZ_CHECK(!part.name.empty(), "a part without a field name was kept");
    }
  }
  return 0;
}
