#pragma once
// The provider report of "--diagnose-providers": for each catalogue provider, where its tool is
// found and how it would be installed. Nothing is started or installed.

#include <string>
#include <vector>

#include "providers/command.hpp"

namespace providers {

// A command as one line a person can paste into a shell: arguments that need it are quoted.
std::string describe_command(const Command& command);

// Ten lines without line breaks: "<label>: <found command or none>" and
// "Install plan (NOT EXECUTED): <command and folder, or the reason>" per provider.
std::vector<std::string> diagnosis_lines();

// The ten lines, each followed by a line break, as printed to standard output.
std::string diagnosis_report();

}  // namespace providers
