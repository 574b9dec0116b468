/*
 * Turns document patches and deltas to and from JSON, and applies patches to a `Json` tree in
 * place. Each applier walks to its target with `at_mut`, which makes the nodes on the way uniquely
 * owned and lists the containers passed; it then checks the patch, changes the target, and adds
 * the size change to those containers. With a `PatchUndo` given, the replaced value is logged too,
 * and `roll_back` applies the inverse patches from last to first. The log points at the caller's
 * patches, so they must outlive it.
 */
#include "workspace_document_sync/patch.hpp"

namespace workspace_replication::documents {

namespace patch {
inline auto json_record(base::json::tag<Set>) {
  using base::json::field;
  return base::json::record<Set>(field("path", &Set::path), field("value", &Set::value)).named("Set").deny_unknown();
}
inline auto json_record(base::json::tag<Delete>) {
  using base::json::field;
  return base::json::record<Delete>(field("path", &Delete::path)).named("Delete").deny_unknown();
}
inline auto json_record(base::json::tag<Splice>) {
  using base::json::field;
  // The JSON name is `delete`, a C++ keyword, so the field behind it is called `remove`.
  return base::json::record<Splice>(field("path", &Splice::path), field("at", &Splice::at),
                                    field("delete", &Splice::remove), field("items", &Splice::items))
      .named("Splice")
      .deny_unknown();
}
inline auto json_record(base::json::tag<Text>) {
  using base::json::field;
  return base::json::record<Text>(field("path", &Text::path), field("at", &Text::at),
                                  field("delete", &Text::remove), field("text", &Text::text))
      .named("Text")
      .deny_unknown();
}
inline auto json_variant(base::json::tag<Patch>) {
  // The names carry no types, so their order has to follow that of the variant's alternatives.
  return base::json::tagged<Patch>("op", {"set", "delete", "splice", "text"}).named("Patch");
}
}  // namespace patch

namespace delta {
inline auto json_record(base::json::tag<Root>) {
  using base::json::field;
  return base::json::record<Root>(field("patches", &Root::patches)).named("Root").deny_unknown();
}
inline auto json_record(base::json::tag<Put>) {
  using base::json::field;
  return base::json::record<Put>(field("row", &Put::row)).named("Put").deny_unknown();
}
inline auto json_record(base::json::tag<Row>) {
  using base::json::field;
  return base::json::record<Row>(field("id", &Row::id), field("patches", &Row::patches)).named("Row").deny_unknown();
}
inline auto json_record(base::json::tag<Remove>) {
  using base::json::field;
  return base::json::record<Remove>(field("id", &Remove::id)).named("Remove").deny_unknown();
}
inline auto json_variant(base::json::tag<Delta>) {
  return base::json::tagged<Delta>("change", {"root", "put", "row", "remove"}).named("Delta");
}
}  // namespace delta

const Path& path_of(const Patch& p) {
  // The written return type matters: without it the lambda would return a copy of the path, and
  // the reference handed out would dangle.
  return std::visit([](const auto& x) -> const Path& { return x.path; }, p);
}
Path& path_of(Patch& p) {
  return std::visit([](auto& x) -> Path& { return x.path; }, p);
}

bool is_char_boundary(std::string_view text, std::size_t offset) {
  if (offset == 0 || offset == text.size()) return true;
  if (offset > text.size()) return false;
  const auto byte = static_cast<unsigned char>(text[offset]);
  // Bytes 0x80 to 0xBF continue a UTF-8 character. In "é" (C3 A9) offsets 0 and 2 are boundaries,
  // but offset 1 lands on A9 and is not.
  return byte < 0x80 || byte > 0xBF;
}

base::Result<Json*> at_mut(Json& root, std::span<const Segment> path, std::vector<Json*>* chain) {
  if (path.size() > max_walk) return base::fail("Document path depth");
  Json* current = &root;
  for (const Segment& segment : path) {
    // An index too large for `size_t` counts as missing; converted, it could pick a different
    // item.
    Json* next = segment.is_index() ? (segment.as_index() <= SIZE_MAX ? current->item_for_edit(segment.as_index()) : nullptr)
                                    : current->member_for_edit(segment.as_name());
    if (!next) return base::fail("Document patch base is missing");
    // The container is listed before stepping down, so the chain ends at the target's parent and
    // never holds the target.
    if (chain) chain->push_back(current);
    current = next;
  }
  return current;
}

namespace {

// The target has already updated its own size, so only the containers above it are adjusted.
// Setting `b` to 10 in {"a":{"b":1}} takes the inner object from 7 to 8, and the change of 1 takes
// the root from 13 to 14.
void carry(const std::vector<Json*>& chain, std::int64_t change) {
  for (Json* container : chain) container->grow(change);
}

// What a patch about to change the value replaces, when an undo log asks for it. Each applier
// fails, if at all, before it changes anything, and records only once it is sure to succeed.
using Old = std::variant<std::optional<Json>, std::vector<Json>, std::string>;

base::Status apply_one(Json& root, const patch::Set& p, std::vector<Json*>& chain, Old* old) {
  if (p.path.empty()) {
    if (old) *old = std::optional<Json>(std::move(root));
    root = p.value;
    return base::ok();
  }
  // The walk stops one segment short, because the last one may name a member that does not exist
  // yet.
  auto parent = at_mut(root, std::span(p.path).first(p.path.size() - 1), &chain);
  if (!parent) return base::fail(std::move(parent.error()));
  Json& target = **parent;
  const Segment& last = p.path.back();
  std::int64_t change = 0;
  if (!last.is_index()) {
    if (!target.is_object()) return base::fail("Expected object");
    // `replaced` points into the target's members, so it must be copied before `set_member`
    // changes them. No value means the name was new.
    if (old) {
      const Json* replaced = target.find(last.as_name());
      *old = replaced ? std::optional<Json>(*replaced) : std::nullopt;
    }
    change = target.set_member(last.as_name(), p.value);
  } else {
    // The index must already exist: setting at the array's length fails, and appending takes a
    // splice.
    if (!target.is_array() || last.as_index() >= target.items().size()) return base::fail("Expected array member");
    if (old) *old = std::optional<Json>(target.items()[last.as_index()]);
    change = target.set_item(last.as_index(), p.value);
  }
  carry(chain, change);
  return base::ok();
}

base::Status apply_one(Json& root, const patch::Delete& p, std::vector<Json*>& chain, Old* old) {
  if (p.path.empty()) return base::fail("Cannot delete document root");
  if (p.path.back().is_index()) return base::fail("Use splice for array deletion");
  auto parent = at_mut(root, std::span(p.path).first(p.path.size() - 1), &chain);
  if (!parent) return base::fail(std::move(parent.error()));
  Json& target = **parent;
  if (!target.is_object()) return base::fail("Expected object");
  const Json* removed = target.find(p.path.back().as_name());
  if (!removed) return base::fail("Missing document member");
  // Copied while `removed` is still valid; the erase below ends that.
  if (old) *old = std::optional<Json>(*removed);
  std::int64_t change = 0;
  target.erase_member(p.path.back().as_name(), change);
  carry(chain, change);
  return base::ok();
}

base::Status apply_one(Json& root, const patch::Splice& p, std::vector<Json*>& chain, Old* old) {
  auto reached = at_mut(root, p.path, &chain);
  if (!reached) return base::fail(std::move(reached.error()));
  Json& target = **reached;
  if (!target.is_array()) return base::fail("Expected array");
  const std::uint64_t n = target.items().size();
  // Subtracting from `n` avoids the wraparound that `at + remove` could have. With 3 items, at 2
  // and remove 2 fails as 2 > 1, while at 3 with remove 0 appends.
  if (p.at > n || p.remove > n - p.at) return base::fail("Array patch bounds");
  if (old) {
    const auto first = target.items().begin() + static_cast<std::ptrdiff_t>(p.at);
    *old = std::vector<Json>(first, first + static_cast<std::ptrdiff_t>(p.remove));
  }
  carry(chain, target.splice(p.at, p.remove, p.items));
  return base::ok();
}

base::Status apply_one(Json& root, const patch::Text& p, std::vector<Json*>& chain, Old* old) {
  auto reached = at_mut(root, p.path, &chain);
  if (!reached) return base::fail(std::move(reached.error()));
  Json& target = **reached;
  if (!target.is_string()) return base::fail("Expected text");
  const std::string_view text = target.text();
  const std::uint64_t n = text.size();
  if (p.at > n || p.remove > n - p.at || !is_char_boundary(text, p.at) || !is_char_boundary(text, p.at + p.remove))
    return base::fail("UTF-8 patch bounds");
  // `text` views the target's own node, so the cut part is copied out before the replacement.
  if (old) *old = std::string(text.substr(p.at, p.remove));
  carry(chain, target.replace_text(p.at, p.remove, p.text));
  return base::ok();
}

// The patch that takes `done` back, given what it replaced.
Patch inverse(const Patch& done, Old old) {
  if (const auto* set = std::get_if<patch::Set>(&done)) {
    auto& value = std::get<std::optional<Json>>(old);
    // A replaced value is set again; a member that was new is deleted instead.
    if (value) return patch::Set{set->path, std::move(*value)};
    return patch::Delete{set->path};
  }
  if (const auto* deleted = std::get_if<patch::Delete>(&done))
    return patch::Set{deleted->path, std::move(*std::get<std::optional<Json>>(old))};
  // Splicing [7,8] over the 2 in [1,2,3] gives [1,7,8,3]; the inverse removes 2 items at 1 and
  // puts [2] back.
  if (const auto* splice = std::get_if<patch::Splice>(&done))
    return patch::Splice{splice->path, splice->at, splice->items.size(), std::move(std::get<std::vector<Json>>(old))};
  const auto& text = std::get<patch::Text>(done);
  return patch::Text{text.path, text.at, text.text.size(), std::move(std::get<std::string>(old))};
}

}  // namespace

void PatchUndo::roll_back(Json& root) {
  std::vector<Json*> chain;
  while (!steps_.empty()) {
    Step step = std::move(steps_.back());
    // Steps leave the log as they are undone, so a second call finds nothing to do.
    steps_.pop_back();
    const Patch back = inverse(*step.patch, std::move(step.old));
    chain.clear();
    // The value stands as the patch left it, so its inverse applies.
    base::ignore(std::visit([&](const auto& x) { return apply_one(root, x, chain, nullptr); }, back));
  }
}

// A failure partway leaves the earlier patches applied; a caller that needs all or nothing passes
// `undo` and rolls back. Steps are appended, so one log can cover several calls.
base::Status apply_patches(Json& root, std::span<const Patch> patches, PatchUndo* undo) {
  if (patches.size() > max_patches) return base::fail("Document patch count");
  std::vector<Json*> chain;
  Old old;
  for (const Patch& p : patches) {
    // Containers left from the previous patch would be given this one's size change, and may no
    // longer exist.
    chain.clear();
    auto status = std::visit([&](const auto& x) { return apply_one(root, x, chain, undo ? &old : nullptr); }, p);
    if (!status) return status;
    if (undo) undo->steps_.push_back({&p, std::move(old)});
  }
  return base::ok();
}

base::Status write_patches(std::string& out, std::span<const Patch> patches) {
  const std::size_t mark = out.size();
  base::json::TextWriter w(out, false);
  w.begin_array();
  for (const Patch& p : patches) base::json::Codec<Patch>::write(w, p);
  w.end_array();
  if (!w.ok()) {
    // Drops the partial array but keeps what the caller had already written to `out`.
    out.resize(mark);
    return base::fail(w.error());
  }
  return base::ok();
}

// Offsets and paths can only be judged against a document, so `apply_patches` checks them later.
base::Result<Patches> read_patches(std::string_view text) { return base::json::read<Patches>(text); }

}  // namespace workspace_replication::documents

BASE_JSON_DEFINE_CODEC(workspace_replication::documents::Patch)
BASE_JSON_DEFINE_CODEC(workspace_replication::documents::Delta)
