#include <cstdio>

int main() {
  std::fputs("inkvale: the window is not built yet; only the host commands and their tests exist so far.\n", stderr);
  return 1;
}
