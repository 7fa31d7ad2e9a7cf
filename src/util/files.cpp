/*
 * Reads whole files, writes whole buffers to a descriptor and replaces files through a callback
 * that produces the content. For ordinary paths the callback fills a temporary file that is
 * renamed over the target only after success, so a failed write leaves the old content in place.
 * Devices, pipes and sockets are opened and written directly, as a rename would replace the node
 * itself.
 */
#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quarnctl::util {

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    return fail(errorf("open {}: {}", path, err == ENOENT ? "no such file or directory" : std::strerror(err)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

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

Status openError(const std::string& path, int err) { return fail(errorf("open {}: {}", path, std::strerror(err))); }

bool isSpecialFile(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link counts as ordinary, as does a missing path.
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

}  // namespace

Status replaceFile(const std::string& path, const std::function<Status(int fd)>& write) {
  if (isSpecialFile(path)) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return openError(path, errno);
    FileCloser closer(fd);
    return write(fd);
  }
  // The temporary file sits beside the target because rename cannot cross file systems.
  std::string temp = path + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return openError(path, errno);
  Status written;
  {
    // The inner scope closes the descriptor before the rename.
    FileCloser closer(fd);
    written = write(fd);
  }
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = openError(path, errno);
  if (!written) ::unlink(temp.c_str());
  return written;
}

}  // namespace quarnctl::util
