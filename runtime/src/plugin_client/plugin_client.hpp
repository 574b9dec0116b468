#pragma once
// The Model Context Protocol client that speaks to one plugin: a child process exchanging one
// JSON-RPC message per line over its standard streams.
//
// Threads: the owner's thread, which alone calls the client (every call but the three marked
// "without waiting" blocks up to its time limit), and two detached readers per client, one for
// the plugin's standard output (feeding a queue of 64 messages and at most max_queued_bytes) and
// one for its standard error
// (keeping its last 4096 bytes). The readers end on their own once the process's streams close,
// which dropping the client brings about by killing the process's group and reaping it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/process/env_pairs.hpp"
#include "base/result.hpp"
#include "storage/plugin_server.hpp"

namespace plugin_client {

using Millis = std::chrono::milliseconds;

inline constexpr std::size_t queue_capacity = 64;
inline constexpr std::size_t max_kept_notifications = 1024;
inline constexpr std::size_t max_frame_bytes = std::size_t{4} << 20;
inline constexpr std::size_t stderr_tail_bytes = 4096;
// The most bytes of read lines that may wait for the owner; one whole frame always fits. A plugin
// that sends more than this ahead of the owner is read no further.
inline constexpr std::size_t max_queued_bytes = std::size_t{8} << 20;
inline constexpr std::string_view flood_sentence =
    "The plugin sent more than 8 MiB that the application had not yet read, and was stopped";

// What the plugin offers, as one check of it found.
struct ProbeReport {
  std::string server_name;
  std::string server_version;
  std::string protocol_version;
  std::vector<Tool> tools;

  // Offers the tool that fills a tab with a panel document.
  bool has_panel() const;
};

// How the client treats one message read from the plugin while a request waits.
enum class MessageKind {
  Answer,        // "id" a whole number and no "method"
  Notification,  // "method" and no "id"
  Request,       // "method" and "id" (any id): refused
  Other,         // anything else, dropped
};
MessageKind classify(const boost::json::value& message);

// One line of the plugin's output as the client reads it: invalid UTF-8 replaced, white space
// trimmed; none for an empty line or one that is not JSON.
std::optional<boost::json::value> read_line(std::string_view line);

// A tool's answer: its text items joined by line feeds, and its image items rebuilt from their
// Base64 "data" and "mimeType" ({"data", "mimeType", "type": "image"}); image items without
// both, or whose type is not an image type, are left out.
struct ToolContent {
  std::string text;
  std::vector<boost::json::value> images;
};

class McpClient {
 public:
  // Validates the plugin, starts it in `folder` (no shell; the extra pairs, then the plugin's
  // own variables, over the inherited environment) and performs the handshake.
  static base::Result<McpClient> start_with_env(const plugins::PluginServer& plugin,
                                                const std::filesystem::path& folder,
                                                const base::process::EnvPairs& extra, Millis limit);

  McpClient(McpClient&&) noexcept;
  McpClient& operator=(McpClient&&) noexcept;
  ~McpClient();

  // The answer's "result" (null when it has none) or one sentence.
  base::Result<boost::json::value> request(std::string_view method, boost::json::value params, Millis limit);
  base::Status notify(std::string_view method, boost::json::value params);
  base::Status write(const boost::json::value& message);

  base::Result<std::vector<Tool>> list_tools(Millis limit);
  // The joined texts of the result, or its failure.
  base::Result<std::string> call_tool(std::string_view name, boost::json::value arguments, Millis limit);
  // The same with the result's pictures kept beside the text.
  base::Result<ToolContent> call_tool_content(std::string_view name, boost::json::value arguments, Millis limit);

  // Without waiting: the notifications kept so far (at most the newest 1024), in arrival order,
  // each as its "method" alone: nothing else of a notification is read.
  std::vector<boost::json::value> take_notifications();
  // Without waiting: whether the plugin asked for its tab to be drawn anew.
  bool refresh_requested();
  // Without waiting: false once the process ended or its output can no longer be read.
  bool is_alive();

  const std::string& server_name() const;
  const std::string& server_version() const;
  const std::string& protocol_version() const;
  const std::optional<std::string>& exit_message() const;
  // The plugin's process id, for tests.
  int pid() const;
  // The most bytes that ever waited in the output queue, for tests.
  std::size_t queued_bytes_peak() const;

 private:
  struct State;
  explicit McpClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts the plugin, lists its tools, and ends it; each step with its own limit.
base::Result<ProbeReport> probe(const plugins::PluginServer& plugin, const std::filesystem::path& folder, Millis limit);

}  // namespace plugin_client
