#pragma once
// The patch language in which a replicated document's changes travel: a `Patch` sets, deletes,
// splices or edits one place named by a path; a `Delta` is one change of a document, to its root
// or to one transcript row. Applying only reads the list, so one list can serve several copies.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "workspace_document_sync/json.hpp"

namespace workspace_replication::documents {

// One step of a path: a member name or an array index.
struct Segment {
  std::variant<std::string, std::uint64_t> step;

  static Segment name(std::string n) { return Segment{std::move(n)}; }
  static Segment index(std::uint64_t i) { return Segment{i}; }
  bool is_index() const { return step.index() == 1; }
  const std::string& as_name() const { return std::get<0>(step); }
  std::uint64_t as_index() const { return std::get<1>(step); }
  friend bool operator==(const Segment&, const Segment&) = default;
};

using Path = std::vector<Segment>;

namespace patch {
struct Set {
  Path path;
  Json value;
};
struct Delete {
  Path path;
};
struct Splice {
  Path path;
  std::uint64_t at = 0;
  std::uint64_t remove = 0;  // "delete"
  std::vector<Json> items;
};
struct Text {
  Path path;
  std::uint64_t at = 0;
  std::uint64_t remove = 0;  // "delete"
  std::string text;
};
}  // namespace patch

using Patch = std::variant<patch::Set, patch::Delete, patch::Splice, patch::Text>;
using Patches = std::vector<Patch>;

const Path& path_of(const Patch& p);
Path& path_of(Patch& p);

namespace delta {
struct Root {
  Patches patches;
};
struct Put {
  Json row;
};
struct Row {
  std::string id;
  Patches patches;
};
struct Remove {
  std::string id;
};
}  // namespace delta

using Delta = std::variant<delta::Root, delta::Put, delta::Row, delta::Remove>;

inline constexpr std::size_t max_patches = 16384;
inline constexpr std::size_t max_walk = 128;

// Walks `path` from `root`, making every node on the way this value's own. When `chain` is given it
// receives the containers walked through (root first), whose kept sizes must grow by whatever the
// reached value's size then changes by.
base::Result<Json*> at_mut(Json& root, std::span<const Segment> path, std::vector<Json*>* chain = nullptr);

// What patches applied in place replaced, newest last, so that they can be taken back. It refers
// to the patches themselves, which must outlive it.
class PatchUndo {
 public:
  // Takes back every recorded patch, newest first, on the value they were applied to, and forgets
  // them. The value is then equal to what it was before them, kept sizes included.
  void roll_back(Json& root);
  bool empty() const { return steps_.empty(); }

 private:
  friend base::Status apply_patches(Json& root, std::span<const Patch> patches, PatchUndo* undo);

  struct Step {
    const Patch* patch;
    // A set: the value replaced (none: the member was added); a delete: the member removed; a
    // splice: the items removed; a text edit: the bytes removed.
    std::variant<std::optional<Json>, std::vector<Json>, std::string> old;
  };
  std::vector<Step> steps_;
};

// Applies the patches in order; the first failure ends the call with the patches before it applied.
// Given an undo log, each applied patch is recorded in it, so that the caller can take them back
// (a failing patch changes nothing itself).
base::Status apply_patches(Json& root, std::span<const Patch> patches, PatchUndo* undo = nullptr);

// Appends the compact JSON array of the patches.
base::Status write_patches(std::string& out, std::span<const Patch> patches);

// Reads a patch list from JSON text (the strict reader's rules and messages).
base::Result<Patches> read_patches(std::string_view text);

// A byte offset of `text` at which a UTF-8 character starts (or its end).
bool is_char_boundary(std::string_view text, std::size_t offset);

}  // namespace workspace_replication::documents

// A path element is a member name (a string) or an index (a non-negative integer).
template <>
struct base::json::Codec<workspace_replication::documents::Segment> {
  static constexpr std::string_view expecting = "a member name or an array index";
  static bool read(const Value& v, workspace_replication::documents::Segment& out, ReadContext& cx) {
    if (v.is_string()) {
      out.step = std::string(v.get_string().data(), v.get_string().size());
      return true;
    }
    if (v.is_uint64() || (v.is_int64() && v.get_int64() >= 0)) {
      out.step = v.is_uint64() ? v.get_uint64() : static_cast<std::uint64_t>(v.get_int64());
      return true;
    }
    return cx.invalid_type(v, expecting);
  }
  template <class Sink>
  static void write(Sink& s, const workspace_replication::documents::Segment& x) {
    if (x.is_index()) s.integer(x.as_index());
    else s.string(x.as_name());
  }
};
BASE_JSON_DECLARED_CODEC(workspace_replication::documents::Patch);
BASE_JSON_DECLARED_CODEC(workspace_replication::documents::Delta);
