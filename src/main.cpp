// Process entry. The application shell is wired in here once it exists.
#include <cstdio>

int main() {
  std::fputs("vrn-helper: application shell not built yet\n", stderr);
  return 0;
}
