#pragma once
// The agent image reader run for the tool bridge: each admitted `deskloom_read_image` call reads
// on its own thread "deskloom-image-read", at most two at once, and offers its answer straight to
// the waiting bridge; the user-interface thread only admits or refuses. `reply` shapes any tool
// outcome into the bridge's answer record.

#include <atomic>
#include <filesystem>

#include "base/channel.hpp"
#include "base/json/json.hpp"
#include "base/result.hpp"
#include "base/worker.hpp"
#include "local_tools/local_tools.hpp"

namespace image_tools {

inline constexpr unsigned max_reads = 2;
inline constexpr std::string_view worker_name = "deskloom-image-read";

// Reader threads running or about to start; admission raises it by compare-and-exchange, so two
// dispatches in one frame cannot both take the last slot.
inline std::atomic<unsigned> ACTIVE{0};

// "applied" with the value as body, or "failed" with the sentence; no receipt, no digest.
local_tools::OwnerReply reply(const base::Result<base::json::Value>& result);

// Starts the read on one of `workers` or refuses it at once; never waits for the read.
void dispatch(base::WorkerGroup& workers, std::filesystem::path workspace, base::json::Value arguments,
              base::OneshotSender<local_tools::OwnerReply> reply_to);

}  // namespace image_tools
