// The JSON form of the engine's records, instantiated here once (see engine_records.hpp).

#include <array>

#include "base/json/ids_codec.hpp"
#include "manager_state/engine_records.hpp"

namespace manager {

using base::json::field;

// Maps the engine's records to JSON and back. The json_record overloads describe plain records as
// lists of keys and members, and the codec definitions further down are built from them.
// CommandEffect is a variant, so it has a handwritten codec instead, which picks the case by its
// single key and hands LaunchWorker and NeedsAttention to their own record descriptions. Reading
// and writing of an effect are separate code and must be changed together.
inline auto json_record(base::json::tag<Delivery>) {
  using R = Delivery;
  // The fields marked or_default() may be absent from the input: a delivery without "retry_after"
  // reads as 0. A field added later needs the same mark if states stored before it are still to
  // load.
  return base::json::record<R>(
             field("id", &R::id), field("workspace_id", &R::workspace_id),
             field("target_agent_id", &R::target_agent_id), field("process_generation", &R::process_generation),
             field("session_id", &R::session_id), field("request_id", &R::request_id),
             field("provider_turn_id", &R::provider_turn_id), field("task_id", &R::task_id),
             field("task_attempt", &R::task_attempt), field("kind", &R::kind), field("state", &R::state),
             field("payload", &R::payload), field("last_error", &R::last_error), field("retry_of", &R::retry_of),
             field("sender_agent_id", &R::sender_agent_id), field("correlation_id", &R::correlation_id),
             field("correlation_hop", &R::correlation_hop).or_default(),
             field("reply_to_delivery_id", &R::reply_to_delivery_id),
             field("context_included_at_ms", &R::context_included_at_ms),
             field("unsent_retries", &R::unsent_retries).or_default(),
             field("retry_after", &R::retry_after).or_default())
      .named("Delivery")
      .deny_unknown()
      .positional();
}

inline auto json_record(base::json::tag<PendingManagerEvent>) {
  using R = PendingManagerEvent;
  // Only occurrence_count carries a default here, so an event without that key reads as 0
  // occurrences.
  return base::json::record<R>(
             field("id", &R::id), field("manager_id", &R::manager_id), field("summary", &R::summary),
             field("acknowledged", &R::acknowledged), field("trigger_kind", &R::trigger_kind),
             field("subject_id", &R::subject_id), field("subject_revision", &R::subject_revision),
             field("occurrence_count", &R::occurrence_count).or_default(),
             field("first_triggered_at_ms", &R::first_triggered_at_ms),
             field("last_triggered_at_ms", &R::last_triggered_at_ms),
             field("wake_blocked_reason", &R::wake_blocked_reason), field("delivery_id", &R::delivery_id),
             field("control_delivery_id", &R::control_delivery_id))
      .named("PendingManagerEvent")
      .deny_unknown()
      .positional();
}

inline auto json_record(base::json::tag<LaunchWorker>) {
  using R = LaunchWorker;
  // This description has no codec definition of its own below; the CommandEffect codec reaches it
  // through record_shape, for reading and writing alike.
  return base::json::record<R>(field("template_id", &R::template_id), field("group_id", &R::group_id),
                               field("display_name", &R::display_name), field("task_id", &R::task_id))
      .named("LaunchWorker")
      .deny_unknown()
      .positional();
}

inline auto json_record(base::json::tag<NeedsAttention>) {
  using R = NeedsAttention;
  // Used like LaunchWorker, as the value under the case name of an effect.
  return base::json::record<R>(field("manager_id", &R::manager_id), field("message", &R::message))
      .named("NeedsAttention")
      .deny_unknown()
      .positional();
}

// Unknown keys are skipped with their values.
inline auto json_record(base::json::tag<LaunchIntent>) {
  using R = LaunchIntent;
  // Leniency covers the keys of this record only. The effect inside is read by its own codec, so
  // an extra key next to "id" is skipped, while an extra key inside a LaunchWorker effect still
  // makes the read fail.
  return base::json::record<R>(
             field("initial_prompt", &R::initial_prompt), field("id", &R::id), field("effect", &R::effect),
             field("state", &R::state), field("error", &R::error), field("agent_id", &R::agent_id),
             field("assignment_complete", &R::assignment_complete).or_default(),
             field("room_manager", &R::room_manager).or_default(), field("requested_by", &R::requested_by),
             field("expected_manager_revision", &R::expected_manager_revision).or_default(),
             field("reasoning_effort", &R::reasoning_effort).or_default())
      .named("LaunchIntent")
      .positional();
}

inline auto json_record(base::json::tag<CommandOutcome>) {
  using R = CommandOutcome;
  // No field has a default, unlike in the other stored records.
  return base::json::record<R>(field("manager_id", &R::manager_id), field("decision_id", &R::decision_id),
                               field("command_id", &R::command_id),
                               field("canonical_payload", &R::canonical_payload), field("success", &R::success),
                               field("message", &R::message))
      .named("CommandOutcome")
      .deny_unknown()
      .positional();
}

namespace {

// Indexed by CommandEffect::index(), so the order must be that of the variant's alternatives. The
// same list supplies the expected names in the unknown-variant error, but read compares against
// its own literals, so a new alternative has to be added there as well.
constexpr std::array<std::string_view, 3> effect_names = {"Dispatch", "LaunchWorker", "NeedsAttention"};
constexpr std::string_view effect_expecting = "enum CommandEffect";

// One template serves all three write overloads at the end, so text, value and event output cannot
// drift apart in form.
template <class Sink>
void write_effect(Sink& s, const CommandEffect& effect) {
  s.begin_object();
  // A NeedsAttention effect has index 2 and so gets the key "NeedsAttention", which read uses to
  // choose the case.
  s.key(effect_names[effect.index()]);
  std::visit(
      [&](const auto& value) {
        using V = std::decay_t<decltype(value)>;
        // Dispatch is written as a bare number, because read expects an integer under that key and
        // not an object. The choice is made at compile time, so no record description is asked for
        // Dispatch, which has none.
        if constexpr (std::is_same_v<V, Dispatch>) s.integer(value.delivery_id);
        else base::json::detail::record_shape<V>().write(s, value);
      },
      effect);
  s.end_object();
}

}  // namespace

}  // namespace manager

