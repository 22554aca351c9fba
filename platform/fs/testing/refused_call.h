// Runs code on a thread of its own on which some system calls are refused
// with a chosen error, as a strict seccomp filter or an older kernel
// refuses them, or as a process out of descriptors fails its opens.
// The filter belongs to that thread (and the processes it starts) only, and
// ends with it.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <exception>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace riduve::testing {

// Runs `body` with the system calls `numbers` failing with `error` on its
// thread. Throws std::runtime_error when the filter cannot be installed;
// whatever `body` throws passes through.
inline void withCallRefused(std::initializer_list<long> numbers, int error, const std::function<void()>& body) {
  std::exception_ptr failure;
  std::thread([&] {
    try {
      std::vector<sock_filter> filter = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
      for (const long number : numbers) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(number), 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(error) & SECCOMP_RET_DATA)));
      }
      filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
      sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
      // Without privileges a filter needs no-new-privileges, which would
      // also keep a set-user-id helper started here from its privileges.
      if (::geteuid() != 0 && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        throw std::runtime_error("no_new_privs: errno " + std::to_string(errno));
      }
      if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
        throw std::runtime_error("seccomp: errno " + std::to_string(errno));
      }
      body();
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
}

inline void withCallRefused(long number, int error, const std::function<void()>& body) {
  withCallRefused({number}, error, body);
}

}  // namespace riduve::testing
