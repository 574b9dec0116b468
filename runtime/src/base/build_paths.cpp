/*
 * Returns two folder paths that the build supplies through macros.
 */
#include "base/build_paths.hpp"

namespace build_paths {

const char* source_dir() { return LOOMHALL_SOURCE_DIR; }
const char* binary_dir() { return LOOMHALL_BINARY_DIR; }

}  // namespace build_paths
