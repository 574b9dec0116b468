/*
 * Asks a provider's tool for its sign-in state and turns the answer into a Snapshot or one error
 * text. Codex is polled through a conversation until both of its replies are in; the other tools
 * run as a child process whose output is read under a limit, converted to UTF-8, redacted and
 * handed to the parser for that provider. Redaction comes before parsing, so the parsers see only
 * the redacted text. Claude's answer is parsed as JSON, while the others are first drawn on a
 * virtual terminal and read line by line. A parser that recognises nothing returns an empty
 * string, which probe_tool turns into an error.
 */
#include "account_status/account_status.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "accounts/environment_filters.hpp"
#include "base/fs/read_deadline.hpp"
#include "base/json/access.hpp"
#include "base/process/process.hpp"
#include "base/text.hpp"
#include "codex/conversation.hpp"
#include "profile/child_environment.hpp"
#include "profile/profile.hpp"
#include "rpc_process/rpc_process.hpp"
#include "terminal/screen.hpp"

namespace account_status {

namespace {

using provider_catalog::Provider;

constexpr std::string_view redacted = "[redacted]";

base::Result<Snapshot> probe_codex(const providers::Command& command, const std::filesystem::path& folder,
                                   const EnvPairs& environment, std::chrono::milliseconds deadline) {
  // Taken before the conversation starts, so a slow start uses up part of the wait. If it uses all
  // of it, the loop never runs and the check ends as incomplete.
  const auto until = std::chrono::steady_clock::now() + deadline;
  auto conversation =
      codex::Conversation::start_with_env(command, base::text::to_utf8_lossy(folder.string()), environment);
  if (!conversation) return base::fail(conversation.error());
  std::optional<Snapshot> snapshot;
  while (std::chrono::steady_clock::now() < until) {
    conversation->poll();
    const auto& chat = conversation->chat();
    // Both replies are required; one without the other is never returned as a partial result.
    if (chat.account_read && chat.rate_limits_read) {
      // chat refers to state inside the conversation, so the values are copied out here, before
      // stop().
      snapshot = Snapshot{"", chat.account, chat.rate_limits};
      break;
    }
    // Tested after the poll, so replies picked up by the last poll still count when the process
    // has already ended.
    if (conversation->exited()) break;
    std::this_thread::sleep_for(codex_poll_interval);
  }
  // Reached on success, early exit and timeout alike; the loop has no return that could skip it.
  conversation->stop();
  if (!snapshot) return base::fail(std::string(codex_incomplete_text));
  return std::move(*snapshot);
}

base::Result<Snapshot> probe_tool(Provider provider, const providers::Command& command,
                                  const std::filesystem::path& folder, const EnvPairs& environment,
                                  std::chrono::milliseconds deadline) {
  // These pairs decide what is removed from the inherited environment, what is set for the child
  // and what is redacted, so redaction covers the values the child was actually given.
  auto final_pairs = profile::child_environment(environment);
  if (!final_pairs) return base::fail(final_pairs.error());

  base::process::SpawnOptions options;
  options.program = command.program;
  options.args = command.args;
  for (auto& argument : status_arguments(provider)) options.args.push_back(std::move(argument));
  options.cwd = folder;
  // With no input to read, a tool that asks a question meets end of file instead of waiting for an
  // answer. Error output is discarded, so only standard output reaches the parsers.
  options.stdin_mode = base::process::Stdio::Null;
  options.stdout_mode = base::process::Stdio::Pipe;
  options.stderr_mode = base::process::Stdio::Null;
  // The same removals as every other start of these tools: the candidate profile's, the saved
  // account's credentials of the other tools, and OpenCode's own settings for an OpenCode account.
  options.env.remove = rpc_process::inherited_removals(rpc_process::Form::Acp, *final_pairs,
                                                       accounts::current_environment(), profile::active() != nullptr);
  options.env.set.reserve(final_pairs->size() + 1);
  options.env.set.emplace_back("NO_COLOR", "1");
  options.env.set.insert(options.env.set.end(), final_pairs->begin(), final_pairs->end());

  auto child = base::process::spawn(options);
  if (!child) return base::fail(std::string(start_failed_text));
  base::fs::UniqueFd output = child->take_stdout();
  // The child is already running at this point, so it has to be ended even though there is nothing
  // to read.
  if (!output) {
    child->kill_and_reap();
    return base::fail(std::string(missing_output_text));
  }
  // Read on this thread with the deadline: a descendant that left the group and keeps the pipe
  // open cannot hold the check (or a thread) beyond it.
  auto read = base::fs::read_until_deadline(output.get(), output_limit + 1,
                                            std::chrono::steady_clock::now() + deadline);
  output.reset();
  // The tool and whatever it started in its group end here, whatever came.
  child->kill_and_reap();
  if (!read) return base::fail(std::string(read_failed_text));
  if (!read->complete) return base::fail(std::string(timed_out_text));
  // The read asks for one byte more than the limit, which tells a full answer from an oversized
  // one: 16384 bytes pass, a 16385th is refused.
  if (read->bytes.size() > output_limit) return base::fail(std::string(output_limit_text));

  const std::string text = redact(base::text::to_utf8_lossy(read->bytes), *final_pairs);
  std::string summary = summary_of(provider, text);
  if (summary.empty()) return base::fail(std::string(unrecognized_text));
  return Snapshot{std::move(summary), nullptr, nullptr};
}

// Splits at "\n", dropping a "\r" that ends a line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. A final line feed yields one
  // more, empty line: "a\r\nb\n" gives "a", "b" and "".
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool is_alphabetic(char32_t character) {
  // Setting bit 0x20 folds ASCII capitals onto small letters: 'K' (0x4B) becomes 'k' (0x6B), while
  // '[' (0x5B) becomes '{' (0x7B) and stays outside the range.
  if (character < 0x80) return (character | 0x20) >= 'a' && (character | 0x20) <= 'z';
  if (character > 0x10FFFF) return false;
  // Only the letter categories count, so bullets, check marks, digits and box-drawing characters
  // are not taken for the start of a word.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(character))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

// The line from its first alphabetic character; empty when it has none.
std::string_view from_first_letter(std::string_view line) {
  // Steps by whole characters: for "✓ Logged in" it passes the three bytes of the mark and the
  // space, then returns "Logged in". A decoded length of 0 still advances one byte, otherwise the
  // loop would not end.
  for (std::size_t offset = 0; offset < line.size();) {
    const auto [character, length] = base::text::decode_at(line, offset);
    if (is_alphabetic(character)) return line.substr(offset);
    offset += length == 0 ? 1 : length;
  }
  return {};
}

std::string cut_chars(std::string_view text, std::size_t count) {
  return std::string(base::text::first_chars(text, count));
}

}  // namespace

std::vector<std::string> status_arguments(Provider provider) {
  switch (provider) {
    case Provider::Codex:
      return {};
    case Provider::Claude:
      return {"auth", "status"};
    case Provider::Kiro:
      return {"whoami"};
    case Provider::Cursor:
      return {"status"};
    case Provider::OpenCode:
      return {"auth", "list"};
  }
  // Reached by a value without a case above; such a provider gets no extra arguments.
  return {};
}

base::Result<Snapshot> probe(Provider provider, const providers::Command& command, const std::filesystem::path& folder,
                             const EnvPairs& environment, std::chrono::milliseconds deadline) {
  if (provider == Provider::Codex) return probe_codex(command, folder, environment, deadline);
  return probe_tool(provider, command, folder, environment, deadline);
}

std::string redact(std::string text, const EnvPairs& environment) {
  for (const auto& [name, value] : environment) {
    // An empty value would be found at every position, and since each replacement lengthens the
    // text, the loop below would never finish.
    if (value.empty()) continue;
    if (name.find("KEY") == std::string::npos && name.find("TOKEN") == std::string::npos) continue;
    // The search resumes behind the inserted marker. With the value "red", "a red b" becomes "a
    // [redacted] b" and the next search starts at 12; starting inside the marker would find "red"
    // again without end.
    for (std::size_t at = text.find(value); at != std::string::npos; at = text.find(value, at + redacted.size()))
      text.replace(at, value.size(), redacted);
  }
  return text;
}

std::string screen_text(std::string_view text) {
  // The output came through a pipe, not a terminal: a line feed there also returns the carriage,
  // as a terminal's output processing would have done.
  std::string fed;
  fed.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the added carriage return the next line would begin at the column where the last one
    // ended. "a\nb" is fed as "a\r\nb", and an existing "\r\n" stays as it is.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) fed.push_back('\r');
    fed.push_back(text[i]);
  }
  // Drawing the text applies cursor movements and overwrites, so the parsers see the final picture
  // and not the escape sequences or the progress text that was replaced.
  terminal::Screen screen(screen_rows, screen_columns, 0);
  screen.feed(fed);
  return screen.text();
}

std::string claude_summary(std::string_view text) {
  // Anything printed ahead of the first brace is skipped.
  const std::size_t brace = text.find('{');
  if (brace == std::string_view::npos) return {};
  auto parsed = base::json::parse(base::text::trim(text.substr(brace)));
  if (!parsed || !parsed->is_object()) return {};
  const base::json::Value* logged_in = base::json::member(*parsed, "loggedIn");
  // A missing or non-boolean field counts as unrecognised, not as signed out, so an unfamiliar
  // answer is not shown as a definite state.
  if (!logged_in || !logged_in->is_bool()) return {};
  if (!logged_in->get_bool()) return "Not signed in to Claude Code";

  const auto method = base::json::text_member(*parsed, "authMethod");
  // Stays in place when the method is absent or unknown, since the sign-in itself is already
  // established.
  std::string_view label = "Signed in";
  if (method == "claude.ai") label = "Claude subscription login";
  else if (method == "oauth_token") label = "Claude subscription token";
  else if (method == "api_key") label = "Anthropic API key";
  else if (method == "api_key_helper") label = "API key helper";
  else if (method == "third_party") label = "Cloud provider credentials";

  // With "claude.ai" and the plan "max" the result is "Logged in · Claude subscription login ·
  // max". A missing or blank plan leaves out the last part.
  std::string summary = "Logged in · " + std::string(label);
  if (const auto plan = base::json::text_member(*parsed, "subscriptionType")) {
    const std::string_view trimmed = base::text::trim(*plan);
    if (!trimmed.empty()) summary += " · " + std::string(trimmed);
  }
  if (const auto email = base::json::text_member(*parsed, "email")) {
    const std::string_view trimmed = base::text::trim(*email);
    // A value without "@" is left out, and the summary then stays on one line.
    if (!trimmed.empty() && trimmed.find('@') != std::string_view::npos)
      summary += "\nEmail: " + cut_chars(trimmed, max_line_chars);
  }
  return summary;
}

std::string sign_in_summary(std::string_view screen) {
  // Kept in lower case because they are compared with the lowered line. Only the start of a line
  // is compared, so the negative forms need entries of their own.
  static constexpr std::string_view openings[] = {"logged in",     "not logged in",     "logged out",
                                                  "email:",        "authenticated",     "not authenticated"};
  std::string summary;
  std::size_t kept = 0;
  for (std::string_view line : lines_of(screen)) {
    const std::string_view rest = from_first_letter(base::text::trim(line));
    if (rest.empty()) continue;
    const std::string lowered = base::text::ascii_lower(rest);
    if (!std::ranges::any_of(openings, [&](std::string_view opening) { return lowered.starts_with(opening); }))
      continue;
    if (kept > 0) summary += '\n';
    // Cut from the original line, not the lowered copy, so names and addresses keep their case.
    summary += cut_chars(rest, max_line_chars);
    // Only matching lines count towards the limit; headings and blank lines do not use it up.
    if (++kept == max_sign_in_lines) break;
  }
  return summary;
}

std::string opencode_summary(std::string_view screen) {
  for (std::string_view line : lines_of(screen)) {
    // Starting at the first digit drops any frame or bullet before it: "└  2 credentials" is split
    // into "2" and "credentials" and reported as 2 saved logins.
    const std::size_t digit = line.find_first_of("0123456789");
    if (digit == std::string_view::npos) continue;
    std::vector<std::string_view> words;
    std::string_view part = line.substr(digit);
    while (!part.empty()) {
      const std::size_t start = part.find_first_not_of(" \t\v\f\r\n");
      if (start == std::string_view::npos) break;
      part.remove_prefix(start);
      const std::size_t end = part.find_first_of(" \t\v\f\r\n");
      words.push_back(part.substr(0, end));
      if (end == std::string_view::npos) break;
      part.remove_prefix(end);
    }
    // Exactly two words are accepted. Other lines with digits, such as a version or a path, are
    // passed over and the search goes on.
    if (words.size() != 2 || (words[1] != "credential" && words[1] != "credentials")) continue;
    std::uint32_t count = 0;
    const std::string_view number = words[0];
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), count);
    // The whole word must be a number that fits 32 bits: "1.2" stops at the dot and 4294967296 is
    // out of range, so both lines are skipped.
    if (error != std::errc() || end != number.data() + number.size()) continue;
    if (count == 0) return "Not signed in to an OpenCode provider";
    return std::to_string(count) + " saved provider login(s) in OpenCode";
  }
  return {};
}

std::string summary_of(Provider provider, std::string_view text) {
  switch (provider) {
    case Provider::Claude:
      return claude_summary(text);
    case Provider::Kiro:
    case Provider::Cursor:
      return sign_in_summary(screen_text(text));
    case Provider::OpenCode:
      return opencode_summary(screen_text(text));
    // probe sends Codex to its conversation, so that provider has no output text to summarise.
    case Provider::Codex:
      return {};
  }
  return {};
}

}  // namespace account_status
