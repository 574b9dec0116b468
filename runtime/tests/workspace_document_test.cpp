// Document surfaces, their keys, and the paged snapshot read: the owner's page cutting and cache,
// the viewer's reassembly with its digest check.

#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "workspace_document/document.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace workspace_document_test {

namespace {

using namespace workspace_document;

// Stops no test by itself: a text that is refused is reported with its error as a non-fatal
// failure, and an empty Document goes back so that the caller can carry on. The fatal ASSERT
// macros cannot stand here, because they return without a value.
Document doc(std::string_view text) {
  auto d = read_document(text);
  EXPECT_TRUE(d) << text << ": " << (d ? "" : d.error());
  return d ? *d : Document{};
}

TEST(WorkspaceDocument, ReadsEverySurfaceAndWritesItsKey) {
  struct Case {
    const char* text;
    const char* key;  // empty: refused
  };
  // The key has a fixed member order whatever order was read, and a missing scroll is written as
  // 0. An unknown member is dropped for notifications but refuses a plan. The agent
  // 18446744073709551615 is the largest unsigned 64-bit number; it must come back digit for digit,
  // which a detour through a double would not allow.
  const Case cases[] = {
      {R"({"surface":"terminal","agent":7})", R"({"surface":"terminal","agent":7,"scroll":0})"},
      {R"({"scroll":2,"agent":7,"surface":"terminal"})", R"({"surface":"terminal","agent":7,"scroll":2})"},
      {R"({"surface":"notifications","x":1})", R"({"surface":"notifications"})"},
      {R"({"surface":"plan"})", ""},
      {R"({"surface":"plan","name":"a.md","x":1})", ""},
      {R"({"surface":"conversation","agent":-1})", ""},
      {R"({"surface":"conversation","agent":1.5})", ""},
      {R"({"surface":"conversation","agent":"1"})", ""},
      {R"({"surface":"conversation","agent":18446744073709551615})",
       R"({"surface":"conversation","agent":18446744073709551615})"},
      {R"({"surface":"image","path":"p.png","agent":3})", R"({"surface":"image","agent":3,"path":"p.png"})"},
      {R"({"surface":"git_diff","path":"a","path":"b"})", ""},
      {R"({"surface":"nothing"})", ""},
      {R"({"agent":1})", ""},
  };
  for (const Case& c : cases) {
    auto d = read_document(c.text);
    if (!*c.key) {
      EXPECT_FALSE(d) << c.text;
    } else {
      // This must be fatal, since the next line reads through the result.
      ASSERT_TRUE(d) << c.text << ": " << d.error();
      EXPECT_EQ(d->key(), c.key);
    }
  }
  // Equality follows what was kept, not the text: the dropped x makes no difference, while a
  // scroll of 1 against the default 0 does.
  EXPECT_EQ(doc(R"({"surface":"notifications","x":1})"), doc(R"({"surface":"notifications"})"));
  EXPECT_FALSE(doc(R"({"surface":"terminal","agent":7})") == doc(R"({"surface":"terminal","agent":7,"scroll":1})"));
}

Request request(std::optional<std::string> revision, std::uint64_t offset, std::uint64_t limit) {
  return Request{doc(R"({"surface":"manager"})"), std::move(revision), offset, limit};
}

TEST(WorkspaceDocument, PagesAreCutWithinTheirBounds) {
  // The limit must lie in 1 to 12288. An offset equal to the total, 30000, still gives a valid
  // empty page that carries the total; 30001 is refused.
  const std::string snapshot(30000, 'x');
  EXPECT_EQ(page(request({}, 0, 0), snapshot).error(), "Invalid document page bounds");
  EXPECT_EQ(page(request({}, 0, 12289), snapshot).error(), "Invalid document page bounds");
  EXPECT_EQ(page(request({}, 0, 12288), snapshot)->bytes.size(), 12288u);
  auto end = page(request({}, 30000, 12288), snapshot);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->bytes.empty());
  EXPECT_EQ(end->total, 30000u);
  EXPECT_EQ(page(request({}, 30001, 12288), snapshot).error(), "Invalid document page bounds");
  // A revision is the snapshot's SHA-256 in 64 hex digits, so 64 zeros have the right shape but
  // name other content.
  EXPECT_EQ(page(request(std::string(64, '0'), 0, 10), snapshot).error(),
            "Document changed; restart from its current revision");
  // The offset 24576 is two full pages, so the third is cut short at the 5424 bytes left.
  EXPECT_EQ(page(request(base::sha256_hex(snapshot), 24576, 12288), snapshot)->bytes.size(), 30000u - 24576u);
}

