#pragma once
// How a window program ends once its window has closed and its application object is gone.
//
// Some workers are never waited for (the discovery worker, a gateway exchange still closing, a
// provider check): they stop on their own soon after they are told to. Returning from `main`
// would run the static destructors while such a worker may still use a static object, so the
// program writes out its standard streams and ends without them. Everything the application
// keeps on disk was saved and closed with the application object.

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace gui {

[[noreturn]] inline void end_program(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace gui
