// tick-cost: calls the firmware's 1 ms tick handler N times, either with an
// empty timer list or with the DHCP client's one-second timer registered, so
// that callgrind can count the instructions of the handler alone
// (--toggle-collect=kel_timer_handler*).
//
//   tick-cost none|dhcp N
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dhcp.h"
#include "kel_interface.h"

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "none") != 0 && std::strcmp(argv[1], "dhcp") != 0)) {
    std::fprintf(stderr, "usage: tick-cost none|dhcp N\n");
    return 2;
  }
  const bool with_dhcp = std::strcmp(argv[1], "dhcp") == 0;
  const long n = std::strtol(argv[2], nullptr, 10);
  if (n <= 0) {
    std::fprintf(stderr, "tick-cost: N must be positive\n");
    return 2;
  }
  if (with_dhcp) kel_add_timer(DHCP_time_handler, 1000);
  // Through a volatile pointer so that the calls stay real calls whatever the
  // optimiser sees of the loop.
  void (*volatile handler)(void) = kel_timer_handler;
  for (long i = 0; i < n; ++i) handler();
  if (with_dhcp) kel_delete_timer(DHCP_time_handler);
  return 0;
}
