#pragma once
// Runs work on a thread of a small stack, where a walk that recursed once a level of a deep tree
// would overflow it.

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>

namespace hosttest {

// Runs `work` there and rethrows what it threw.
inline void onSmallStack(const std::function<void()>& work, std::size_t stackBytes = 512 << 10) {
  struct Job {
    const std::function<void()>& work;
    std::exception_ptr failure;
  } job{work, nullptr};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stackBytes);
  pthread_t thread;
  const int made = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        auto& j = *static_cast<Job*>(data);
        try {
          j.work();
        } catch (...) {
          j.failure = std::current_exception();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(made, 0);
  pthread_join(thread, nullptr);
  if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace hosttest
