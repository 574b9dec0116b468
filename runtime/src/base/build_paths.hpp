#pragma once

// Where this build's source tree and build folder lie. The two paths are compiled into one
// file only, so that every other object stays the same in any checkout and the compiler
// cache can share it between clones of the same commit.
namespace build_paths {

const char* source_dir();
const char* binary_dir();

}  // namespace build_paths
