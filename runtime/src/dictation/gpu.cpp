/*
 * Works out the compute backend from engine log lines. observe_log sorts lines by prefix: device
 * lines fill a map from index to name, and backend lines set the current backend, looking a Vulkan
 * index up in that map, so a device line has to come first to supply the name. The state is
 * process-wide; observe_log holds its mutex while the observe_ helpers run.
 */
#include "dictation/gpu.hpp"

#include <charconv>
#include <map>
#include <mutex>
#include <optional>

#include "base/text.hpp"

namespace dictation::gpu {
namespace {

constexpr std::size_t kMaxLabel = 80;

struct Detection {
  std::mutex mutex;
  std::optional<Backend> backend;
  std::map<std::uint32_t, std::string> devices;
};

// Never destroyed: the engine may still log while the program ends.
Detection& detection() {
  static auto* state = new Detection;
  return *state;
}

std::string first_chars(std::string_view text) { return std::string(base::text::first_chars(text, kMaxLabel)); }

// An optional "+" and digits only, within 32 bits.
std::optional<std::uint32_t> parse_index(std::string_view text) {
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void observe_device(Detection& state, std::string_view rest) {
  const std::size_t equals = rest.find(" = ");
  if (equals == std::string_view::npos) return;
  const auto index = parse_index(base::text::trim(rest.substr(0, equals)));
  if (!index) return;
  std::string_view after = rest.substr(equals + 3);
  const std::size_t bar = after.find(" | ");
  if (bar == std::string_view::npos) return;
  std::string_view name = after.substr(0, bar);
  // Only the last parenthesised part is cut: "0 = Foo (Bar) | x" stores "Foo" under index 0.
  if (const std::size_t paren = name.rfind(" ("); paren != std::string_view::npos) name = name.substr(0, paren);
  const std::string label = first_chars(base::text::trim(name));
  if (!label.empty()) state.devices[*index] = label;
}

void observe_backend(Detection& state, std::string_view line, std::string_view rest) {
  if (rest == "no GPU found") {
    state.backend = Backend{false, "CPU"};
    return;
  }
  // 40 is the 26-character log prefix plus "using " and " backend". In "using backend" the two
  // share one space (39 in all), and the length computed below would wrap around.
  if (!rest.starts_with("using ") || !line.ends_with(" backend") || line.size() < 40) return;
  const std::string_view named = rest.substr(6, rest.size() - 6 - 8);
  std::string label = first_chars(named);
  // "Vulkan0" becomes the name stored for device 0, or stays "Vulkan0" when no device line
  // supplied one.
  if (named.starts_with("Vulkan")) {
    if (auto index = parse_index(named.substr(6)); index && state.devices.contains(*index)) {
      label = state.devices[*index];
    }
  }
  state.backend = Backend{true, label};
}

}  // namespace

void observe_log(std::string_view line) {
  line = base::text::trim(line);
  Detection& state = detection();
  std::lock_guard lock(state.mutex);
  constexpr std::string_view kVulkan = "ggml_vulkan: ";
  constexpr std::string_view kInit = "whisper_backend_init_gpu: ";
  if (line.starts_with(kVulkan)) observe_device(state, line.substr(kVulkan.size()));
  else if (line.starts_with(kInit)) observe_backend(state, line, line.substr(kInit.size()));
}

Backend backend() {
  Detection& state = detection();
  std::lock_guard lock(state.mutex);
  return state.backend.value_or(Backend{false, "CPU"});
}

std::string label() {
  const Backend learned = backend();
  return learned.gpu ? "GPU · " + learned.label : "CPU";
}

// The device map is kept, so a later backend line can still resolve its index.
void mark_cpu() {
  Detection& state = detection();
  std::lock_guard lock(state.mutex);
  state.backend = Backend{false, "CPU"};
}

}  // namespace dictation::gpu
