/*
 * Forwards the command line to MsgPassTool::run, whose result becomes the exit status.
 */
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "apps/tool/Tool.h"

int main(int argc, char** argv) {
  // Starts past argv[0], the program name.
  return MsgPassTool::run(std::vector<std::string>(argv + 1, argv + argc),
                          {std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1});
}
