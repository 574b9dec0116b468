#pragma once
// The public web root certificates that the signaling gateway's TLS certificate is verified
// against. They are copied from Debian's ca-certificates when the build is configured, so what the
// gateway connection trusts is fixed by the build and no change to the system's store reaches it.

#include <cstddef>
#include <string_view>

namespace workspace_signaling_client {

// The certificates as concatenated PEM blocks.
std::string_view built_in_roots();
std::size_t built_in_root_count();

}  // namespace workspace_signaling_client
