#include <cstdio>

int main(int argc, char** argv) {
  std::fprintf(stderr, "Morvane Loomhall: the window is not built yet\n");
  return 0;
}