TEST(WorkspaceDocument, CacheExpiresEvictsAndReplacesSnapshots) {
  SnapshotCache cache;
  int renders = 0;
  // The renderer it returns counts its calls in renders and holds its own copy of body, because
  // the parameter is gone by the time the cache calls it.
  auto render = [&](std::string body) {
    return [&renders, body](const Document&) -> base::Result<std::string> {
      ++renders;
      return body;
    };
  };
  auto first = cache.read("k", request({}, 0, 12288), 1000, render("one"));
  ASSERT_TRUE(first);
  // Only a read from offset 0 may come without a revision. A later offset must name the snapshot
  // it continues, or pages of two renderings could be mixed.
  EXPECT_EQ(cache.read("k", request({}, 5, 10), 1000, render("x")).error(), "Continuation needs a snapshot revision");
  // The stamp is 1000, so this read comes at an age of 59999 and is served from the cache; at
  // 60000 the snapshot has expired. Reading does not renew the stamp, or the read at 61000 would
  // still succeed.
  EXPECT_TRUE(cache.read("k", request(first->revision, 0, 10), 60999, render("x")));
  EXPECT_EQ(renders, 1);
  EXPECT_EQ(cache.read("k", request(first->revision, 0, 10), 61000, render("x")).error(),
            "Snapshot expired; restart the selected document");

  // The seventeenth key evicts the oldest stamp; of equal stamps the first key.
  SnapshotCache full;
  // k0 and k1 share the oldest stamp, 5, and the others have 10, so the eviction has a tie to
  // settle.
  for (int i = 0; i < 16; ++i)
    ASSERT_TRUE(full.read("k" + std::to_string(i), request({}, 0, 1), i < 2 ? 5 : 10, render("s")));
  ASSERT_TRUE(full.read("new", request({}, 0, 1), 10, render("s")));
  EXPECT_EQ(full.entries().size(), 16u);
  EXPECT_FALSE(full.entries().contains("k0"));
  EXPECT_TRUE(full.entries().contains("k1"));

  // Bytes alone evict too, below sixteen entries.
  SnapshotCache big;
  const std::string half(SnapshotCache::max_bytes / 2, 'b');
  ASSERT_TRUE(big.read("a", request({}, 0, 1), 1, render(half)));
  ASSERT_TRUE(big.read("b", request({}, 0, 1), 2, render(half)));
  ASSERT_TRUE(big.read("c", request({}, 0, 1), 3, render("c")));
  EXPECT_FALSE(big.entries().contains("a"));
  // The evicted half is no longer counted: b's half and the single byte of c remain.
  EXPECT_EQ(big.held_bytes(), half.size() + 1);

  // A fresh first read replaces the snapshot and its stamp; an old reader hears of the change.
  auto again = cache.read("k", request({}, 0, 12288), 70000, render("two"));
  ASSERT_TRUE(again);
  EXPECT_EQ(cache.entries().at("k").stamp, 70000u);
  // The old revision is the digest of "one" and the cache now holds "two". The reader is told of a
  // change and not of an expiry, since the entry itself is fresh.
  EXPECT_EQ(cache.read("k", request(first->revision, 0, 10), 70000, render("x")).error(),
            "Document changed; restart from its current revision");
  // The renderer's own error reaches the caller unchanged.
  EXPECT_EQ(cache.read("z", request({}, 0, 1), 70000, [](const Document&) -> base::Result<std::string> {
                  return base::fail("Workspace is no longer available");
                }).error(),
            "Workspace is no longer available");
  EXPECT_EQ(cache.read("z", request({}, 0, 1), 70000, render(std::string(snapshot_limit + 1, 'x'))).error(),
            "Document requires a streaming content view");
  // Neither the failed rendering nor the one a byte over snapshot_limit left an entry behind.
  EXPECT_FALSE(cache.entries().contains("z"));
}

