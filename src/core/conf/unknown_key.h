#pragma once
// A key of a configuration file that no setting declares.
#include <string>

namespace tav::conf {

// Its full path (declared spellings for the blocks above it, the key as written last) and the declared
// key of the same block nearest to it in spelling.
struct UnknownKey {
  std::string path;     // "Metrics.Enabel"
  std::string nearest;  // "Metrics.Enable"; empty when the block declares no key
};

// "unknown key Metrics.Enabel (did you mean Metrics.Enable?)".
std::string Describe(const UnknownKey& key);

}  // namespace tav::conf
