// The calls lanrise-sim makes into the firmware, kept in one file of their own
// so that the rest of the tool never sees a firmware header.
#pragma once

namespace lanrise::sim_cli {

// printf in the firmware reaches the board's character hook from here on.
void redirect_console_to_board();
// As if the built-in network record asked for DHCP.
void make_record_ask_for_dhcp();
// Plays the MCU's reset: device start-up, then the firmware's main. Returns
// only if that main ever does.
int run_firmware();
// Brings the board up as far as the self-test needs and runs it; its result.
int run_selftest();

}  // namespace lanrise::sim_cli
