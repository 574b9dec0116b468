#pragma once
// The small vocabulary every part of dictation shares: which text input a recording writes into
// (`Target`), what a job reports (`Status`), the Voice preferences, how recognised text is revealed
// and how a live draft rewrites an input while the user speaks. Plain data and pure functions; the
// callers own the values and decide which thread they live on.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/codec.hpp"
#include "base/result.hpp"

namespace dictation {

// Largest piece of recognised text accepted at once, and the largest input texts a draft may build.
inline constexpr std::size_t kMaxPieceBytes = 16384;
inline constexpr std::size_t kMaxInputBytes = 65536;
inline constexpr std::size_t kMaxTerminalBytes = 16383;

// The identity of one text input that dictation may write into. `generation` changes when the item
// behind the input is replaced, so text recorded for an earlier owner never lands in a later one.
struct Target {
  std::string workspace;
  std::string entity;
  std::string input;
  std::string generation;

  // Integers are written in decimal; texts are copied unchanged.
  template <class W, class E, class I, class G>
  static Target make(const W& workspace, const E& entity, const I& input, const G& generation) {
    return Target{part(workspace), part(entity), part(input), part(generation)};
  }
  // Each part 1 to 512 bytes without control characters: required of targets from outside.
  bool valid() const;
  // The input begins with "terminal": single-line text with the lower length limit.
  bool terminal() const;
  bool operator==(const Target&) const = default;

 private:
  static std::string part(std::uint64_t value) { return std::to_string(value); }
  static std::string part(std::string_view text) { return std::string(text); }
  template <std::integral N>
    requires(!std::same_as<N, std::uint64_t>)
  static std::string part(N value) {
    return std::to_string(static_cast<std::uint64_t>(value));
  }
};

inline auto json_record(base::json::tag<Target>) {
  using base::json::field;
  return base::json::record<Target>(field("entity", &Target::entity), field("generation", &Target::generation),
                                    field("input", &Target::input), field("workspace", &Target::workspace))
      .named("Target")
      .deny_unknown();
}

// What a dictation or installation job reports at one moment.
struct Status {
  std::string phase;
  std::string message;
  std::optional<std::string> text;
  float progress = 0.0f;
  float seconds = 0.0f;

  static Status at(std::string_view phase, std::string message);
  // "preparing", "recording", "uploading", "transcribing", "installing" or "verifying".
  static bool busy(std::string_view phase);
  bool busy() const { return busy(phase); }
  bool operator==(const Status&) const = default;
};

// The user's Voice dictation settings, stored as "settings.json" in the dictation folder.
struct Preferences {
  bool enabled = true;
  bool auto_send = true;
  std::uint8_t silence_seconds = 15;
  bool allow_remote = true;
  std::string model = "base";
  std::string engine = "whisper";
  std::uint8_t engine_defaults_revision = 1;
  std::string language;
  std::string device;
  std::string push_key = "F8";
  bool ctrl = false;
  bool shift = false;
  bool alt = false;

  static constexpr std::uint8_t kMinSilence = 3;
  static constexpr std::uint8_t kMaxSilence = 16;

  // Nothing, or the first failed check's sentence.
  std::optional<std::string> validate() const;
  // Brings revision 0 records to the current engine defaults.
  Preferences migrate_defaults() const;
  bool operator==(const Preferences&) const = default;
};

inline auto json_record(base::json::tag<Preferences>) {
  using base::json::field;
  return base::json::record<Preferences>(
             field("enabled", &Preferences::enabled).or_default(),
             field("auto_send", &Preferences::auto_send).or_default(),
             field("silence_seconds", &Preferences::silence_seconds).or_default(),
             field("allow_remote", &Preferences::allow_remote).or_default(),
             field("model", &Preferences::model).or_default(), field("engine", &Preferences::engine).or_default(),
             // A record written before the engine defaults existed reads as revision 0 and is migrated.
             field("engine_defaults_revision", &Preferences::engine_defaults_revision).or_default(std::uint8_t{0}),
             field("language", &Preferences::language).or_default(), field("device", &Preferences::device).or_default(),
             field("push_key", &Preferences::push_key).or_default(), field("ctrl", &Preferences::ctrl).or_default(),
             field("shift", &Preferences::shift).or_default(), field("alt", &Preferences::alt).or_default())
      .named("Preferences");
}

// Reveals a growing text over 0.35 s from where the previous text stood. Counts are characters.
struct TextReveal {
  std::string full;
  std::string shown;
  double started = 0.0;
  std::size_t from = 0;

  void set(std::string text, double now);
  std::string_view advance(bool immediate, double now);
};

// What a live dictation has written into one input. While `base` is present the input is expected
// to hold exactly `written`; any difference means the user has edited it.
struct LiveDraft {
  std::string written;
  std::optional<std::string> base;

  base::Status update(std::string& input, std::string_view transcript, bool terminal);
  void finish_on_edit(std::string& input, std::string_view transcript, bool terminal) const;
};

// Joins a piece of recognised text to `text` with one separating space: true when added, false
// when the piece holds nothing; the text is unchanged on refusal and when nothing was added.
base::Result<bool> append(std::string& text, std::string_view piece, bool terminal);

}  // namespace dictation
