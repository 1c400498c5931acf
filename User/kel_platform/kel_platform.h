// Board support of the MH2457: quad-SPI transport to the Q8610, controller
// pins and reset pulse, driver hook registration, 1 ms tick and console.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "lanrise_config.h"
#include "mh245x_kit.h"

// ------------------------------------------------------------ controller bus (port I)
#define Q8610_HSPI_CS_PIN GPIO_Pin_10
#define Q8610_HSPI_CS_PINSOURCE GPIO_PinSource10
#define Q8610_HSPI_CS_GPIO_PORT GPIOI
#define Q8610_HSPI_CS_GPIO_CLK RCC_AHB1Periph_GPIOI
#define Q8610_HSPI_CS_AF GPIO_AF6_HSPI

#define Q8610_HSPI_SCK_PIN GPIO_Pin_9
#define Q8610_HSPI_SCK_PINSOURCE GPIO_PinSource9
#define Q8610_HSPI_SCK_GPIO_PORT GPIOI
#define Q8610_HSPI_SCK_GPIO_CLK RCC_AHB1Periph_GPIOI
#define Q8610_HSPI_SCK_AF GPIO_AF6_HSPI

#define Q8610_HSPI_D0_PIN GPIO_Pin_4
#define Q8610_HSPI_D0_PINSOURCE GPIO_PinSource4
#define Q8610_HSPI_D0_GPIO_PORT GPIOI
#define Q8610_HSPI_D0_GPIO_CLK RCC_AHB1Periph_GPIOI
#define Q8610_HSPI_D0_AF GPIO_AF6_HSPI

#define Q8610_HSPI_D1_PIN GPIO_Pin_5
#define Q8610_HSPI_D1_PINSOURCE GPIO_PinSource5
#define Q8610_HSPI_D1_GPIO_PORT GPIOI
#define Q8610_HSPI_D1_GPIO_CLK RCC_AHB1Periph_GPIOI
#define Q8610_HSPI_D1_AF GPIO_AF6_HSPI

#define Q8610_HSPI_D2_PIN GPIO_Pin_6
#define Q8610_HSPI_D2_PINSOURCE GPIO_PinSource6
#define Q8610_HSPI_D2_GPIO_PORT GPIOI
#define Q8610_HSPI_D2_GPIO_CLK RCC_AHB1Periph_GPIOI
#define Q8610_HSPI_D2_AF GPIO_AF6_HSPI

#define Q8610_HSPI_D3_PIN GPIO_Pin_7
#define Q8610_HSPI_D3_PINSOURCE GPIO_PinSource7
#define Q8610_HSPI_D3_GPIO_PORT GPIOI
#define Q8610_HSPI_D3_GPIO_CLK RCC_AHB1Periph_GPIOI
#define Q8610_HSPI_D3_AF GPIO_AF6_HSPI

// ------------------------------------------------------------ controller reset and interrupt
#define KELCHIP_RST GPIO_Pin_0  // PA0, active low
#define KELCHIP_RST_GPIO_PORT GPIOA
#define KELCHIP_INT GPIO_Pin_0  // PC0, configured, never read
#define KELCHIP_INT_GPIO_PORT GPIOC

void hspi_init(void);

void kelchip_gpio_init(void);
void kelchip_reset(void);
void kelchip_spi_cb_reg(void);

void kel_tim_irq_enable(void);
void kel_tim_irq_disable(void);

void debug_usart_init(uint32_t baudrate);

// Console character hooks. On the MCU they are the C library's fputc/fgetc;
// on the host the C library keeps its own, and the simulator routes stdout
// to kel_console_fputc instead.
#if defined(LANRISE_PLATFORM_HOST)
int kel_console_fputc(int ch, FILE* f);
int kel_console_fgetc(FILE* f);
#else
extern "C" int fputc(int ch, FILE* f);
extern "C" int fgetc(FILE* f);
#endif
