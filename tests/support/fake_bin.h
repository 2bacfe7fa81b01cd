// Stand-ins for the PostgreSQL server programs, for tests of what the instance manager runs:
// small shell scripts in a directory that the manager takes as its program directory. Each
// records its arguments (one line per run, in "<dir>/calls") and does what the test says.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quillmar::testing {

class FakeBin {
 public:
  explicit FakeBin(std::string dir) : dir_(std::move(dir)) { std::filesystem::create_directories(dir_); }

  const std::string& Dir() const { return dir_; }

  // A program that records "<name> <args...>" and then runs body (shell).
  FakeBin& Program(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"" << name << " $*\" >> '" << dir_ << "/calls'\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0755);
    return *this;
  }
  // A "postgres" that answers -V with the version and exits.
  FakeBin& Version(const std::string& version) {
    return Program("postgres",
                   "[ \"$1\" = -V ] && echo 'postgres (PostgreSQL) " + version + "' && exit 0\nexit 1");
  }
  // The recorded runs, in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ + "/calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::string dir_;
};

}  // namespace quillmar::testing