// These stand outside the namespace and after the json_record overloads they rely on.
// CommandEffect is left out because its members are written by hand below.
BASE_JSON_DEFINE_CODEC(manager::Delivery)
BASE_JSON_DEFINE_CODEC(manager::PendingManagerEvent)
BASE_JSON_DEFINE_CODEC(manager::LaunchIntent)
BASE_JSON_DEFINE_CODEC(manager::CommandOutcome)

// Externally tagged: an object with exactly one key, the case name.
bool base::json::Codec<manager::CommandEffect>::read(const Value& v, manager::CommandEffect& out, ReadContext& cx) {
  using namespace manager;
  if (!v.is_object()) return cx.invalid_type(v, effect_expecting);
  const Object& object = v.get_object();
  // Refuses both {} and an object naming two cases. It must come before the next step, which takes
  // the first member without looking whether there is one.
  if (object.size() != 1) return cx.invalid_type(v, "map with a single key");
  const auto& member = *object.begin();
  const std::string_view name(member.key().data(), member.key().size());
  if (name == "Dispatch") {
    Dispatch dispatch;
    // The value is read into a local first, so out keeps its former content when the read fails.
    // at_key passes the case name along with the failure.
    if (!Codec<std::uint64_t>::read(member.value(), dispatch.delivery_id, cx)) return cx.at_key(name);
    out = dispatch;
    return true;
  }
  if (name == "LaunchWorker") {
    LaunchWorker launch;
    // Calls the record description directly, the counterpart of the other branch in write_effect.
    if (!detail::record_shape<LaunchWorker>().read(member.value(), launch, cx)) return cx.at_key(name);
    out = std::move(launch);
    return true;
  }
  if (name == "NeedsAttention") {
    NeedsAttention attention;
    if (!detail::record_shape<NeedsAttention>().read(member.value(), attention, cx)) return cx.at_key(name);
    out = std::move(attention);
    return true;
  }
  // Names are compared exactly, so "dispatch" in lower case ends up here too. The message quotes
  // the name found and lists the accepted ones from effect_names.
  return cx.fail_at_key(name, "unknown variant `" + std::string(name) + "`, expected " + detail::one_of(effect_names));
}

void base::json::Codec<manager::CommandEffect>::write(TextWriter& s, const manager::CommandEffect& x) {
  manager::write_effect(s, x);
}

void base::json::Codec<manager::CommandEffect>::write(ValueBuilder& s, const manager::CommandEffect& x) {
  manager::write_effect(s, x);
}

void base::json::Codec<manager::CommandEffect>::write(EventSink& s, const manager::CommandEffect& x) {
  manager::write_effect(s, x);
}
