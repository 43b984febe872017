#pragma once
// What the binary was built from, for -version.

// The commit of the source tree (12 hex digits, "-dirty" when it had changes not committed), or
// "unknown" for a tree outside git.
const char* BuildCommit();
