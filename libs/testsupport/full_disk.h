#pragma once
// Test helper: a real full disk, a tiny tmpfs mounted on a folder for the
// life of the object, where this process may mount one (root).
//
//   testsupport::FullDisk disk(dir / "exports", "64k");
//   if (!disk.mounted()) QEL_PEER_MISSING("mounting a tmpfs (a real full disk) needs root");

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace testsupport {

class FullDisk {
 public:
  /// Makes `dir` if need be and mounts a tmpfs of `size` (mount's form:
  /// "64k") on it.
  explicit FullDisk(const std::filesystem::path& dir, const std::string& size = "64k") : dir_(dir) {
    std::filesystem::create_directories(dir);
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~FullDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

}  // namespace testsupport
