/*
 * Converts document selectors to and from JSON and moves rendered text in pages. On the serving
 * side SnapshotCache::read renders a document on its first request, keeps the text under the
 * view's key and cuts slices from it with page; on the receiving side Assembly::apply joins the
 * slices in order. The SHA-256 of the whole text is the revision that ties both ends together:
 * continuations must name it, and the joined text must hash to it. A first request therefore has
 * no revision and starts at offset 0.
 */
#include "workspace_document/document.hpp"

#include <algorithm>

#include "base/hash.hpp"

namespace workspace_document {

namespace surface {
using base::json::field;
using base::json::record;
// Surfaces without fields ignore further members; the others refuse them.
inline auto json_record(base::json::tag<Notifications>) { return record<Notifications>(); }
inline auto json_record(base::json::tag<GitChanges>) { return record<GitChanges>(); }
inline auto json_record(base::json::tag<GitDiff>) { return record<GitDiff>(field("path", &GitDiff::path)).deny_unknown(); }
inline auto json_record(base::json::tag<Manager>) { return record<Manager>(); }
inline auto json_record(base::json::tag<Workspace>) { return record<Workspace>(); }
inline auto json_record(base::json::tag<Conversation>) {
  return record<Conversation>(field("agent", &Conversation::agent)).deny_unknown();
}
inline auto json_record(base::json::tag<Diagnostics>) {
  return record<Diagnostics>(field("agent", &Diagnostics::agent)).deny_unknown();
}
inline auto json_record(base::json::tag<Provider>) { return record<Provider>(field("agent", &Provider::agent)).deny_unknown(); }
inline auto json_record(base::json::tag<Approvals>) {
  return record<Approvals>(field("agent", &Approvals::agent)).deny_unknown();
}
inline auto json_record(base::json::tag<Plans>) { return record<Plans>(); }
inline auto json_record(base::json::tag<Plan>) { return record<Plan>(field("name", &Plan::name)).deny_unknown(); }
inline auto json_record(base::json::tag<Terminal>) {
  // A selector without "scroll" is accepted and takes the member type's default; "agent" has no
  // such fallback.
  return record<Terminal>(field("agent", &Terminal::agent), field("scroll", &Terminal::scroll).or_default()).deny_unknown();
}
inline auto json_record(base::json::tag<Connections>) { return record<Connections>(); }
inline auto json_record(base::json::tag<Folders>) { return record<Folders>(field("path", &Folders::path)).deny_unknown(); }
inline auto json_record(base::json::tag<Plugin>) { return record<Plugin>(field("plugin", &Plugin::plugin)).deny_unknown(); }
inline auto json_record(base::json::tag<Image>) {
  return record<Image>(field("agent", &Image::agent), field("path", &Image::path)).deny_unknown();
}
// Names are matched to the alternatives of Surface by position, so a new surface must take the
// same place here, in the variant and in the list of Document::tag.
inline auto json_variant(base::json::tag<Surface>) {
  return base::json::tagged<Surface>("surface", {"notifications", "git_changes", "git_diff", "manager", "workspace",
                                                 "conversation", "diagnostics", "provider", "approvals", "plans",
                                                 "plan", "terminal", "connections", "folders", "plugin", "image"})
      .named("Document");
}
}  // namespace surface

inline auto json_record(base::json::tag<Request>) {
  using base::json::field;
  return base::json::record<Request>(field("document", &Request::document), field("revision", &Request::revision),
                                     field("offset", &Request::offset), field("limit", &Request::limit))
      .named("Request")
      .deny_unknown();
}

inline auto json_record(base::json::tag<Page>) {
  using base::json::field;
  return base::json::record<Page>(field("document", &Page::document), field("revision", &Page::revision),
                                  field("offset", &Page::offset), field("total", &Page::total),
                                  field("bytes", &Page::bytes))
      .named("Page")
      .deny_unknown();
}

// Equal surfaces give the same compact text, such as {"surface":"plans"}, because keys are written
// in table order.
std::string Document::key() const {
  auto text = base::json::to_compact(surface);
  // Only text that is not UTF-8 can fail, and the reader never yields it; keep such a key distinct.
  return text ? std::move(*text) : std::string("{\"surface\":\"invalid\"}");
}

// Indexes by the variant's position: index 2 gives "git_diff". The array is static, so the
// returned view stays valid after the call.
std::string_view Document::tag() const {
  static constexpr std::string_view tags[] = {"notifications", "git_changes", "git_diff", "manager",
                                              "workspace",     "conversation", "diagnostics", "provider",
                                              "approvals",     "plans",       "plan",      "terminal",
                                              "connections",   "folders",     "plugin",    "image"};
  return tags[surface.index()];
}

base::Result<Document> read_document(std::string_view text) { return base::json::read<Document>(text); }

base::Result<Page> page(const Request& request, std::string_view snapshot) {
  // An offset equal to the size is allowed and gives an empty slice, which is how an empty
  // document gets its single page.
  if (request.limit < 1 || request.limit > page_limit || request.offset > snapshot.size())
    return base::fail("Invalid document page bounds");
  // Hashes the whole snapshot, not the slice, so every page of one text carries the same revision.
  std::string revision = base::sha256_hex(snapshot);
  if (request.revision && *request.revision != revision)
    return base::fail("Document changed; restart from its current revision");
  // With 25 bytes, offset 20 and limit 10, the end is min(30, 25) = 25 and the page holds 5 bytes.
  const std::size_t end = std::min<std::uint64_t>(request.offset + request.limit, snapshot.size());
  Page out{request.document, std::move(revision), request.offset, snapshot.size(), {}};
  out.bytes.assign(snapshot.begin() + static_cast<std::ptrdiff_t>(request.offset),
                   snapshot.begin() + static_cast<std::ptrdiff_t>(end));
  return out;
}

std::uint64_t SnapshotCache::held_bytes() const {
  std::uint64_t total = 0;
  for (const auto& [key, entry] : entries_) total += entry.bytes.size();
  return total;
}

base::Result<Page> SnapshotCache::read(const std::string& view_key, const Request& request, std::uint64_t now_ms,
                                       const Renderer& render) {
  // The stamp is set when a text is rendered and not renewed by reads, so age counts from
  // rendering. A stamp later than now counts as age 0, since the unsigned subtraction would
  // otherwise wrap to a huge age and drop the entry.
  std::erase_if(entries_, [&](const auto& item) {
    const std::uint64_t stamp = item.second.stamp;
    return (stamp > now_ms ? 0 : now_ms - stamp) >= max_age_ms;
  });
  // page checks the limit again, but testing it here avoids a render and evictions for a request
  // that must fail.
  if (request.limit < 1 || request.limit > page_limit) return base::fail("Invalid document page bounds");
  if (!request.revision && request.offset != 0) return base::fail("Continuation needs a snapshot revision");
  if (!request.revision) {
    auto rendered = render(request.document);
    if (!rendered) return base::fail(std::move(rendered.error()));
    if (rendered->size() > snapshot_limit) return base::fail("Document requires a streaming content view");
    // The view's old text goes before the sums are taken, so replacing it does not push out other
    // views. This comes after rendering succeeded; a failed render leaves the old snapshot
    // readable.
    entries_.erase(view_key);
    std::uint64_t held = held_bytes();
    // Compares with max_entries - 1 to leave a place for the new entry: with a maximum of 4,
    // eviction goes on until 3 remain.
    while (!entries_.empty() && (entries_.size() > max_entries - 1 || held + rendered->size() > max_bytes)) {
      // The oldest stamp goes first; of equal stamps the first key, which map order visits first.
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const auto& a, const auto& b) { return a.second.stamp < b.second.stamp; });
      // The size must be subtracted before the erase, which invalidates the iterator.
      held -= oldest->second.bytes.size();
      entries_.erase(oldest);
    }
    entries_[view_key] = Entry{now_ms, std::move(*rendered)};
  }
  // A continuation arrives here without rendering, and finds nothing if its entry has aged out or
  // been evicted.
  auto found = entries_.find(view_key);
  if (found == entries_.end()) return base::fail("Snapshot expired; restart the selected document");
  // If the view was rendered again meanwhile, page refuses the old revision unless the new text is
  // identical.
  return page(request, found->second.bytes);
}

