#pragma once

#include <string>
#include <vector>

namespace providers {

// What to run for a provider tool. The environment and the working folder are
// deliberately not part of it: each start operation takes them beside the command.
struct Command {
    std::string program;
    std::vector<std::string> args;

    bool operator==(const Command&) const = default;
};

}  // namespace providers
