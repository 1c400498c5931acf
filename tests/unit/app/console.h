// Captures the firmware's printf output through the simulated USART. Kept
// free of the simulator's headers: their namespace `lanrise` would clash with
// the self-test's function of the same name.
#pragma once

#include <string>

struct Console {
  Console();   // powers the simulated MCU on, console at 115200 baud
  ~Console();
  std::string take();  // everything printed since the last take
  std::string text;
};