// Yields an error, an empty optional while more pages are needed, or the complete text.
base::Result<std::optional<std::string>> Assembly::apply(const Page& p) {
  const std::uint64_t count = p.bytes.size();
  // Testing the offset first keeps total - offset from wrapping, and comparing the count with that
  // difference avoids a sum that could overflow. An empty page is accepted for an empty document
  // alone, so every other page makes progress.
  if (count > page_limit || p.total > snapshot_limit || p.offset > p.total || count > p.total - p.offset ||
      (count == 0 && p.total != 0))
    return base::fail("Invalid document page");
  // A page at offset 0 restarts the assembly and discards a partial text.
  if (p.offset == 0) {
    document_ = p.document;
    revision_ = p.revision;
    total_ = p.total;
    bytes_.clear();
  }
  // With 10 bytes held, the next offset must be 10, so a gap or a repeated later page is refused.
  // The held bytes stay, and the right page can still follow.
  if (!document_ || !(*document_ == p.document) || revision_ != p.revision || total_ != p.total ||
      bytes_.size() != p.offset)
    return base::fail("Document page sequence or revision changed");
  bytes_.append(p.bytes.begin(), p.bytes.end());
  if (bytes_.size() < total_) return std::optional<std::string>();
  if (base::sha256_hex(bytes_) != revision_) {
    bytes_.clear();
    return base::fail("Document digest mismatch");
  }
  std::string complete = std::move(bytes_);
  // A moved-from string has an unspecified value; clearing it ensures that a late page with a
  // non-zero offset no longer fits.
  bytes_.clear();
  return std::optional<std::string>(std::move(complete));
}

}  // namespace workspace_document

BASE_JSON_DEFINE_CODEC(workspace_document::Surface)
BASE_JSON_DEFINE_CODEC(workspace_document::Request)
BASE_JSON_DEFINE_CODEC(workspace_document::Page)
