#pragma once
// The owner's registry of document sources: one publisher per viewed document, at most 32 of them
// and 64 MiB of retained bytes, idle ones dropped and, under pressure, the least recently used
// evicted. Every source gets a cursor epoch of its own (host incarnation and a generation that is
// never handed out twice), so a viewer of an evicted source is brought back by a reset.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "workspace_document_sync/publisher.hpp"

namespace workspace_sync_owner {

struct Source {
  workspace_replication::documents::Publisher publisher;
  base::MonoTime last_use;
  base::MonoTime hold_until;
};

class Sources {
 public:
  static constexpr std::size_t max_sources = 32;
  static constexpr std::uint64_t max_bytes = 67108864;
  static constexpr std::chrono::seconds idle_drop{120};
  static constexpr std::chrono::seconds evictable_after{4};

  explicit Sources(const base::Clock& clock = base::system_clock()) : clock_(&clock) {}

  // Makes room for `further` bytes about to be added; may drop idle and evict old sources.
  base::Status room(std::uint64_t further);
  // A new source for the person's binding and document; the caller files it.
  base::Result<Source> fresh(const workspace_replication::StreamBinding& binding,
                             const workspace_document::Document& document);

  std::map<std::string, Source>& sources() { return sources_; }
  const std::map<std::string, Source>& sources() const { return sources_; }
  std::uint64_t generation() const { return generation_; }
  std::uint64_t retained_bytes() const;
  void clear() { sources_.clear(); }

 private:
  const base::Clock* clock_;
  std::map<std::string, Source> sources_;
  std::uint64_t generation_ = 0;
};

}  // namespace workspace_sync_owner
