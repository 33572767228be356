#include "Http/MemoryTrim.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace keelbridge::Http {

namespace {

constexpr std::uint64_t minimumGrowth = 8ull << 20;

std::uint64_t statmResident() {
  std::FILE* file = std::fopen("/proc/self/statm", "re");
  if (!file) return 0;
  unsigned long long size = 0, resident = 0;
  int read = std::fscanf(file, "%llu %llu", &size, &resident);
  std::fclose(file);
  if (read != 2) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Blocks handed out from the heaps; mapped blocks are left out, as freeing them unmaps them.
std::uint64_t arenaBytesInUse() { return ::mallinfo2().uordblks; }

}  // namespace

MemoryTrim::MemoryTrim(Hooks hooks, std::chrono::milliseconds settle) : hooks_(std::move(hooks)), settle_(settle) {
  baseline_ = hooks_.residentBytes();
  worker_ = std::thread([this] { run(); });
}

MemoryTrim::~MemoryTrim() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

MemoryTrim& MemoryTrim::process() {
  // Never destroyed: requests may end while the process exits.
  static auto* trim = [] {
    // Blocks of 4 MiB and more are mapped and unmapped on their own, and the thresholds stay
    // fixed: by default, freeing one large block raises both, and every thread's heap then keeps
    // twice that much after a large body or answer, which a trim does not reach.
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
    return new MemoryTrim(Hooks{statmResident, [] { ::malloc_trim(0); }, arenaBytesInUse},
                          std::chrono::milliseconds(250));
  }();
  return *trim;
}

void MemoryTrim::workEnded() noexcept {
  if (pending_.load(std::memory_order_relaxed) || pending_.exchange(true)) return;
  // Taking the lock orders this wake-up after the worker's check of the flag.
  std::lock_guard lock(mutex_);
  wake_.notify_one();
}

bool MemoryTrim::worthTrimming(std::uint64_t resident, std::uint64_t baseline) {
  return resident >= baseline + std::max(minimumGrowth, baseline / 4);
}

void MemoryTrim::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || pending_.load(); });
    // Requests ending meanwhile are covered by this check.
    if (wake_.wait_for(lock, settle_, [this] { return stopping_; })) return;
    pending_ = false;
    lock.unlock();
    check();
    ++checks_;
    lock.lock();
  }
}

void MemoryTrim::check() {
  auto resident = hooks_.residentBytes();
  auto inUse = hooks_.inUseBytes ? hooks_.inUseBytes() : 0;
  if (!worthTrimming(resident, baseline_) && !worthTrimming(inUseAtTrim_, inUse)) {
    baseline_ = std::min(baseline_, resident);
    return;
  }
  hooks_.trim();
  ++trims_;
  baseline_ = hooks_.residentBytes();
  inUseAtTrim_ = inUse;
}

}  // namespace keelbridge::Http
