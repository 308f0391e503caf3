#pragma once
// Takes the power to start threads from the calling process, for tests of
// what code does when the system gives it none: from here on, clone3 fails
// with ENOSYS and clone with EAGAIN, as under a process limit. Irreversible:
// call it in a child, such as a death test's, and leave the child with
// std::_Exit: exit handlers that start a thread (the leak check of a
// sanitizer build) would fail in it and change the exit status.
//
//   EXPECT_EXIT({ testsupport::forbid_threads(); ...; std::_Exit(ok ? 0 : 1); },
//               ::testing::ExitedWithCode(0), "");

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <iterator>

namespace testsupport {

inline bool forbid_threads() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace testsupport