TEST(WorkspaceDocument, AssemblyCollectsVerifiesAndRefusesOutOfSequencePages) {
  const std::string snapshot(20000, 'y');
  const std::string revision = base::sha256_hex(snapshot);
  // Each page is cut with the same revision. The 20000 bytes make two pages, of 12288 and 7712
  // bytes.
  auto page_at = [&](std::uint64_t offset) { return *page(request(revision, offset, 12288), snapshot); };
  Assembly assembly;
  EXPECT_EQ(assembly.apply(page_at(12288)).error(), "Document page sequence or revision changed");
  // The outer result says the page was accepted, the inner optional is still empty because bytes
  // are missing. This is why the finished text below is reached through two dereferences.
  EXPECT_FALSE(*assembly.apply(page_at(0)));
  auto done = assembly.apply(page_at(12288));
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(**done, snapshot);

  // Both pages carry the same false revision, so they pass the sequence check and only the digest
  // over the whole text can refuse them. The collected bytes are dropped with that refusal.
  Page bad = page_at(0);
  bad.revision = std::string(64, 'a');
  Page bad_end = page_at(12288);
  bad_end.revision = bad.revision;
  EXPECT_FALSE(*assembly.apply(bad));
  EXPECT_EQ(assembly.apply(bad_end).error(), "Document digest mismatch");
  EXPECT_EQ(assembly.collected(), 0u);

  Page oversized = page_at(0);
  oversized.bytes.resize(12289);
  EXPECT_EQ(assembly.apply(oversized).error(), "Invalid document page");
  // A page without bytes is refused while the total says 20000 are due; it is valid only for an
  // empty snapshot, which the single page below completes at once.
  Page empty = page_at(0);
  empty.bytes.clear();
  EXPECT_EQ(assembly.apply(empty).error(), "Invalid document page");

  Assembly nothing;
  auto empty_snapshot = nothing.apply(*page(request({}, 0, 12288), ""));
  ASSERT_TRUE(empty_snapshot && *empty_snapshot);
  EXPECT_EQ(**empty_snapshot, "");
}

TEST(WorkspaceDocument, RequestsAndPagesKeepTheirMemberOrder) {
  auto text = base::json::to_compact(request({}, 0, 12288));
  EXPECT_EQ(*text, R"({"document":{"surface":"manager"},"revision":null,"offset":0,"limit":12288})");
  // Bytes travel as an array of numbers, so 123 and 125 stand for the two characters "{}". A value
  // of 256 does not fit a byte and is refused below.
  Page p{doc(R"({"surface":"plans"})"), "ab", 0, 2, {123, 125}};
  EXPECT_EQ(*base::json::to_compact(p),
            R"({"document":{"surface":"plans"},"revision":"ab","offset":0,"total":2,"bytes":[123,125]})");
  EXPECT_FALSE(base::json::read<Page>(R"({"document":{"surface":"plans"},"revision":"ab","offset":0,"total":2})"));
  EXPECT_FALSE(base::json::read<Page>(
      R"({"document":{"surface":"plans"},"revision":"ab","offset":0,"total":2,"bytes":[256]})"));
  EXPECT_FALSE(base::json::read<Request>(R"({"document":{"surface":"plans"},"offset":0,"limit":1,"x":0})"));
  // An absent revision reads like the null that is written for it, while an unknown member refuses
  // the request.
  EXPECT_TRUE(base::json::read<Request>(R"({"document":{"surface":"plans"},"offset":0,"limit":1})"));
}

}  // namespace

}  // namespace workspace_document_test
