#pragma once
// The hosted workspace and host incarnation that a record-stream message, a replication batch, a
// document source and a replica belong to.

#include <string>

#include "base/json/codec.hpp"

namespace workspace_replication {

struct StreamBinding {
  std::string workspace;
  std::string host_incarnation;
  friend bool operator==(const StreamBinding&, const StreamBinding&) = default;
};

inline auto json_record(base::json::tag<StreamBinding>) {
  using base::json::field;
  return base::json::record<StreamBinding>(field("workspace", &StreamBinding::workspace),
                                           field("host_incarnation", &StreamBinding::host_incarnation))
      .named("StreamBinding")
      .deny_unknown();
}

}  // namespace workspace_replication
