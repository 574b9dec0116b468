#include "providers/report.hpp"

#include <fmt/format.h>

#include "providers/discovery.hpp"
#include "providers/install.hpp"

namespace providers {
namespace {

bool needs_quotes(std::string_view word) {
  if (word.empty()) return true;
  for (char c : word) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-_./=:@%+,").find(c) != std::string_view::npos;
    if (!plain) return true;
  }
  return false;
}

std::string shell_word(std::string_view word) {
  if (!needs_quotes(word)) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace

std::string describe_command(const Command& command) {
  std::string line = shell_word(command.program);
  for (const auto& arg : command.args) {
    line += ' ';
    line += shell_word(arg);
  }
  return line;
}

std::vector<std::string> diagnosis_lines() {
  std::vector<std::string> lines;
  for (auto provider : provider_catalog::all) {
    auto label = provider_catalog::display_name(provider);
    if (auto found = discover(provider)) {
      lines.push_back(fmt::format("{}: {}", label, describe_command(*found)));
    } else {
      lines.push_back(fmt::format("{}: not found", label));
    }
    if (auto plan = install_command(provider)) {
      lines.push_back(fmt::format("Install plan (NOT EXECUTED): {} (in {})", describe_command(plan->command),
                                  command_path(plan->folder)));
    } else {
      lines.push_back(fmt::format("Install plan (NOT EXECUTED): unavailable: {}", plan.error()));
    }
  }
  return lines;
}

std::string diagnosis_report() {
  std::string report;
  for (const auto& line : diagnosis_lines()) {
    report += line;
    report += '\n';
  }
  return report;
}

}  // namespace providers
