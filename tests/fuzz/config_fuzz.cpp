// The configuration loader: any file text, read as YAML, JSON or TOML (the input's first byte
// chooses), then bound into the gateway's configuration record; a refusal is an error naming what is
// wrong, never a crash.
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "config/schema.h"
#include "core/conf/binder.h"
#include "core/conf/loader.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  using tav::conf::Format;
  const Format format = data[0] % 3 == 0 ? Format::kYaml : data[0] % 3 == 1 ? Format::kJson : Format::kToml;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto tree = tav::conf::Parse(text, format);
  if (!tree) {
    FUZZ_CHECK(!tree.error().Text().empty(), "a refusal without a reason");
    return 0;
  }
  auto config = tav::conf::Bind<tav::config::Config>(*tree);
  if (!config) {
    FUZZ_CHECK(!config.error().Text().empty(), "a refusal without a reason");
    return 0;
  }
  FUZZ_CHECK(config->HeartbeatRegulate.DefaultLimit >= 100 && config->HeartbeatRegulate.DefaultLimit <= 9999,
             "a value outside its range was accepted");
  return 0;
}
