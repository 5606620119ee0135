#include <cstdio>

int main() {
  std::puts("vantorelle");
  return 0;
}
