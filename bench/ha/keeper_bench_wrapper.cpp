// Stands in for a PostgreSQL server program in keeper_bench's program directory, where every
// program name is a symbolic link to it: it appends one line to "programs.log" in that
// directory (the program's name and arguments) and then becomes the real program of the same
// name, with the same arguments and process id. The keeper under test thus runs the real
// programs, and the benchmark learns which it started. Kept free of the project's libraries so
// that the detour costs one small exec.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {
constexpr const char* kRealBin = "/usr/lib/postgresql/15/bin";
}

int main(int argc, char** argv) {
  const std::string self = argc > 0 ? argv[0] : "";
  const auto slash = self.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
  const std::string name = slash == std::string::npos ? self : self.substr(slash + 1);

  std::string line = name;
  for (int i = 1; i < argc; ++i) {
    line += ' ';
    line += argv[i];
  }
  line += '\n';
  // One write of an O_APPEND file: lines of programs started at the same time never mix.
  const int fd = ::open((dir + "/programs.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }

  std::string real = std::string(kRealBin) + "/" + name;
  argv[0] = real.data();
  ::execv(real.c_str(), argv);
  std::perror(real.c_str());
  return 127;
}
