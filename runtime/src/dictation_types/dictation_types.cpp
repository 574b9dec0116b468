/*
 * Cleans recognised text and joins it to an input under a byte limit, and rewrites that input as a
 * live transcript grows. append does the cleaning, spacing and limit check. LiveDraft runs it on a
 * copy, so a refusal leaves the caller's input alone. update stores the text it started from and
 * its last result, and finish_on_edit needs both to bring in a later transcript after the user has
 * typed on. The rest checks targets and preferences and times the reveal of a text.
 */
#include "dictation_types/dictation_types.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/text.hpp"

namespace dictation {
namespace {

constexpr std::size_t kMaxTargetPart = 512;
constexpr std::array<std::string_view, 6> kBusyPhases = {"preparing",    "recording",  "uploading",
                                                          "transcribing", "installing", "verifying"};
constexpr std::array<std::string_view, 5> kPushKeys = {"F6", "F7", "F8", "F9", "F10"};
constexpr std::size_t kMaxLanguage = 16;
constexpr std::size_t kMaxDevice = 512;
constexpr double kRevealSeconds = 0.35;

bool valid_part(std::string_view part) {
  return !part.empty() && part.size() <= kMaxTargetPart && !base::text::has_control(part);
}

// Drops control characters; a terminal line turns every white space into one plain space.
std::string clean_piece(std::string_view piece, bool terminal) {
  std::string out;
  out.reserve(piece.size());
  for (std::size_t at = 0; at < piece.size();) {
    const auto [ch, length] = base::text::decode_at(piece, at);
    at += length;
    // This test comes before the control test, so a tab or line break in a terminal line still
    // separates two words instead of vanishing.
    if (terminal && base::text::is_white_space(ch)) {
      out += ' ';
    } else if (!base::text::is_control(ch) || (!terminal && (ch == U'\t' || ch == U'\n'))) {
      base::text::append_utf8(out, ch);
    }
  }
  return out;
}

bool ends_in_space(std::string_view text) {
  // Steps back over the trailing bytes of the last character, so a white space of several bytes is
  // decoded whole.
  std::size_t start = text.size();
  while (start > 0 && !base::text::is_char_boundary(text, start - 1)) --start;
  if (start == 0) return false;
  return base::text::is_white_space(base::text::decode_at(text, start - 1).first);
}

std::size_t limit_for(bool terminal) { return terminal ? kMaxTerminalBytes : kMaxInputBytes; }

}  // namespace

bool Target::valid() const {
  return valid_part(workspace) && valid_part(entity) && valid_part(input) && valid_part(generation);
}

bool Target::terminal() const { return input.starts_with("terminal"); }

Status Status::at(std::string_view phase, std::string message) {
  return Status{std::string(phase), std::move(message), std::nullopt, 0.0f, 0.0f};
}

bool Status::busy(std::string_view phase) {
  return std::find(kBusyPhases.begin(), kBusyPhases.end(), phase) != kBusyPhases.end();
}

std::optional<std::string> Preferences::validate() const {
  if (engine != "whisper" && engine != "streaming-en") return "Unknown speech engine";
  if (silence_seconds < kMinSilence || silence_seconds > kMaxSilence) {
    return "Silence wait must be " + std::to_string(kMinSilence) + " to " + std::to_string(kMaxSilence) + " seconds";
  }
  if (model != "base" && model != "small" && model != "large-v3-turbo-q8_0") {
    return "Choose multilingual base, small or large-v3-turbo";
  }
  // An empty code passes, since all_of holds for no characters. Capitals and digits fail, so
  // "pt-br" is accepted and "pt-BR" is not.
  const bool language_ok = language.size() <= kMaxLanguage &&
                           std::all_of(language.begin(), language.end(),
                                       [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
  if (!language_ok) return "Use an ISO language code such as pt, ja, en, or leave it empty for automatic detection";
  const bool key_ok = std::find(kPushKeys.begin(), kPushKeys.end(), push_key) != kPushKeys.end();
  if (!key_ok || device.size() > kMaxDevice) return "Invalid microphone/shortcut preference";
  return std::nullopt;
}

Preferences Preferences::migrate_defaults() const {
  Preferences out = *this;
  // Only revision 0 is rewritten; at revision 1 the engine and model are the user's own choice and
  // stay.
  if (out.engine_defaults_revision == 0) {
    out.engine = "whisper";
    out.model = "base";
    out.engine_defaults_revision = 1;
  }
  return out;
}

void TextReveal::set(std::string text, double now) {
  // Setting the same text again must not restart the clock, or repeated calls would hold the
  // reveal back.
  if (text == full) return;
  // Keeps the visible length, not the common beginning: with 10 characters shown, the first 10 of
  // the new text appear at once, even where the wording changed.
  const std::size_t keep = std::min(base::text::char_count(text), base::text::char_count(shown));
  shown = std::string(base::text::first_chars(text, keep));
  from = keep;
  full = std::move(text);
  started = now;
}

std::string_view TextReveal::advance(bool immediate, double now) {
  const std::size_t total = base::text::char_count(full);
  std::size_t count = total;
  if (!immediate) {
    const double fraction = std::clamp((now - started) / kRevealSeconds, 0.0, 1.0);
    const std::size_t hidden = total > from ? total - from : 0;
    // With 10 of 30 characters kept, 0.175 s gives 10 + ceil(20 * 0.5) = 20. Rounding up shows the
    // last character no later than the end of the interval.
    count = from + static_cast<std::size_t>(std::ceil(static_cast<double>(hidden) * fraction));
  }
  shown = std::string(base::text::first_chars(full, count));
  // The view points into shown and is valid only until shown is next changed.
  return shown;
}

base::Result<bool> append(std::string& text, std::string_view piece, bool terminal) {
  if (piece.size() > kMaxPieceBytes) return base::fail("Transcription exceeds the text limit");
  const std::string cleaned = clean_piece(piece, terminal);
  const std::string_view trimmed = base::text::trim(cleaned);
  if (trimmed.empty()) return false;
  const bool space = !text.empty() && !ends_in_space(text);
  // Measured before text is touched. "hello" and " world " need 5 + 1 + 5 = 11 bytes; a result
  // exactly at the limit is accepted.
  const std::size_t length = text.size() + (space ? 1 : 0) + trimmed.size();
  if (length > limit_for(terminal)) {
    return base::fail("The draft is full. Shorten it, then insert the transcription again");
  }
  if (space) text += ' ';
  text += trimmed;
  return true;
}

base::Status LiveDraft::update(std::string& input, std::string_view transcript, bool terminal) {
  if (base && input != written) return base::fail("Dictation stopped because you edited the draft; your edits were kept");
  std::string start = base ? *base : input;
  // Every transcript is joined to the starting text, not to the last result: after "Hi the", the
  // transcript "the cat" gives "Hi the cat". An empty transcript puts the starting text back.
  std::string built = start;
  if (auto added = append(built, transcript, terminal); !added) return base::fail(added.error());
  // The draft's state changes only after append has succeeded, so a refused update leaves the
  // previous one in force.
  base = std::move(start);
  written = built;
  input = std::move(built);
  return base::ok();
}

void LiveDraft::finish_on_edit(std::string& input, std::string_view transcript, bool terminal) const {
  // Text typed after the dictated part is kept; an edit inside that part ends the attempt.
  if (!base || !input.starts_with(written)) return;
  std::string built = *base;
  if (auto added = append(built, transcript, terminal); !added) return;
  // The new transcript may only extend what was written. With written "Hi the" and input "Hi
  // the!", "the cat" gives "Hi the cat!", while "a cat" changes nothing. written itself stays as
  // it was, so a second call would take the added words for typed ones.
  if (!built.starts_with(written)) return;
  const std::string_view continuation = std::string_view(input).substr(written.size());
  if (built.size() + continuation.size() > limit_for(terminal)) return;
  built += continuation;
  input = std::move(built);
}

}  // namespace dictation
