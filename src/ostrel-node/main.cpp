#include <cstdio>

int main() {
  std::puts("ostrel-node");
  return 0;
}
