#include "lib/app.hpp"

#include <cstdio>

namespace corvane {

int run(int, char**) {
  std::fputs("corvane: the desktop window is not built yet; use build/corvane-invoke\n", stderr);
  return 1;
}

}  // namespace corvane
