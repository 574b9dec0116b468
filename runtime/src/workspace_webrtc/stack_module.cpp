// The WebRTC stack's library, opened from beside the executable the first time a stack or its
// description parser is asked for, and kept for the program's life.

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "workspace_webrtc/stack.hpp"

namespace workspace_webrtc {
namespace detail {
namespace {

// The library's table, or null when the library is missing, cannot be opened or comes from
// another build; the reason is written once to standard error.
const StackModule* open_module() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    std::fprintf(stderr, "WebRTC is unavailable: the program's own folder is unknown (%s)\n",
                 error.message().c_str());
    return nullptr;
  }
  const std::filesystem::path library = program.parent_path() / kStackModuleFile;
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    std::fprintf(stderr, "WebRTC is unavailable: %s\n", reason ? reason : library.c_str());
    return nullptr;
  }
  using Entry = const StackModule* (*)();
  const auto entry = reinterpret_cast<Entry>(::dlsym(handle, kStackModuleEntry));
  const StackModule* module = entry ? entry() : nullptr;
  if (module == nullptr || module->version != kStackModuleVersion || module->create == nullptr ||
      module->reads_description == nullptr) {
    std::fprintf(stderr, "WebRTC is unavailable: %s belongs to another build\n", library.c_str());
    ::dlclose(handle);
    return nullptr;
  }
  return module;
}

const StackModule* stack_module() {
  static const StackModule* const opened = open_module();
  return opened;
}

}  // namespace

base::Expected<std::shared_ptr<Stack>, remote_transport::NativeError> Stack::create(
    const workspace_ice::NativeConfig& config, Side side, std::shared_ptr<Handler> handler) {
  const StackModule* stack = stack_module();
  if (stack == nullptr) return std::unexpected(remote_transport::NativeError(remote_transport::NativeErrorKind::WebRtc));
  return stack->create(config, side, std::move(handler));
}

}  // namespace detail

bool stack_reads_description(std::string_view sdp) {
  const detail::StackModule* stack = detail::stack_module();
  return stack != nullptr && stack->reads_description(sdp);
}

}  // namespace workspace_webrtc
