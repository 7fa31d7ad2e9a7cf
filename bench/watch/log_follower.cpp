/*
 * Polls share one open stream and partial_, which carries an unfinished line over until its
 * newline arrives.
 */
#include "watch/log_follower.h"

namespace quarnctl::bench {

LogFollower::LogFollower(std::string path, std::vector<std::string> needles)
    : path_(std::move(path)), needles_(std::move(needles)), counts_(needles_.size(), 0) {}

bool LogFollower::poll() {
  if (!in_.is_open()) {
    in_.open(path_, std::ios::binary);
    // Not an error: the next poll tries to open it again.
    if (!in_.is_open()) return false;
  }
  in_.clear();  // past the last end of file: read on from there
  char buffer[1 << 16];
  bool counted = false;
  // A short final read fails yet leaves bytes in gcount(); the read after it gets none and ends
  // the loop.
  while (in_.read(buffer, sizeof buffer) || in_.gcount() > 0) {
    partial_.append(buffer, static_cast<size_t>(in_.gcount()));
    size_t start = 0;
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(partial_.data() + start, nl - start);
      ++lines_;
      for (size_t i = 0; i < needles_.size(); ++i) {
        if (line.find(needles_[i]) != std::string_view::npos) {
          ++counts_[i];
          counted = true;
        }
      }
    }
    // With "ab\ncd" buffered, start is 3 and "cd" stays.
    partial_.erase(0, start);
  }
  return counted;
}

}  // namespace quarnctl::bench
