/*
 * Bounds the registry of document sources and builds new ones. room() is meant to run before bytes
 * are added: it drops idle sources, then evicts one at a time until count and bytes fit. fresh()
 * only returns a source, which counts towards neither limit until the caller files it under a key.
 */
#include "workspace_sync_owner/sources.hpp"

#include <limits>

namespace workspace_sync_owner {

std::uint64_t Sources::retained_bytes() const {
  std::uint64_t total = 0;
  for (const auto& [key, source] : sources_) total += source.publisher.accounted_bytes();
  return total;
}

base::Status Sources::room(std::uint64_t further) {
  const base::MonoTime now = clock_->now_mono();
  std::erase_if(sources_, [&](const auto& item) { return now - item.second.last_use >= idle_drop; });
  for (;;) {
    const std::uint64_t held = retained_bytes();
    // Comparing `further` with max_bytes first keeps the unsigned subtraction from wrapping.
    if (sources_.size() < max_sources && further <= max_bytes && held <= max_bytes - further) return base::ok();
    // The oldest use goes first; of equal times the first key, which map order visits first.
    auto victim = sources_.end();
    for (auto it = sources_.begin(); it != sources_.end(); ++it) {
      // Sources used within the last four seconds stay, even if room() must then fail.
      if (now - it->second.last_use <= evictable_after) continue;
      if (victim == sources_.end() || it->second.last_use < victim->second.last_use) victim = it;
    }
    if (victim == sources_.end()) return base::fail("Host document source limit; close inactive views and retry");
    sources_.erase(victim);
  }
}

base::Result<Source> Sources::fresh(const workspace_replication::StreamBinding& binding,
                                    const workspace_document::Document& document) {
  if (generation_ == std::numeric_limits<std::uint64_t>::max()) return base::fail("Document source generation exhausted");
  // Counting up before use gives the first source generation 1.
  ++generation_;
  const base::MonoTime now = clock_->now_mono();
  return Source{workspace_replication::documents::Publisher(
                    binding, binding.host_incarnation + ":" + std::to_string(generation_), document),
                now, now};
}

}  // namespace workspace_sync_owner
