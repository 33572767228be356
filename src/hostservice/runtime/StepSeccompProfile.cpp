// Prints the seccomp profile that a build's steps run under.
#include <iostream>

#include "RefusedCalls.hpp"

int main() {
  std::cout << hostservice::runtime::detail::stepSeccompProfile();
  return std::cout.good() ? 0 : 1;
}
