#include "workspace_document_sync/difference.hpp"

#include <algorithm>

namespace workspace_replication::documents {

namespace {

constexpr std::size_t walk_depth_limit = 95;
constexpr std::size_t walk_count_limit = 8192;

// Equality with the common case of long arrays, numbers, decided inline.
bool same(const Json& a, const Json& b) {
  if (a.kind() == Kind::unsigned_integer && b.kind() == Kind::unsigned_integer) return a.as_unsigned() == b.as_unsigned();
  return a == b;
}

class Walk {
 public:
  Patches patches;

  // One walk over both values: a container is compared through its children as the walk goes,
  // never as a whole before it is walked into, so each pair of nodes is compared once. Nodes shared
  // by both values are equal without a look.
  void run(const Json& before, const Json& after) {
    if (before.same_node(after)) return;
    if (path_.size() > walk_depth_limit || patches.size() > walk_count_limit) {
      if (!(before == after)) patches.push_back(patch::Set{path_, after});
      return;
    }
    if (before.is_byte_array() && after.is_byte_array()) return bytes_edit(before.bytes(), after.bytes());
    if (before.is_array() && after.is_array()) {
      const auto& a = before.items();
      const auto& b = after.items();
      if (a.size() != b.size()) return array_edit(a, b);
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].is_array() || a[i].is_object()) {
          path_.push_back(Segment::index(i));
          run(a[i], b[i]);
          path_.pop_back();
        } else if (!same(a[i], b[i])) {
          path_.push_back(Segment::index(i));
          leaf(a[i], b[i]);
          path_.pop_back();
        }
      }
      return;
    }
    if (before.is_object() && after.is_object()) return object_edit(before.members(), after.members());
    if (!(before == after)) leaf(before, after);
  }

 private:
  // Two values that differ, not both arrays or both objects.
  void leaf(const Json& before, const Json& after) {
    if (path_.size() > walk_depth_limit || patches.size() > walk_count_limit) {
      patches.push_back(patch::Set{path_, after});
      return;
    }
    if (before.is_string() && after.is_string()) return text_edit(before.text(), after.text());
    patches.push_back(patch::Set{path_, after});
  }

  void text_edit(std::string_view a, std::string_view b) {
    std::size_t p = 0;
    const std::size_t shorter = std::min(a.size(), b.size());
    while (p < shorter && a[p] == b[p]) ++p;
    while (p > 0 && !(is_char_boundary(a, p) && is_char_boundary(b, p))) --p;
    std::size_t s = 0;
    while (s < a.size() - p && s < b.size() - p && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
    while (s > 0 && !(is_char_boundary(a, a.size() - s) && is_char_boundary(b, b.size() - s))) --s;
    patches.push_back(patch::Text{path_, p, a.size() - p - s, std::string(b.substr(p, b.size() - p - s))});
  }

  // The patches that the same arrays held as items would give: a set of each changed item when the
  // length stands, else one splice between the longest common ends; the bytes are compared in runs.
  void bytes_edit(std::string_view a, std::string_view b) {
    const auto number = [](char byte) { return Json::unsigned_integer(static_cast<unsigned char>(byte)); };
    if (a.size() == b.size()) {
      std::size_t i = 0;
      while (true) {
        i = static_cast<std::size_t>(std::mismatch(a.begin() + static_cast<std::ptrdiff_t>(i), a.end(),
                                                   b.begin() + static_cast<std::ptrdiff_t>(i)).first - a.begin());
        if (i == a.size()) return;
        // Past this many the difference is one set of the whole value anyway.
        if (patches.size() > max_patches) return;
        path_.push_back(Segment::index(i));
        patches.push_back(patch::Set{path_, number(b[i])});
        path_.pop_back();
        ++i;
      }
    }
    const std::size_t shorter = std::min(a.size(), b.size());
    const std::size_t p = static_cast<std::size_t>(std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(shorter),
                                                                 b.begin()).first - a.begin());
    const std::size_t most = shorter - p;
    const std::size_t s = static_cast<std::size_t>(
        std::mismatch(a.rbegin(), a.rbegin() + static_cast<std::ptrdiff_t>(most), b.rbegin()).first - a.rbegin());
    std::vector<Json> items;
    items.reserve(b.size() - p - s);
    for (std::size_t i = p; i < b.size() - s; ++i) items.push_back(number(b[i]));
    patches.push_back(patch::Splice{path_, p, a.size() - p - s, std::move(items)});
  }

  void array_edit(const std::vector<Json>& a, const std::vector<Json>& b) {
    std::size_t p = 0;
    const std::size_t shorter = std::min(a.size(), b.size());
    while (p < shorter && same(a[p], b[p])) ++p;
    std::size_t s = 0;
    while (s < a.size() - p && s < b.size() - p && same(a[a.size() - 1 - s], b[b.size() - 1 - s])) ++s;
    patches.push_back(patch::Splice{path_, p, a.size() - p - s,
                                    std::vector<Json>(b.begin() + static_cast<std::ptrdiff_t>(p),
                                                      b.end() - static_cast<std::ptrdiff_t>(s))});
  }

  // Both member lists are in ascending name order, so one merge finds what left and what came.
  void object_edit(const std::vector<Member>& a, const std::vector<Member>& b) {
    std::size_t j = 0;
    for (const Member& m : a) {
      while (j < b.size() && b[j].name < m.name) ++j;
      if (j < b.size() && b[j].name == m.name) continue;
      path_.push_back(Segment::name(m.name));
      patches.push_back(patch::Delete{path_});
      path_.pop_back();
    }
    std::size_t i = 0;
    for (const Member& m : b) {
      while (i < a.size() && a[i].name < m.name) ++i;
      if (i < a.size() && a[i].name == m.name) {
        path_.push_back(Segment::name(m.name));
        run(a[i].value, m.value);
      } else {
        path_.push_back(Segment::name(m.name));
        patches.push_back(patch::Set{path_, m.value});
      }
      path_.pop_back();
    }
  }

  Path path_;
};

}  // namespace

