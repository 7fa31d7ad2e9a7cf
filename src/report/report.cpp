#include "report/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "report/json_text.h"
#include "report/page.h"
#include "util/files.h"
#include "util/local_time.h"

namespace quarnctl::report {

namespace {

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }  // a close error is of no use here
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

util::Status Generate(const std::vector<nlohmann::json>& objects, const std::string& path, const RunInfo& run) {
  auto json = encodeObjects(objects);
  if (!json) return util::fail(json.error());

  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return util::fail(util::errorf("open {}: {}", path, std::strerror(errno)));
  FileCloser closer(fd);

  auto now = std::chrono::system_clock::now();
  const std::string endDate = util::formatLocalTimestamp(now) + util::formatUTCOffset(now);
  const std::string runJson = encodeValue({{"identifier", run.identifier}, {"context", run.context}});
  for (const PagePiece& piece : basePage()) {
    std::string_view value;
    if (piece.slot == "data") {
      value = *json;
    } else if (piece.slot == "endDate") {
      value = endDate;
    } else if (piece.slot == "run") {
      value = runJson;
    } else if (!piece.slot.empty()) {
      // The page is fixed at build time; an unknown place is a defect.
      std::abort();
    }
    for (std::string_view text : {piece.text, value}) {
      if (int err = util::writeAll(fd, text); err != 0)
        return util::fail(util::errorf("failed to render template: write {}: {}", path, std::strerror(err)));
    }
  }
  return {};
}

}  // namespace quarnctl::report
