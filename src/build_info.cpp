#include "build_info.h"

#include "build_commit.h"  // generated at every build: TAV_BUILD_COMMIT

const char* BuildCommit() { return TAV_BUILD_COMMIT; }
