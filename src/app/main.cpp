#include <string>
#include <vector>

#include "app/program.h"

int main(int argc, char** argv) {
  // Lives as long as the process: stop() ends it without unwinding.
  static lagwell::app::Program program(std::vector<std::string>(argv + 1, argv + argc));
  return program.run();
}
