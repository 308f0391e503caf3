/*
 * Tries O_TMPFILE first, then a named file unlinked while its descriptor stays open.
 */
#include "unnamed_file/unnamed_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace unnamed_file {

int open(const std::string& folder, const std::string& stem) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Other errors, such as ENOENT, go to the caller with errno kept.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string temp = folder + "/." + stem + ".XXXXXX";
    fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(temp.c_str());
  }
  return fd;
}

}  // namespace unnamed_file
