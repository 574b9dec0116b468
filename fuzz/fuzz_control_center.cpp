// Feeds arbitrary documents to the control-centre projection. Whatever the document holds, `build`
// must answer with a projection or the budget sentence; a projection has the nineteen root keys in
// byte order at every level, a revision that is the digest of the accepted attempt, action-required
// items in their sort order, and the same revision when built again.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/hash.hpp"
#include "base/json/access.hpp"
#include "control_center/control_center.hpp"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool keys_sorted(const base::json::Value& value) {
  if (const auto* array = value.if_array()) {
    for (const auto& element : *array)
      if (!keys_sorted(element)) return false;
    return true;
  }
  const auto* object = value.if_object();
  if (!object) return true;
  std::string_view previous;
  bool first = true;
  for (const auto& member : *object) {
    const std::string_view key(member.key());
    if (!first && !(previous < key)) return false;
    first = false;
    previous = key;
    if (!keys_sorted(member.value())) return false;
  }
  return true;
}

void check_items_ordered(const base::json::Value& list) {
  const auto* items = base::json::at_pointer(list, "/items");
  if (!items || !items->is_array()) fail("a counted list without items");
  for (std::size_t k = 1; k < items->get_array().size(); ++k) {
    const auto& before = items->get_array()[k - 1].get_object();
    const auto& after = items->get_array()[k].get_object();
    if (control_center::action_key(after) < control_center::action_key(before)) fail("items out of order");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = base::json::parse(text);
  if (!document) return 0;
  const base::TestClock clock;
  auto projection = control_center::build(*document, std::string_view("0000000000000000"), clock);
  if (!projection) {
    if (projection.error().rfind("Control-center projection exceeds its 245760 byte internal response budget (", 0) != 0)
      fail(projection.error().c_str());
    return 0;
  }
  const base::json::Value root(*projection);
  if (projection->size() != 19) fail("the root does not have nineteen keys");
  if (!keys_sorted(root)) fail("keys out of byte order");
  check_items_ordered(projection->at("needs_me"));
  check_items_ordered(projection->at("blocked"));

  bool matched = false;
  for (const auto& limits : control_center::limit_sets) {
    const std::string attempt = base::json::compact_text(base::json::Value(control_center::build_with_limits(*document, limits)));
    if (attempt.size() > control_center::response_budget) continue;
    matched = base::fnv1a64_hex(attempt) == projection->at("revision").as_string();
    break;
  }
  if (!matched) fail("the revision is not the digest of the first attempt that fits");

  auto again = control_center::build(*document, std::nullopt, clock);
  if (!again || again->at("revision") != projection->at("revision")) fail("the revision is not stable");
  return 0;
}
