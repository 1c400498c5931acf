// The calls lanrise-sim makes into the firmware, kept in files of their own so
// that the rest of the tool never sees a firmware header. They are global
// names: the self-test's `lanrise()` cannot share a translation unit with the
// simulator's `lanrise` namespace.
#pragma once

// printf in the firmware reaches the board's character hook from here on.
void lanrise_sim_redirect_console();
// As if the built-in network record asked for DHCP.
void lanrise_sim_record_asks_for_dhcp();
// Plays the MCU's reset: device start-up, then the firmware's main. Returns
// only if that main ever does.
int lanrise_sim_run_firmware();
// Brings the board up as far as the self-test needs and runs it; its result.
int lanrise_sim_run_selftest();
