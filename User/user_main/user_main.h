// The example body of the Lanrise node and its built-in network settings.
#pragma once

#include <stdint.h>

#include "kelchip_conf.h"

extern kel_NetInfo default_net_info;
extern uint8_t ethernet_buf[2048];

void user_run(void);
