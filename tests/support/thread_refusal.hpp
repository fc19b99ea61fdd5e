#pragma once

// A system that will not start another thread, as one at its limit of processes behaves. Root
// passes that limit, so the test executable that includes this header (once) stands in for the
// C library's pthread_create, which every thread of the process is started through.

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace testing_support {

inline std::atomic<bool> threads_refused{false};

// While it lives, no thread is started.
class ThreadRefusal {
 public:
  ThreadRefusal() { threads_refused = true; }
  ThreadRefusal(const ThreadRefusal&) = delete;
  ThreadRefusal& operator=(const ThreadRefusal&) = delete;
  ~ThreadRefusal() { threads_refused = false; }
};

}  // namespace testing_support

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (testing_support::threads_refused) return EAGAIN;
  return real(thread, attributes, start, argument);
}
