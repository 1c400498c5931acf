// The system calls newlib needs. Output to stdout and stderr goes through the
// board's character hook `fputc`, one byte at a time, so printf reaches the
// console the way the board module sends it. The heap is the 8 KiB region the
// linker script reserves, and nothing beyond it.
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include "mps2_hw.h"

extern "C" {

extern char __heap_start[];
extern char __heap_end[];

int _write(int fd, const char* buf, int len) {
  if (fd != 1 && fd != 2) {
    errno = EBADF;
    return -1;
  }
  for (int i = 0; i < len; ++i) fputc(static_cast<unsigned char>(buf[i]), stdout);
  return len;
}

void* _sbrk(ptrdiff_t incr) {
  static char* brk = __heap_start;
  if (incr > __heap_end - brk || incr < __heap_start - brk) {
    errno = ENOMEM;
    return reinterpret_cast<void*>(-1);
  }
  char* old = brk;
  brk += incr;
  return old;
}

int _read(int, char*, int) {
  errno = ENOSYS;
  return -1;
}

int _close(int) {
  errno = EBADF;
  return -1;
}

int _fstat(int, struct stat* st) {
  st->st_mode = S_IFCHR;
  return 0;
}

int _isatty(int fd) { return fd >= 0 && fd <= 2; }

int _lseek(int, int, int) {
  errno = ESPIPE;
  return -1;
}

[[noreturn]] void _exit(int status) {
#if defined(LANRISE_TEST_EXIT_ON_IDLE)
  mps2::semihost_exit(static_cast<uint32_t>(status));
#else
  (void)status;
  __asm volatile("cpsid i" ::: "memory");
  for (;;) {
    __asm volatile("wfi");
  }
#endif
}

int _kill(int, int) {
  errno = EINVAL;
  return -1;
}

int _getpid(void) { return 1; }

}  // extern "C"
