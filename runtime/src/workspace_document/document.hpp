#pragma once
// The read-only document surfaces of a remote workspace, the key under which both ends file
// everything of one document, and the paged snapshot read: the owner renders a document once,
// caches it briefly and serves it in pages stamped with its digest; the viewer reassembles and
// verifies it.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/codec.hpp"
#include "base/result.hpp"

namespace workspace_document {

// The host's refusal of a terminal document whose terminal it no longer has (a restarted host, a
// removal from another device); a viewer shows it in place of the terminal's last screen.
inline constexpr std::string_view terminal_gone = "Terminal no longer exists on this host";

namespace surface {
struct Notifications {};
struct GitChanges {};
struct GitDiff {
  std::string path;
};
struct Manager {};
struct Workspace {};
struct Conversation {
  std::uint64_t agent = 0;
};
struct Diagnostics {
  std::uint64_t agent = 0;
};
struct Provider {
  std::uint64_t agent = 0;
};
struct Approvals {
  std::uint64_t agent = 0;
};
struct Plans {};
struct Plan {
  std::string name;
};
struct Terminal {
  std::uint64_t agent = 0;
  std::uint64_t scroll = 0;
};
struct Connections {};
struct Folders {
  std::string path;
};
struct Plugin {
  std::uint64_t plugin = 0;
};
struct Image {
  std::uint64_t agent = 0;
  std::string path;
};
}  // namespace surface

using Surface = std::variant<surface::Notifications, surface::GitChanges, surface::GitDiff, surface::Manager,
                             surface::Workspace, surface::Conversation, surface::Diagnostics, surface::Provider,
                             surface::Approvals, surface::Plans, surface::Plan, surface::Terminal,
                             surface::Connections, surface::Folders, surface::Plugin, surface::Image>;

struct Document {
  Surface surface;

  // The compact JSON form, e.g. {"surface":"terminal","agent":7,"scroll":0}; equal documents and
  // only they share a key.
  std::string key() const;
  std::string_view tag() const;
  bool is_conversation() const { return std::holds_alternative<surface::Conversation>(surface); }
  friend bool operator==(const Document& a, const Document& b) { return a.key() == b.key(); }
};

base::Result<Document> read_document(std::string_view text);

inline constexpr std::size_t page_limit = 12288;
inline constexpr std::uint64_t snapshot_limit = 33554432;

struct Request {
  Document document;
  std::optional<std::string> revision;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
};

struct Page {
  Document document;
  std::string revision;
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
  std::vector<std::uint8_t> bytes;
};

// One page of `snapshot`, or the refusal sentence.
base::Result<Page> page(const Request& request, std::string_view snapshot);

// Renders a document into its snapshot bytes, or refuses with a sentence.
using Renderer = std::function<base::Result<std::string>(const Document&)>;

class SnapshotCache {
 public:
  static constexpr std::size_t max_entries = 16;
  static constexpr std::uint64_t max_bytes = 67108864;
  static constexpr std::uint64_t max_age_ms = 60000;

  struct Entry {
    std::uint64_t stamp = 0;
    std::string bytes;
  };

  base::Result<Page> read(const std::string& view_key, const Request& request, std::uint64_t now_ms,
                          const Renderer& render);
  void clear() { entries_.clear(); }

  const std::map<std::string, Entry>& entries() const { return entries_; }
  std::uint64_t held_bytes() const;

 private:
  std::map<std::string, Entry> entries_;
};

// The viewer's collector of one document's pages.
class Assembly {
 public:
  // A refusal, nothing (more pages are needed), or the complete snapshot.
  base::Result<std::optional<std::string>> apply(const Page& page);

  const std::optional<Document>& document() const { return document_; }
  const std::string& revision() const { return revision_; }
  std::uint64_t total() const { return total_; }
  std::size_t collected() const { return bytes_.size(); }

 private:
  std::string revision_;
  std::string bytes_;
  std::optional<Document> document_;
  std::uint64_t total_ = 0;
};

}  // namespace workspace_document

BASE_JSON_DECLARED_CODEC(workspace_document::Surface);
BASE_JSON_DECLARED_CODEC(workspace_document::Request);
BASE_JSON_DECLARED_CODEC(workspace_document::Page);

template <>
struct base::json::Codec<workspace_document::Document> {
  static constexpr std::string_view expecting = "a document";
  static bool read(const Value& v, workspace_document::Document& out, ReadContext& cx) {
    return Codec<workspace_document::Surface>::read(v, out.surface, cx);
  }
  template <class Sink>
  static void write(Sink& s, const workspace_document::Document& x) {
    Codec<workspace_document::Surface>::write(s, x.surface);
  }
};
