/*
 * Loads small files in one go and swaps in new text, handing system errors back as results.
 * Writing first settles which file is meant, then makes its folders, then chooses the mode, and
 * only then passes the bytes to `replace_file`; each step works on the path found before it.
 */
#include "qel-cli/init/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "qel-core/run/replace_file.h"

namespace qel_cli::init {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int error) { return std::generic_category().message(error); }

/// Creates the missing folders of `dir`, outermost first, each 0700.
result::Result<void> create_private_dirs(const fs::path& dir) {
  std::vector<fs::path> missing;
  // Walks up to the first folder that exists, so the innermost comes first: with only /home/u
  // there, /home/u/.qel/x yields /home/u/.qel/x, then /home/u/.qel. A relative path ends at an
  // empty parent, an absolute one at the root, which is its own parent.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(p, ec)) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is no failure: another process may have made the folder since the check above.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return result::fail(errno_text(errno));
  }
  return {};
}

}  // namespace

result::Result<std::string> read_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return result::fail("can't read {}: {}", path.string(), errno_text(errno));
  }
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close(), which may change errno.
      const int error = errno;
      ::close(fd);
      return result::fail("can't read {}: {}", path.string(), errno_text(error));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

result::Result<void> write_text(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::path file = path;
  // A rename onto a link would replace the link itself, so the path is resolved first.
  if (fs::is_symlink(path, ec)) {
    file = fs::weakly_canonical(path, ec);
    if (ec) return result::fail("can't write {}: {}", path.string(), ec.message());
  }
  if (file.has_parent_path()) {
    if (auto made = create_private_dirs(file.parent_path()); !made) return made;
  }

  mode_t mode = 0600;
  // The mask drops the file type and keeps the permission, set-id and sticky bits.
  if (struct stat st; ::stat(file.c_str(), &st) == 0) mode = st.st_mode & 07777;

  if (auto done = qel_core::run::replace_file::write(file, text, mode); !done) {
    return result::fail("can't write {}: {}", path.string(), done.error().message);
  }
  return {};
}

}  // namespace qel_cli::init
