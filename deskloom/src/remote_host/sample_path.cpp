// Owner samples (at most one a frame) and paged reads. A sample refreshes its document source no
// more often than the surface's interval, the manager document only when a new manager state is
// on disk, an image only when its file's stamp moved; a source that fails is dropped, never kept
// half-updated.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/trace.hpp"
#include "base/hash.hpp"
#include "manager_runtime/managers.hpp"
#include "plans/plans.hpp"
#include "remote_host/documents/documents.hpp"
#include "remote_host/request_loop.hpp"
#include "storage/settings.hpp"

namespace remote_host {

namespace {

namespace surface = workspace_document::surface;
using namespace std::chrono_literals;

constexpr std::string_view not_a_sample = "Only admitted sessions can request owner samples";
constexpr std::string_view workspace_gone = "Workspace is no longer available";
constexpr auto image_interval = 1500ms;

std::chrono::milliseconds rebuild_interval(const workspace_document::Document& document) {
  const auto& s = document.surface;
  if (std::holds_alternative<surface::Plans>(s) || std::holds_alternative<surface::Plan>(s) ||
      std::holds_alternative<surface::Folders>(s))
    return 1500ms;
  if (std::holds_alternative<surface::GitChanges>(s) || std::holds_alternative<surface::GitDiff>(s)) return 4000ms;
  return 100ms;
}

void append_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// What tells the workspace's plan listing apart from its last version without reading a plan: the
// names, sizes and modification times. None when the listing must be read whole anyway: the
// folder cannot be listed, or a plan changed within the last two seconds, where a second change
// of the same size inside the same second would leave the times equal.
std::optional<std::uint64_t> plans_stamp(const std::string& folder, std::uint64_t now_s) {
  auto rows = plans::list_metadata(folder);
  if (!rows) return std::nullopt;
  std::string bytes;
  bytes.push_back(rows->truncated ? 1 : 0);
  for (const plans::Row& row : rows->rows) {
    if (row.modified + 2 > now_s) return std::nullopt;
    append_le(bytes, row.name.size(), 8);
    bytes += row.name;
    append_le(bytes, row.bytes, 8);
    append_le(bytes, row.modified, 8);
  }
  return base::siphash13(bytes);
}

const storage::Workspace* workspace_of(const storage::Settings& settings, base::WorkspaceId id) {
  for (const storage::Workspace& workspace : settings.workspaces)
    if (workspace.id == id) return &workspace;
  return nullptr;
}

}  // namespace

// The hash is kept clear of the two values that mean "no file" and "unreadable".
std::uint64_t image_stamp(const std::optional<image_read::Confined>& file) {
  if (!file) return 0;
  struct stat info {};
  if (::fstat(file->fd.get(), &info) != 0) return 1;
  std::string bytes;
  append_le(bytes, static_cast<std::uint64_t>(info.st_size), 8);
  if (info.st_mtim.tv_sec >= 0) {
    append_le(bytes, static_cast<std::uint64_t>(info.st_mtim.tv_sec), 8);
    append_le(bytes, static_cast<std::uint64_t>(info.st_mtim.tv_nsec), 4);
  }
  const std::uint64_t hash = base::siphash13(bytes);
  return hash <= 1 ? 2 : hash;
}

void RequestLoop::sample(Frame& frame, HostRequest request) {
  const auto& sync = std::get<SyncRequest>(request.control);
  base::Result<std::optional<replication::Batch>> result = base::fail(std::string(not_a_sample));
  if (const auto* wanted = std::get_if<replication::request::Sample>(&sync.request))
    result = prepare_sample(frame, request, *wanted);
  if (base::diag::tracing()) {
    if (const auto* wanted = std::get_if<replication::request::Sample>(&sync.request);
        wanted && std::holds_alternative<surface::Terminal>(wanted->document.surface))
      base::diag::trace(result && *result ? "host: terminal sample batch" : "host: terminal sample unchanged");
  }
  frame.sample_served = true;
  std::string id = sync.id;
  request.answer(SyncSample{std::move(id), std::move(result)});
}

base::Result<std::optional<replication::Batch>> RequestLoop::prepare_sample(Frame& frame, const HostRequest& request,
                                                                         const replication::request::Sample& wanted) {
  const storage::Settings& settings = frame.host.settings();
  const wc::HumanContext& context = request.context;
  const bool workspace_known = std::any_of(settings.workspaces.begin(), settings.workspaces.end(),
                                           [&](const storage::Workspace& w) { return w.id == context.workspace; });
  if (!workspace_known) return base::fail(std::string(workspace_gone));
  if (auto scoped = replication::check_scope(wanted.document, context.workspace.value, settings.remote_administration,
                                           frame.host.scope());
      !scoped)
    return base::fail(std::move(scoped).error());

  std::string key = context.projection_key(wanted.document);
  std::optional<workspace_sync_owner::Source> taken;
  if (auto found = sources_.sources().find(key); found != sources_.sources().end()) {
    taken = std::move(found->second);
    sources_.sources().erase(found);
  } else {
    if (auto room = sources_.room(0); !room) return base::fail(std::move(room).error());
    auto fresh = sources_.fresh(context.stream_binding(), wanted.document);
    if (!fresh) return base::fail(std::move(fresh).error());
    taken = std::move(*fresh);
  }
  if (auto refreshed = refresh(frame, request, wanted.document, *taken); !refreshed)
    return base::fail(std::move(refreshed).error());
  auto prepared = taken->publisher.prepare(wanted.cursor, wanted.lower, wanted.history);
  if (!prepared) return prepared;
  if (auto room = sources_.room(taken->publisher.accounted_bytes()); !room) return base::fail(std::move(room).error());
  taken->last_use = clock_->now_mono();
  sources_.sources().insert_or_assign(std::move(key), std::move(*taken));
  return prepared;
}

base::Status RequestLoop::refresh(Frame& frame, const HostRequest& request,
                                  const workspace_document::Document& document, workspace_sync_owner::Source& source) {
  const base::WorkspaceId workspace = request.context.workspace;
  const base::MonoTime now = clock_->now_mono();
  replication::Publisher& publisher = source.publisher;
  const auto rebuild = [&]() -> base::Status {
    const base::Result<base::json::Value>& value = build(frame, workspace, document).value;
    if (!value) return base::fail(value.error());
    auto held = replication::Json::from_value(*value);
    if (!held) return base::fail(std::move(held).error());
    return publisher.value(*held);
  };
  const auto publish_field = [&](std::string_view name, const base::json::Value& value) -> base::Status {
    auto held = replication::Json::from_value(value);
    if (!held) return base::fail(std::move(held).error());
    return publisher.field(name, *held);
  };

  if (std::holds_alternative<surface::Manager>(document.surface)) {
    manager_runtime::Managers& managers = frame.host.managers();
    const std::uint64_t revision = managers.durable_revision();
    if (publisher.source_revision != revision) {
      if (builders_.manager) {
        auto held = builders_.manager(workspace);
        if (!held) return base::fail(std::move(held).error());
        if (auto published = publisher.value(*held); !published) return published;
      } else if (auto built = rebuild(); !built) {
        return built;
      }
      publisher.source_revision = revision;
    }
    if (auto gauge = publish_field("gauge", manager_runtime::gauge_value(managers.snapshot_gauge())); !gauge)
      return gauge;
    base::json::Array orphans;
    for (const manager_runtime::FieldMoveOrphan& orphan : managers.field_move_orphans())
      if (orphan.workspace_id == workspace) orphans.push_back(base::json::to_value(orphan));
    return publish_field("field_move_orphans", base::json::Value(std::move(orphans)));
  }

  if (const auto* conversation = std::get_if<surface::Conversation>(&document.surface)) {
    const std::optional<std::uint64_t> identity = frame.host.console_identity(conversation->agent);
    // A replaced console starts its rows over: the viewer is brought back by a fresh source.
    if (publisher.source_instance && publisher.source_instance != identity) {
      auto fresh = sources_.fresh(request.context.stream_binding(), document);
      if (!fresh) return base::fail(std::move(fresh).error());
      source = std::move(*fresh);
    }
    if (builders_.publish_console) {
      if (auto published = builders_.publish_console(workspace, conversation->agent, source.publisher); !published)
        return published;
    } else if (now >= source.hold_until) {
      if (auto built = rebuild(); !built) return built;
    }
    source.publisher.source_instance = identity;
    return base::ok();
  }

  if (now < source.hold_until) {
    // A terminal whose screen changed after a command's input is built again at once.
    const auto* terminal = std::get_if<surface::Terminal>(&document.surface);
    const auto changed = terminal ? terminal_changed_.find(terminal->agent) : terminal_changed_.end();
    if (changed == terminal_changed_.end() || changed->second <= source.hold_until - rebuild_interval(document))
      return base::ok();
  }
  if (const auto* image = std::get_if<surface::Image>(&document.surface)) {
    auto file = builders_.image_file ? builders_.image_file(workspace, *image) : std::nullopt;
    const std::uint64_t stamp = image_stamp(file);
    if (publisher.source_revision != stamp) {
      if (!file) {
        // Nothing to decode: the builder's answer for a missing or refused file.
        if (auto built = rebuild(); !built) return built;
      } else if (auto decoded = image_decodes_.take(image->path, std::move(*file), stamp, builders_.decode_image)) {
        auto held = replication::Json::from_value(*decoded);
        if (!held) return base::fail(std::move(held).error());
        if (auto published = publisher.value(*held); !published) return published;
      } else {
        // Still decoding on a worker: looked at again by the next sample, the stamp unrecorded.
        return base::ok();
      }
      publisher.source_revision = stamp;
    }
    source.hold_until = now + image_interval;
    return base::ok();
  }
  if (std::holds_alternative<surface::Plans>(document.surface)) {
    // The listing reads every plan for its revision: it is read again only when a plan changed.
    const storage::Workspace* place = workspace_of(frame.host.settings(), workspace);
    const auto stamp = place ? plans_stamp(place->directory, frame.now_ms / 1000) : std::nullopt;
    if (!stamp || publisher.source_revision != stamp) {
      if (auto built = rebuild(); !built) return built;
      publisher.source_revision = stamp;
    }
    source.hold_until = now + rebuild_interval(document);
    return base::ok();
  }
  if (const auto* shown = std::get_if<surface::Terminal>(&document.surface); shown && builders_.terminal) {
    auto held = builders_.terminal(workspace, *shown);
    if (!held) return base::fail(std::move(held).error());
    if (auto published = publisher.value(*held); !published) return published;
  } else if (auto built = rebuild(); !built) {
    return built;
  }
  source.hold_until = now + rebuild_interval(document);
  return base::ok();
}

void RequestLoop::read(Frame& frame, HostRequest request) {
  const auto& wanted = std::get<wc::ReadControl>(request.control);
  const base::WorkspaceId workspace = request.context.workspace;
  const std::string key = request.context.document_key(wanted.request.document);
  // An image's snapshot is its document decoded on a worker: the read waits for it in the list of
  // kept requests, the frame never does.
  std::optional<base::json::Value> decoded;
  if (const auto* image = std::get_if<surface::Image>(&wanted.request.document.surface)) {
    auto file = builders_.image_file ? builders_.image_file(workspace, *image) : std::nullopt;
    if (file) {
      const std::uint64_t stamp = image_stamp(file);
      decoded = image_decodes_.take(image->path, std::move(*file), stamp, builders_.decode_image);
      if (!decoded) return frame.deferred.push_back(std::move(request));
    }
  }
  auto page = snapshot_cache_.read(key, wanted.request, frame.now_ms, [&](const workspace_document::Document& document) {
    if (decoded) return documents::snapshot_text(*decoded);
    return snapshot(frame, workspace, document);
  });
  std::string id = wanted.id;
  if (page) request.answer(wc::DocumentPage{std::move(id), std::move(*page)});
  else request.answer(wc::DocumentRefused{std::move(id), std::move(page).error()});
}

RequestLoop::Built& RequestLoop::build(Frame& frame, base::WorkspaceId workspace,
                                       const workspace_document::Document& document) {
  std::string key = std::to_string(workspace.value);
  key += ' ';
  key += document.key();
  if (auto found = frame.built.find(key); found != frame.built.end()) return found->second;
  base::Result<base::json::Value> value = builders_.value
                                              ? builders_.value(workspace, document)
                                              : base::Result<base::json::Value>(base::fail("Document is not available on this host"));
  return frame.built.emplace(std::move(key), Built{std::move(value), std::nullopt}).first->second;
}

base::Result<std::string> RequestLoop::snapshot(Frame& frame, base::WorkspaceId workspace,
                                                const workspace_document::Document& document) {
  // The documents kept in the publisher's form are read in it too: the manager document's records
  // and a terminal's unchanged screen are not built again for a read.
  std::optional<base::Result<replication::Json>> held;
  if (builders_.manager && std::holds_alternative<surface::Manager>(document.surface)) held = builders_.manager(workspace);
  else if (const auto* shown = std::get_if<surface::Terminal>(&document.surface); shown && builders_.terminal)
    held = builders_.terminal(workspace, *shown);
  if (held) {
    if (!*held) return base::fail(held->error());
    return documents::snapshot_text(**held);
  }
  Built& built = build(frame, workspace, document);
  if (!built.text) {
    if (built.value) built.text = documents::snapshot_text(*built.value);
    else built.text = base::Result<std::string>(base::fail(built.value.error()));
  }
  return *built.text;
}

}  // namespace remote_host
