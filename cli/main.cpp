// Entry of the command-line tool.
#include <cstdio>

int main(int, char**) {
  std::puts("lorvix");
  return 0;
}
