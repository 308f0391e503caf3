/*
 * Makes temporary directories, copies package trees into a project and removes directories,
 * read-only ones included. copy_tree resolves the source once and copy_dir carries that path down
 * unchanged as the boundary for links, while copy_one moves the bytes of each file. A copy stops
 * at the first error and leaves behind what it has written, so clearing up is the caller's task.
 */
#include "qel-core/packages/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace qel_core::packages {

namespace fs = std::filesystem;

namespace {

// Compares whole path components: `/a/pkg-2/f` isn't within `/a/pkg`, though it starts with the
// same characters. Both paths must be canonical, since a `..` would be compared as an ordinary
// name.
bool within(const fs::path& path, const fs::path& root) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

// Opens the target without following a link that may stand at its name.
result::Result<void> copy_one(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return result::fail("{}: {}", from.string(), std::strerror(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    // Kept before close, which may set errno itself.
    const int err = errno;
    ::close(in);
    return result::fail("{}: {}", from.string(), std::strerror(err));
  }
  // A new file stays private to its owner until its contents are complete; fchmod then sets the
  // final mode, which the umask doesn't alter.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return result::fail("{}: {}", to.string(), std::strerror(err));
  }
  std::vector<char> buffer(1 << 16);
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    // A write may take only part of the block: if 40000 of 65536 bytes go out, the next call
    // starts at 40000 with 25536 left.
    for (ssize_t done = 0; done < n && err == 0;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno != EINTR) err = errno;
      if (w > 0) done += w;
    }
    if (err != 0) break;
  }
  // No set-id bits and nothing writable by group or others in a project.
  if (err == 0 && ::fchmod(out, st.st_mode & 0755) != 0) err = errno;
  ::close(in);
  if (::close(out) != 0 && err == 0) err = errno;
  if (err != 0) return result::fail("{}: {}", to.string(), std::strerror(err));
  return {};
}

result::Result<void> copy_dir(const fs::path& source, const fs::path& target, const fs::path& root) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return result::fail("{}: {}", target.string(), ec.message());
  fs::directory_iterator it(source, ec);
  if (ec) return result::fail("{}: {}", source.string(), ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return result::fail("{}: {}", source.string(), ec.message());
    const auto& from = it->path();
    const auto name = from.filename();
    if (name == ".git") continue;
    const auto status = it->symlink_status(ec);
    if (ec) return result::fail("{}: {}", from.string(), ec.message());
    if (fs::is_symlink(status)) {
      // canonical fails on a dangling link or a loop, so these are refused with the same message.
      const auto real = fs::canonical(from, ec);
      if (ec || !within(real, root))
        return result::fail("{} is a symbolic link that leads out of the package; packages can't link to files "
                            "outside their own tree",
                            from.string());
      // Links to directories are left out: one that points at a parent would make the copy recurse
      // without end.
      if (fs::is_directory(real, ec)) continue;
      if (!fs::is_regular_file(real, ec))
        return result::fail("{} isn't a regular file, a directory or a link to one", from.string());
      if (auto copied = copy_one(real, target / name); !copied) return copied;
    } else if (fs::is_directory(status)) {
      if (auto copied = copy_dir(from, target / name, root); !copied) return copied;
    } else if (fs::is_regular_file(status)) {
      if (auto copied = copy_one(from, target / name); !copied) return copied;
    } else {
      return result::fail("{} isn't a regular file, a directory or a link to one", from.string());
    }
  }
  // A failed increment can leave the iterator at its end, which skips the check inside the loop.
  if (ec) return result::fail("{}: {}", source.string(), ec.message());
  return {};
}

/// Owner read, write and search on a directory, so its entries can be listed
/// and removed; group and other bits stay as they are.
void open_for_owner(const fs::path& dir) {
  struct stat st {};
  // lstat doesn't follow links, so a link in the tree can't change the mode of a directory outside
  // it.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & S_IRWXU) != S_IRWXU) ::chmod(dir.c_str(), (st.st_mode & 07777) | S_IRWXU);
}

}  // namespace

result::Result<fs::path> make_temp_dir(std::string_view prefix) {
  std::error_code ec;
  const auto base = fs::temp_directory_path(ec);
  if (ec) return result::fail("can't find the temporary directory: {}", ec.message());
  std::string name = (base / fmt::format("{}-XXXXXX", prefix)).string();
  if (::mkdtemp(name.data()) == nullptr)
    return result::fail("can't create a temporary directory in {}: {}", base.string(), std::strerror(errno));
  return fs::path(name);
}

result::Result<void> copy_tree(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  // Link targets are compared in canonical form, so the root must be too; with `/tmp` itself a
  // link, no target would match otherwise.
  const auto root = fs::canonical(source, ec);
  if (ec) return result::fail("{}: {}", source.string(), ec.message());
  return copy_dir(source, target, root);
}

std::error_code remove_dir_force(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) return ec;
  // Only the link goes; the directory it points to stays.
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    fs::remove(path, ec);
    return ec;
  }
  open_for_owner(path);
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  // A failed step ends the walk but isn't returned; remove_all still tries, and its result is what
  // counts.
  for (std::error_code step; !ec && it != fs::recursive_directory_iterator(); it.increment(step)) {
    if (step) break;
    // Before the iterator descends into it.
    open_for_owner(it->path());
  }
  ec.clear();
  fs::remove_all(path, ec);
  return ec;
}

}  // namespace qel_core::packages
