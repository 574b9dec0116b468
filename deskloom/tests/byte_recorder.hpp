#pragma once
// A program for a test's terminal: it puts its terminal in raw mode, writes `modes` (the terminal
// modes it asks for, as Python byte escapes) and "READY", and appends every byte it receives to the
// file its one argument names.

#include <string>
#include <string_view>

namespace deskloom_test {

inline std::string byte_recorder(std::string_view modes = "") {
  return std::string(R"PY(
import os, sys, tty
tty.setraw(0)
os.write(1, b")PY") +
         std::string(modes) + R"PY(READY\r\n")
out = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
while True:
    data = os.read(0, 65536)
    if not data:
        break
    os.write(out, data)
)PY";
}

}  // namespace deskloom_test
