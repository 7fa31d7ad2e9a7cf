// Follows a log file that a child process is writing and counts the complete
// lines that contain given texts, reading only what was added since the last
// look.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

namespace quarnctl::bench {

class LogFollower {
 public:
  LogFollower(std::string path, std::vector<std::string> needles);
  // Reads what was appended; returns whether anything new was counted.
  bool poll();
  size_t count(size_t needle) const { return counts_[needle]; }
  size_t lines() const { return lines_; }

 private:
  std::string path_;
  std::vector<std::string> needles_;
  std::vector<size_t> counts_;
  std::ifstream in_;
  std::string partial_;
  size_t lines_ = 0;
};

}  // namespace quarnctl::bench
