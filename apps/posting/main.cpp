#include <iostream>

#include "support/StringHelpers.h"

int main() {
  Utilities::title("KV5R8 - posting incoming messages", std::cout, '=');
  std::cout << "\n\n";
  return 0;
}
