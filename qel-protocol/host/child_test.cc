/*
 * Checks PipeSink and ChildProcess against real pipes, threads and processes. The sink tests map a
 * patterned file, send it through a pipe and compare what a reader collects with a kept copy, or
 * close the reading end first and look for the error. The process test kills a forked parent and
 * watches the process it had spawned.
 */
#include "qel-protocol/host/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"

namespace qel_protocol::host {
namespace {

// A file of `size` bytes that differ from one position to the next,
// mapped read-only as the spool files are.
struct MappedFile {
  // The mapping outlives the descriptor, so the file is closed straight away; `bytes` moves into
  // `expected` last, once the file has been written from it.
  MappedFile(const testsupport::TempDir& dir, std::size_t size) : size(size) {
    std::string bytes(size, '\0');
    // Neighbours step by 16 or 17 (0, 16, 32, 49), so a single dropped or doubled byte puts the
    // rest out of step.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
    const auto path = dir.write("spool", bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    data = static_cast<const std::byte*>(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
    ::close(fd);
    expected = std::move(bytes);
  }
  ~MappedFile() { ::munmap(const_cast<std::byte*>(data), size); }

  std::size_t size;
  const std::byte* data;
  std::string expected;
};

// Reads on to end of file, so the writing end must be closed before the reader is joined.
std::string read_all(int fd) {
  std::string got;
  char buffer[1 << 16];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  return got;
}

TEST(PipeSink, MappedBytesArriveWholeThroughAPipeSmallerThanThem) {
  testsupport::TempDir dir;
  // Several times the pipe, starting off a page boundary.
  MappedFile file(dir, (std::size_t{5} << 20) + 123);
  for (const bool interruptible : {false, true}) {
    SCOPED_TRACE(interruptible ? "interruptible" : "blocking");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::string got;
    // Has to run before the write starts: with nobody draining it, the full pipe would block the
    // writer for good.
    std::thread reader([&] { got = read_all(fds[0]); });
    {
      PipeSink sink(fds[1]);
      if (interruptible) sink.interrupt_on(wake, [] { return false; });
      ASSERT_TRUE(sink.write_mapped(std::span(file.data + 7, file.size - 7)));
      ASSERT_TRUE(sink.write(std::as_bytes(std::span("tail", 4))));
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    ::close(wake);
    // 5 MiB + 123 is 5243003 bytes; less the 7 skipped and plus the 4 of `tail` that makes
    // 5243000.
    EXPECT_EQ(got.size(), file.size - 7 + 4);
    EXPECT_TRUE(got == file.expected.substr(7) + "tail");
  }
}

TEST(PipeSink, AMappedWriteToAPipeWithoutReaderIsABrokenPipe) {
  testsupport::TempDir dir;
  MappedFile file(dir, 1 << 16);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  PipeSink sink(fds[1]);
  auto written = sink.write_mapped(std::span(file.data, file.size));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Broken pipe");
  ::close(fds[1]);
}

TEST(ChildProcess, EndsWithItsParentEvenAKilledOne) {
  // A parent starts a child that never reads its input and is then killed
  // by SIGKILL: the child must end too, not go on with nobody to read it.
  testsupport::TempDir dir;
  // `exec` puts sleep in the shell's place, so the pid reported below is that of the sleeping
  // process itself.
  const auto program = dir.write("busy", "#!/bin/sh\nexec sleep 600\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  int told[2];
  ASSERT_EQ(::pipe(told), 0);
  const pid_t parent = ::fork();
  if (parent == 0) {
    auto child = ChildProcess::spawn(program, {}, std::nullopt);
    const pid_t pid = child ? child->pid() : -1;
    (void)!::write(told[1], &pid, sizeof pid);
    ::pause();
    ::_exit(0);
  }
  ::close(told[1]);
  pid_t child = -1;
  ASSERT_EQ(::read(told[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(told[0]);
  ASSERT_GT(child, 0);
  // The spawned process is a grandchild, which waitpid can't wait for. A pidfd turns readable when
  // it ends, and opened before the kill it can't come to mean a later process with the same
  // number.
  const int child_fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(child_fd, 0);
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  pollfd ended{child_fd, POLLIN, 0};
  const bool gone = ::poll(&ended, 1, 10'000) == 1;
  if (!gone) ::kill(child, SIGKILL);
  ::close(child_fd);
  EXPECT_TRUE(gone) << "the child outlived its killed parent";
}

}  // namespace
}  // namespace qel_protocol::host
