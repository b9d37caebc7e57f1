#include <iostream>

#include "support/StringHelpers.h"

int main() {
  Utilities::title("KV5R6 - Construction of Compound Object", std::cout, '=');
  std::cout << "\n";
  return 0;
}
