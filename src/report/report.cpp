#include "report/report.h"

#include <fcntl.h>
#include <sys/stat.h>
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

util::Status writePage(int fd, const std::string& data, const std::string& path, const RunInfo& run) {
  auto now = std::chrono::system_clock::now();
  const std::string endDate = util::formatLocalTimestamp(now) + util::formatUTCOffset(now);
  nlohmann::json runFields = {{"identifier", run.identifier}, {"context", run.context}};
  if (!run.revision.empty()) {
    runFields["revision"] = run.revision;
    runFields["revisionOutcome"] = run.revisionOutcome;
  }
  const std::string runJson = encodeValue(runFields);
  for (const PagePiece& piece : basePage()) {
    std::string_view value;
    if (piece.slot == "data") {
      value = data;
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

util::Status openError(const std::string& path, int err) {
  return util::fail(util::errorf("open {}: {}", path, std::strerror(err)));
}

// A device or a pipe named by the user is written in place: there is no file
// to replace.
bool isSpecialFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

}  // namespace

util::Status Generate(const std::vector<nlohmann::json>& objects, const std::string& path, const RunInfo& run) {
  auto json = encodeObjects(objects);
  if (!json) return util::fail(json.error());

  if (isSpecialFile(path)) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return openError(path, errno);
    FileCloser closer(fd);
    return writePage(fd, *json, path, run);
  }

  // The report holds the cluster's view of the run: it is made readable by
  // its owner only, in a new file beside the path, and renamed into place, so
  // that a file or a symbolic link already at the path is replaced, never
  // written through.
  std::string temp = path + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return openError(path, errno);
  util::Status written;
  {
    FileCloser closer(fd);
    written = writePage(fd, *json, path, run);
  }
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = openError(path, errno);
  if (!written) ::unlink(temp.c_str());
  return written;
}

}  // namespace quarnctl::report
