// The recorder of a function-profile build (LOOMHALL_FUNCTION_PROFILE, driven by
// scripts/make-function-order): every function compiled with -finstrument-functions calls
// __cyg_profile_func_enter on entry, which keeps each function's address once, with the position
// of its first call among all functions of the process.
//
// With LOOMHALL_FUNCTION_ORDER_DIR set, a thread writes the functions seen so far to
// DIR/functions.PID about once a second: the program may end at any moment (the window ends with
// _Exit, a benchmark stops it with a signal), so no exit handler is relied on. Each line after the
// first is "POSITION OFFSET", the offset from __executable_start in hexadecimal; the first line is
// "functions". Without the variable the program records but writes nothing.
//
// Nothing here may run an instrumented function: it uses the compiler's atomic built-ins and the
// C library only, whose code is not instrumented, and this file is compiled without the hooks.

#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern "C" char __executable_start;

namespace {

// A power of two well above the number of functions the program has: open addressing stays short.
constexpr uint64_t kSlotBits = 21;
constexpr uint64_t kSlots = uint64_t{1} << kSlotBits;

uintptr_t addresses[kSlots];  // 0: an empty slot
uint32_t positions[kSlots];   // 0: not yet numbered (the slot was just taken)
uint32_t next_position = 1;
uint32_t recorded = 0;

__attribute__((no_instrument_function)) void record(uintptr_t address) {
  uint64_t slot = (static_cast<uint64_t>(address) * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits);
  for (uint64_t probes = 0; probes < kSlots; ++probes, slot = (slot + 1) & (kSlots - 1)) {
    uintptr_t seen = __atomic_load_n(&addresses[slot], __ATOMIC_RELAXED);
    if (seen == address) return;
    if (seen != 0) continue;
    if (__atomic_compare_exchange_n(&addresses[slot], &seen, address, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
      __atomic_store_n(&positions[slot], __atomic_fetch_add(&next_position, 1, __ATOMIC_RELAXED), __ATOMIC_RELEASE);
      __atomic_fetch_add(&recorded, 1, __ATOMIC_RELAXED);
      return;
    }
    if (seen == address) return;
  }
}

// Writes the table to a new file and renames it over the last one, so a reader never sees half.
__attribute__((no_instrument_function)) void write_table(const char* folder) {
  char path[4096];
  char temporary[4096 + 16];
  snprintf(path, sizeof path, "%s/functions.%ld", folder, static_cast<long>(getpid()));
  snprintf(temporary, sizeof temporary, "%s.partial", path);
  int out = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return;
  static char buffer[1 << 16];
  size_t used = static_cast<size_t>(snprintf(buffer, sizeof buffer, "functions\n"));
  bool written = true;
  for (uint64_t slot = 0; slot < kSlots && written; ++slot) {
    uint32_t position = __atomic_load_n(&positions[slot], __ATOMIC_ACQUIRE);
    if (position == 0) continue;
    uintptr_t offset = __atomic_load_n(&addresses[slot], __ATOMIC_RELAXED) - reinterpret_cast<uintptr_t>(&__executable_start);
    if (sizeof buffer - used < 64) {
      written = write(out, buffer, used) == static_cast<ssize_t>(used);
      used = 0;
    }
    used += static_cast<size_t>(snprintf(buffer + used, sizeof buffer - used, "%u %lx\n", position,
                                         static_cast<unsigned long>(offset)));
  }
  if (written && used > 0) written = write(out, buffer, used) == static_cast<ssize_t>(used);
  close(out);
  if (written) rename(temporary, path);
  else unlink(temporary);
}

__attribute__((no_instrument_function)) void* write_now_and_then(void* folder) {
  uint32_t last = 0;
  for (;;) {
    uint32_t now = __atomic_load_n(&recorded, __ATOMIC_RELAXED);
    if (now != last) {
      write_table(static_cast<const char*>(folder));
      last = now;
    }
    sleep(1);
  }
  return nullptr;
}

__attribute__((constructor, no_instrument_function)) void start_writer() {
  const char* folder = getenv("LOOMHALL_FUNCTION_ORDER_DIR");
  if (!folder || !*folder) return;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, write_now_and_then, strdup(folder)) == 0) pthread_detach(thread);
}

}  // namespace

extern "C" __attribute__((no_instrument_function)) void __cyg_profile_func_enter(void* function, void*) {
  record(reinterpret_cast<uintptr_t>(function));
}

extern "C" __attribute__((no_instrument_function)) void __cyg_profile_func_exit(void*, void*) {}
