/*
 * Builds a D, copies it, moves the copy, then lets the result use a U.
 */
#include <iostream>
#include <utility>

#include "apps/construction/Traced.h"
#include "support/StringHelpers.h"

int main() {
  ExitNewline cos;
  Utilities::title("KV5R6 - Construction of Compound Object", std::cout, '=');
  D d1;
  D d2(d1);
  D d3(std::move(d2));
  U u;
  d3.use(u);
  return 0;
}
