/*
 * Thin global wrappers that route the firmware's stdout to a character hook, switch its default
 * network record to DHCP, and run SystemInit before its main.
 */
#include "tools/lanrise-sim/firmware_entry.h"

#include "Platform/host/host_mcu.h"
#include "kel_platform.h"
#include "mh245x_kit.h"
#include "user_main.h"

void lanrise_sim_redirect_console() { lanrise::host::Mcu::instance().redirect_stdout(kel_console_fputc); }

void lanrise_sim_record_asks_for_dhcp() { default_net_info.dhcp = NETINFO_DHCP; }

int lanrise_sim_run_firmware() {
  SystemInit();
  return lanrise_firmware_main();
}
