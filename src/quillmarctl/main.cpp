// quillmarctl: the operator's tool of a Quillmar cluster (see app.h).
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "quillmarctl/app.h"

int main(int argc, char** argv) {
  const bool terminal = ::isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr;
  quillmar::ctl::Io io{.out = std::cout, .err = std::cerr, .colour = terminal};
  return quillmar::ctl::Run(std::vector<std::string>(argv + 1, argv + argc), io);
}
