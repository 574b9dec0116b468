#pragma once
// What the remote workspace page's tests share: the network as the page sees it, given a view as
// the viewer's sessions fill it and recording what left the page, and reading the screen back.

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "remote_workspace_ui/network.hpp"
#include "remote_workspace_ui/readers.hpp"
#include "screen_text.hpp"

namespace remote_page_test {

namespace rw = remote_workspace_ui;
namespace wc = workspace_commands;
using base::json::Value;

inline Value json(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed) throw std::runtime_error("bad test JSON: " + std::string(text));
  return *parsed;
}

// The network as the page sees it: a view to copy each frame, and a record of what left the page.
class ScriptedNetwork final : public rw::Network {
 public:
  ScriptedNetwork() {
    current.remote_workspace_id = "ws-remote";
    current.status = "Connected directly";
  }

  workspace_network::RemoteView view() override { return current; }
  base::Result<std::string> submit(const wc::Action& action) override {
    if (submit_failure) return base::fail(*submit_failure);
    submitted.push_back(action);
    char id[16];
    std::snprintf(id, sizeof id, "c%04zu", submitted.size());
    return std::string(id);
  }
  base::Status request_document(const workspace_document::Document& document) override {
    if (request_failure) return base::fail(*request_failure);
    requested.push_back(document.key());
    return {};
  }
  base::Status request_older(const workspace_document::Document& document) override {
    older.push_back(document.key());
    return {};
  }

  void put(const workspace_document::Surface& s, Value value) {
    current.documents[rw::key_of(s)] = std::make_shared<const Value>(std::move(value));
  }
  void receipt(const std::string& id, wc::Outcome outcome, std::string detail = "done") {
    current.replies[id] = wc::CommandReceipt{id, outcome, std::move(detail)};
  }
  void live_agent(std::uint64_t agent, std::uint64_t generation, bool busy = false) {
    auto records = std::make_shared<workspace_replication::RecordSet>(*current.records);
    workspace_replication::record::Agent record;
    record.id = agent;
    record.generation = generation;
    record.active = true;
    record.busy = busy;
    (*records)["agent:" + std::to_string(agent)] = record;
    current.records = records;
  }

  workspace_network::RemoteView current;
  std::vector<std::string> requested;
  std::vector<std::string> older;
  std::vector<wc::Action> submitted;
  std::optional<std::string> submit_failure;
  std::optional<std::string> request_failure;

  std::size_t requests_of(std::string_view key) const {
    return static_cast<std::size_t>(std::count(requested.begin(), requested.end(), key));
  }
};

// The centre of the first text run on screen that starts with `text`.
using screen_text::find_text;

}  // namespace remote_page_test