Patches difference(const Json& before, const Json& after) {
  Walk walk;
  walk.run(before, after);
  if (walk.patches.size() > max_patches) {
    Patches whole;
    whole.push_back(patch::Set{{}, after});
    return whole;
  }
  return std::move(walk.patches);
}

base::Result<std::uint64_t> encoded_size(const Json& value) { return value.encoded_size(); }

base::Result<std::uint64_t> encoded_size(std::span<const Patch> patches) {
  // The list is written with every value it carries as null, and the values' own lengths are
  // added: a value keeps the length of its text, so a large one is never written to be measured.
  Patches shells;
  shells.reserve(patches.size());
  std::uint64_t carried = 0;
  const std::uint64_t null_size = Json().encoded_size();
  for (const Patch& p : patches) {
    if (const auto* set = std::get_if<patch::Set>(&p)) {
      shells.push_back(patch::Set{set->path, Json()});
      carried += set->value.encoded_size() - null_size;
    } else if (const auto* splice = std::get_if<patch::Splice>(&p)) {
      shells.push_back(patch::Splice{splice->path, splice->at, splice->remove, std::vector<Json>(splice->items.size())});
      for (const Json& item : splice->items) carried += item.encoded_size() - null_size;
    } else {
      shells.push_back(p);
    }
  }
  std::string scratch;
  scratch.reserve(128);
  if (!write_patches(scratch, shells)) return base::fail("Document encoding failed");
  return scratch.size() + carried;
}

base::Result<RowIdentity> row_identity(const Json& row) {
  const Json* id = row.find("id");
  if (!id || !id->is_string() || id->text().empty() || id->text().size() > max_row_id ||
      std::any_of(id->text().begin(), id->text().end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return base::fail("Invalid row identity");
  const Json* key = row.find("key");
  if (!key || !key->is_array() || key->items().size() != 4) return base::fail("Invalid row chronology");
  RowIdentity identity;
  for (std::size_t i = 0; i < 4; ++i) {
    const Json& n = key->items()[i];
    if (n.kind() != Kind::unsigned_integer) return base::fail("Invalid row chronology integer");
    identity.key[i] = n.as_unsigned();
  }
  const Json* output = row.find("output");
  if (identity.key[2] > 255 || !output || !output->is_string() || output->text().size() > max_row_output)
    return base::fail("Invalid transcript row bounds");
  identity.id = std::string(id->text());
  return identity;
}

void sort_rows(std::vector<Json>& rows) {
  std::vector<std::pair<ChronologyKey, std::size_t>> order;
  order.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto identity = row_identity(rows[i]);
    order.emplace_back(identity ? identity->key : ChronologyKey{}, i);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Json> sorted;
  sorted.reserve(rows.size());
  for (const auto& [key, index] : order) sorted.push_back(std::move(rows[index]));
  rows = std::move(sorted);
}

}  // namespace workspace_replication::documents
