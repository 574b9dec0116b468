/*
 * Takes one plan request from its shape check to a JSON answer. plan_dispatch validates first,
 * turns away the operations it does not serve, applies the permission and size checks to write and
 * append, and then calls the plans functions and passes their result to an answer builder. Errors
 * from the plans functions are returned as refusals, while a revision conflict becomes a normal
 * answer that carries the current revision. That revision is what ties one call to the next: the
 * caller sends it back to show which content it has seen.
 */
#include "coordination/plan.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "plans/plans.hpp"

namespace coordination {
namespace {

namespace json = base::json;

// The match is exact and case-sensitive. A name added here alone would be checked by validate's
// last branch as if it were status or links, and would then fall through plan_dispatch to the
// listing.
bool is_operation(std::string_view op) {
  return op == "list" || op == "read" || op == "write" || op == "append" || op == "status" || op == "links";
}

// Builds from pointer and length because a string_view need not end in a null character.
json::Value text(std::string_view s) { return json::Value(json::String(s.data(), s.size())); }

// Keys are inserted in ascending order already; sorting keeps the promise if one is added
// out of order later.
json::Value answer(json::Object object) {
  json::Value value(std::move(object));
  json::sort_keys(value);
  return value;
}

json::Value list_answer(const plans::Listing& listing) {
  json::Array items;
  items.reserve(listing.entries.size());
  for (const plans::Entry& entry : listing.entries) {
    json::Object item;
    item["bytes"] = entry.bytes;
    item["name"] = text(entry.name);
    // An entry without a revision keeps the key with a null value, so each item has the same five
    // keys.
    item["revision"] = entry.revision ? text(*entry.revision) : json::Value(nullptr);
    item["title"] = text(entry.title);
    item["updated"] = entry.modified;
    items.emplace_back(std::move(item));
  }
  json::Object object;
  object["detail"] = text(fmt::format("Plans live at {}/<name>.md relative to this workspace folder.", plans::folder_name));
  object["folder"] = text(plans::folder_name);
  object["plans"] = std::move(items);
  object["truncated"] = listing.truncated;
  return answer(std::move(object));
}

json::Value read_answer(const plans::Chunk& chunk) {
  json::Object object;
  object["bytes"] = chunk.total_bytes;
  object["content"] = text(chunk.content);
  // The sentence follows eof. For an unfinished plan the caller sends next_offset as the offset of
  // its next read; a different revision means the chunks would come from different contents, hence
  // the restart at 0.
  object["detail"] = text(chunk.eof ? "Complete." : "Pass next_offset to continue; restart at 0 if revision changes.");
  object["effective_limit"] = chunk.effective_limit;
  object["eof"] = chunk.eof;
  object["name"] = text(chunk.name);
  object["next_offset"] = chunk.next_offset;
  object["offset"] = chunk.offset;
  object["revision"] = text(chunk.revision);
  object["title"] = text(chunk.title);
  return answer(std::move(object));
}

// Shared by the outcomes of write and append. content_matches appears in the answer only when a
// value is passed, which the write conflict does; a missing key therefore means "not compared",
// not false.
json::Value status_answer(std::string_view status, std::string_view name, std::string_view revision,
                          std::string_view detail, std::optional<bool> content_matches = std::nullopt) {
  json::Object object;
  if (content_matches) object["content_matches"] = *content_matches;
  object["detail"] = text(detail);
  object["name"] = text(name);
  object["revision"] = text(revision);
  object["status"] = text(status);
  return answer(std::move(object));
}

// The two refusals that come before any name check of write and append.
base::Status may_change(bool may_write, const Plan& plan) {
  // Permission comes first, so a read-only conversation is told about that even when its content
  // is also too large.
  if (!may_write)
    return base::fail(
        "This conversation is read-only; plans can be read but not written. Ask the user to enable workspace edits.");
  // The size is in bytes, not characters: 8192 pass, 8193 are refused, and the message shows 8192
  // / 1024 = 8 KiB.
  if (plan.content.size() > max_call_content_bytes)
    return base::failf(
        "Content is limited to {} KiB per call and this request is larger. Replacing a whole document through this "
        "tool is not supported: edit {}/<name>.md with your normal file tools in this workspace folder, or ask the "
        "user to save it in the Plans editor.",
        max_call_content_bytes / 1024, plans::folder_name);
  return base::ok();
}

// Relies on validate having let through exactly one of name and title. A title is turned into a
// file name by slug, whereas a given name has to pass validate_name as it stands.
base::Result<json::Value> write_plan(std::string_view folder, const Plan& plan) {
  std::optional<std::string_view> expected;
  auto name = plan.name.empty() ? plans::slug(plan.title) : plans::validate_name(plan.name);
  if (!name) return base::fail(std::move(name.error()));
  // The revision stays nullopt when none was sent, so that plans::write can tell "no revision
  // given" from a revision that does not match.
  if (!plan.name.empty() && !plan.expected_revision.empty()) expected = plan.expected_revision;
  auto outcome = plans::write(folder, *name, plan.content, expected);
  if (!outcome) return base::fail(std::move(outcome.error()));
  if (const auto* created = std::get_if<plans::Created>(&*outcome))
    return status_answer("created", *name, created->revision,
                         fmt::format("Created {}/{}.md", plans::folder_name, *name));
  if (const auto* replaced = std::get_if<plans::Replaced>(&*outcome))
    return status_answer("replaced", *name, replaced->revision, "Whole document replaced atomically.");
  // Created and Replaced have returned by now. std::get throws if the variant holds another type,
  // so a new outcome has to be handled above this line.
  const auto& conflict = std::get<plans::WriteConflict>(*outcome);
  return status_answer("conflict", *name, conflict.current_revision,
                       conflict.content_matches
                           ? "Nothing was written. The file already contains exactly this content, which does not "
                             "prove this call wrote it; re-read before assuming authorship."
                           : "Nothing was written. Read the plan at this revision, then retry with it.",
                       conflict.content_matches);
}

// Takes only an existing name, never a title, and passes the revision on as plain text because
// validate has already refused an empty one.
base::Result<json::Value> append_plan(std::string_view folder, const Plan& plan) {
  auto name = plans::validate_name(plan.name);
  if (!name) return base::fail(std::move(name.error()));
  auto outcome = plans::append(folder, *name, plan.content, plan.expected_revision);
  if (!outcome) return base::fail(std::move(outcome.error()));
  if (const auto* appended = std::get_if<plans::Appended>(&*outcome))
    return status_answer("appended", *name, appended->revision, "Appended once. For another block, use this revision.");
  return status_answer("conflict", *name, std::get<plans::AppendConflict>(*outcome).current_revision,
                       "Nothing was appended because the plan moved on. If your earlier attempt was unconfirmed, read "
                       "the plan to see whether it landed, then retry with the current revision. Retrying with the "
                       "old revision can never append twice.");
}

}  // namespace

// The rules run in order and the first failure is returned. The operation check has to stay first,
// since the last else below treats what remains as status or links.
base::Status Plan::validate() const {
  if (!is_operation(operation)) return base::fail("Choose operation list, read, write, append, status or links");
  if (expected_revision.size() > max_expected_revision_bytes)
    return base::fail("expected_revision is a 16-character revision from list, read or write");
  // An explicit limit of 0 counts as a range, because the optional is set; an explicit offset of 0
  // cannot be told from a missing one.
  const bool no_range = offset == 0 && !limit;
  if (operation == "list") {
    if (!name.empty() || !title.empty() || !expected_revision.empty() || !content.empty() || !no_range)
      return base::fail("List takes no other arguments");
  } else if (operation == "read") {
    if (name.empty()) return base::fail("Supply the plan name to read; call list first");
    if (!content.empty() || !title.empty()) return base::fail("Read takes name, offset and limit only");
  } else if (operation == "write") {
    // The two sides are equal when both texts are given and when both are missing, so this one
    // test refuses both cases.
    if (name.empty() == title.empty()) return base::fail("Supply title to create a new plan, or name to write an existing one");
    if (base::text::is_blank(content)) return base::fail("Supply the plan content");
    if (!title.empty() && !expected_revision.empty())
      return base::fail("Creating from a title cannot carry expected_revision; use name to replace");
    if (!no_range) return base::fail("Write takes no offset or limit");
  } else if (operation == "append") {
    if (name.empty()) return base::fail("Supply the plan name to append to");
    if (base::text::is_blank(content)) return base::fail("Supply the text to append");
    if (expected_revision.empty()) return base::fail("Append requires expected_revision; read the plan to obtain it");
    if (!title.empty() || !no_range) return base::fail("Append takes name, content and expected_revision only");
  } else {
    if (name.empty()) return base::fail("Supply the plan name; call list first");
    if (!title.empty() || !content.empty() || !expected_revision.empty() || !no_range)
      return base::fail("Status and links take only a plan name");
  }
  return base::ok();
}

base::Result<json::Value> plan_dispatch(std::string_view workspace_folder, bool may_write, const Plan& plan) {
  if (auto valid = plan.validate(); !valid) return base::fail(std::move(valid.error()));
  // Checked after validate, so a status call without a name gets the shape error and a well-formed
  // one gets this refusal.
  if (plan.operation == "status" || plan.operation == "links")
    return base::fail("Plan lifecycle status and task links require the Deskloom owner context");
  if (plan.operation == "write" || plan.operation == "append") {
    // Both checks pass before any plans function runs, so a refused call does not reach the files.
    if (auto allowed = may_change(may_write, plan); !allowed) return base::fail(std::move(allowed.error()));
    return plan.operation == "write" ? write_plan(workspace_folder, plan) : append_plan(workspace_folder, plan);
  }
  if (plan.operation == "read") {
    // Only a missing limit becomes 32768; an explicit 0 is passed on as 0.
    auto chunk = plans::read(workspace_folder, plan.name, plan.offset, plan.limit.value_or(default_read_limit));
    if (!chunk) return base::fail(std::move(chunk.error()));
    return read_answer(*chunk);
  }
  // Only "list" gets here, since validate has refused unknown names and the other five have
  // returned above.
  auto listing = plans::list_hashed(workspace_folder);
  if (!listing) return base::fail(std::move(listing.error()));
  return list_answer(*listing);
}

}  // namespace coordination
