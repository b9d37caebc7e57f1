#include <iostream>

#include "support/StringHelpers.h"

int main() {
  Utilities::title("KV5R3 - Test Results Container", std::cout, '=');
  std::cout << "\n";
  return 0;
}
