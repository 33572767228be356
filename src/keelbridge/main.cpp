#include <cstdio>

int main() {
  std::puts("keelbridge");
  return 0;
}
