// Board support of the MH2457 for the Q8610.
#include "kel_platform.h"

#include "kel_interface.h"
#include "kelchip_conf.h"

// ============================================================ quad-SPI transport
namespace {

void hspi_wait_tx_not_full(void) {
  while (HSPI_GetFlagStatus(HSPI_FLAG_TX_FIFO_NOT_FULL) != SET) {
  }
}

void hspi_write_frame(uint32_t data) {
  hspi_wait_tx_not_full();
  HSPI_SendData(data);
}

void hspi_wait_rx_not_empty(void) {
  while (HSPI_GetFlagStatus(HSPI_FLAG_RX_FIFO_NOT_EMPTY) != SET) {
  }
}

uint8_t hspi_exchange_byte(uint8_t data) {
  hspi_write_frame(data);
  hspi_wait_rx_not_empty();
  return (uint8_t)HSPI_ReceiveData();
}

// A frame is over only when the controller is idle and has nothing left to
// shift out; chip select rises then, so the next frame starts clean.
void hspi_wait_idle(void) {
  for (;;) {
    if (HSPI_GetFlagStatus(HSPI_FLAG_BUSY) == SET) continue;
    if (HSPI_GetFlagStatus(HSPI_FLAG_TX_FIFO_EMPTY) != SET) continue;
    return;
  }
}

void hspi_config_standard(uint32_t total) {
  HSPI_StandardSpiDef def;
  def.CKMode = HSPI_STANDARDSPI_CKMODE0;
  def.Transfer_Mode = HSPI_SandardSPI_TxRx;
  def.Rx_NumberDFrame = total;
  def.Tx_NumberDFrame = total;
  HSPI_Cmd(DISABLE);
  HSPI_StandardSPI_Config(&def);
  HSPI_Cmd(ENABLE);
}

void hspi_single_read(uint8_t opcode, uint16_t addr, uint8_t* buf, uint16_t len) {
  hspi_config_standard((uint32_t)len + 4);
  (void)hspi_exchange_byte(opcode);
  (void)hspi_exchange_byte((uint8_t)(addr >> 8));
  (void)hspi_exchange_byte((uint8_t)(addr & 0xFF));
  (void)hspi_exchange_byte(0xFF);
  for (uint16_t i = 0; i < len; ++i) buf[i] = hspi_exchange_byte(0xFF);
  hspi_wait_idle();
}

void hspi_single_write(uint8_t opcode, uint16_t addr, uint8_t* buf, uint16_t len) {
  hspi_config_standard((uint32_t)len + 4);
  (void)hspi_exchange_byte(opcode);
  (void)hspi_exchange_byte((uint8_t)(addr >> 8));
  (void)hspi_exchange_byte((uint8_t)(addr & 0xFF));
  (void)hspi_exchange_byte(0x00);
  for (uint16_t i = 0; i < len; ++i) (void)hspi_exchange_byte(buf[i]);
  hspi_wait_idle();
}

// Dual and quad frames differ only in the line mode, the kit call and the
// wait clocks of a read.
void hspi_multi_read(bool quad, uint8_t opcode, uint16_t addr, uint8_t* buf, uint16_t len) {
  HSPI_DualSpiDef def;
  // Some of these dual and quad constants are equal in this kit; each frame
  // kind still takes its own by name.
  // NOLINTBEGIN(bugprone-branch-clone)
  def.CKMode = quad ? HSPI_QUADSPI_CKMODE0 : HSPI_DUALSPI_CKMODE0;
  def.Line_Mode = quad ? HSPI_QuadSPI_Line_144 : HSPI_DualSPI_Line_122;
  def.Transfer_Mode = quad ? HSPI_QuadSPI_Rx : HSPI_DualSPI_Rx;
  // NOLINTEND(bugprone-branch-clone)
  def.Wait_Cycles = quad ? 2 : 4;
  def.Instruction_Len = HSPI_8_INST;
  def.Address_Len = HSPI_AdressLen_16;
  def.Rx_NumberDFrame = len;
  def.Tx_NumberDFrame = 0;
  HSPI_Cmd(DISABLE);
  if (quad) {
    HSPI_QuadSPI_Config(&def);
  } else {
    HSPI_DualSPI_Config(&def);
  }
  HSPI_Cmd(ENABLE);
  hspi_write_frame(opcode);
  hspi_write_frame(addr);
  for (uint16_t i = 0; i < len; ++i) {
    hspi_wait_rx_not_empty();
    buf[i] = (uint8_t)HSPI_ReceiveData();
  }
  hspi_wait_idle();
}

// The leading 0x00 data byte fills the one-byte gap the controller expects
// between address and data.
void hspi_multi_write(bool quad, uint8_t opcode, uint16_t addr, uint8_t* buf, uint16_t len) {
  HSPI_DualSpiDef def;
  // Some of these dual and quad constants are equal in this kit; each frame
  // kind still takes its own by name.
  // NOLINTBEGIN(bugprone-branch-clone)
  def.CKMode = quad ? HSPI_QUADSPI_CKMODE0 : HSPI_DUALSPI_CKMODE0;
  def.Line_Mode = quad ? HSPI_QuadSPI_Line_144 : HSPI_DualSPI_Line_122;
  def.Transfer_Mode = quad ? HSPI_QuadSPI_Tx : HSPI_DualSPI_Tx;
  // NOLINTEND(bugprone-branch-clone)
  def.Wait_Cycles = 0;
  def.Instruction_Len = HSPI_8_INST;
  def.Address_Len = HSPI_AdressLen_16;
  def.Rx_NumberDFrame = 0;
  def.Tx_NumberDFrame = (uint32_t)len + 1;
  HSPI_Cmd(DISABLE);
  if (quad) {
    HSPI_QuadSPI_Config(&def);
  } else {
    HSPI_DualSPI_Config(&def);
  }
  HSPI_Cmd(ENABLE);
  hspi_write_frame(opcode);
  hspi_write_frame(addr);
  hspi_write_frame(0);
  for (uint16_t i = 0; i < len; ++i) hspi_write_frame(buf[i]);
  hspi_wait_idle();
}

void hspi_dual_read(uint8_t opcode, uint16_t addr, uint8_t* buf, uint16_t len) {
  hspi_multi_read(false, opcode, addr, buf, len);
}
void hspi_dual_write(uint8_t opcode, uint16_t addr, uint8_t* buf, uint16_t len) {
  hspi_multi_write(false, opcode, addr, buf, len);
}
void hspi_quad_read(uint8_t opcode, uint16_t addr, uint8_t* buf, uint16_t len) {
  hspi_multi_read(true, opcode, addr, buf, len);
}
void hspi_quad_write(uint8_t opcode, uint16_t addr, uint8_t* buf, uint16_t len) {
  hspi_multi_write(true, opcode, addr, buf, len);
}

void q8610_qspi_transfer_once(uint8_t opcode, uint16_t addr, uint8_t* buf, uint16_t len, uint8_t is_read) {
  switch (opcode & 0xC0) {
    case QSPI_DUAL_MODE:
      if (is_read) {
        hspi_dual_read(opcode, addr, buf, len);
      } else {
        hspi_dual_write(opcode, addr, buf, len);
      }
      break;
    case QSPI_QUAD_MODE:
      if (is_read) {
        hspi_quad_read(opcode, addr, buf, len);
      } else {
        hspi_quad_write(opcode, addr, buf, len);
      }
      break;
    default:  // single lane, also for the unused lane code 0xC0
      if (is_read) {
        hspi_single_read(opcode, addr, buf, len);
      } else {
        hspi_single_write(opcode, addr, buf, len);
      }
      break;
  }
}

// Frames are cut at 4096 data bytes and at the top of the 16-bit offset
// space, so a copy past 0xFFFF goes on at offset 0 of the same block.
void q8610_qspi_transfer(uint8_t opcode, uint16_t addr, uint8_t* buf, uint16_t len, uint8_t is_read) {
  if (buf == nullptr || len == 0) return;
  uint32_t remaining = len;
  uint32_t offset = 0;
  uint32_t current_addr = addr;
  while (remaining != 0) {
    uint32_t until_wrap = 0x10000u - current_addr;
    uint32_t chunk = remaining;
    if (chunk > Q8610_HSPI_MAX_PAYLOAD) chunk = Q8610_HSPI_MAX_PAYLOAD;
    if (chunk > until_wrap) chunk = until_wrap;
    q8610_qspi_transfer_once(opcode, (uint16_t)current_addr, buf + offset, (uint16_t)chunk, is_read);
    remaining -= chunk;
    offset += chunk;
    current_addr = (current_addr + chunk) & 0xFFFFu;
  }
}

// The board's own hooks carry the driver defaults' names but stay inside
// this module; the driver reaches them only through KELCHIP.
namespace board {

void kelchip_qspi_read(uint8_t opcode, uint16_t addr, uint8_t* buf, uint16_t len) {
  q8610_qspi_transfer(opcode, addr, buf, len, 1);
}
void kelchip_qspi_write(uint8_t opcode, uint16_t addr, uint8_t* buf, uint16_t len) {
  q8610_qspi_transfer(opcode, addr, buf, len, 0);
}
// The HSPI controller drives chip select itself for each frame.
void kelchip_cs_select(void) {}
void kelchip_cs_deselect(void) {}
// No interrupt handler touches the controller, so accesses need no lock.
void kelchip_cris_enter(void) {}
void kelchip_cris_exit(void) {}

}  // namespace board

void init_af_pin(GPIO_TypeDef* port, uint32_t pin, GPIOSpeed_TypeDef speed, GPIOPuPd_TypeDef pupd) {
  GPIO_InitTypeDef gpio;
  gpio.GPIO_Pin = pin;
  gpio.GPIO_Mode = GPIO_Mode_AF;
  gpio.GPIO_Speed = speed;
  gpio.GPIO_OType = GPIO_OType_PP;
  gpio.GPIO_PuPd = pupd;
  GPIO_Init(port, &gpio);
}

}  // namespace

void hspi_init(void) {
  RCC_AHB1PeriphClockCmd(Q8610_HSPI_CS_GPIO_CLK, ENABLE);
  PeripheralEnable(PeripheralHSPI, true);

  GPIO_PinAFConfig(Q8610_HSPI_CS_GPIO_PORT, Q8610_HSPI_CS_PINSOURCE, Q8610_HSPI_CS_AF);
  GPIO_PinAFConfig(Q8610_HSPI_SCK_GPIO_PORT, Q8610_HSPI_SCK_PINSOURCE, Q8610_HSPI_SCK_AF);
  GPIO_PinAFConfig(Q8610_HSPI_D0_GPIO_PORT, Q8610_HSPI_D0_PINSOURCE, Q8610_HSPI_D0_AF);
  GPIO_PinAFConfig(Q8610_HSPI_D1_GPIO_PORT, Q8610_HSPI_D1_PINSOURCE, Q8610_HSPI_D1_AF);
  GPIO_PinAFConfig(Q8610_HSPI_D2_GPIO_PORT, Q8610_HSPI_D2_PINSOURCE, Q8610_HSPI_D2_AF);
  GPIO_PinAFConfig(Q8610_HSPI_D3_GPIO_PORT, Q8610_HSPI_D3_PINSOURCE, Q8610_HSPI_D3_AF);

  init_af_pin(Q8610_HSPI_CS_GPIO_PORT, Q8610_HSPI_CS_PIN, GPIO_High_Speed, GPIO_PuPd_NOPULL);
  init_af_pin(Q8610_HSPI_SCK_GPIO_PORT, Q8610_HSPI_SCK_PIN, GPIO_High_Speed, GPIO_PuPd_NOPULL);
  init_af_pin(Q8610_HSPI_D0_GPIO_PORT, Q8610_HSPI_D0_PIN, GPIO_High_Speed, GPIO_PuPd_NOPULL);
  init_af_pin(Q8610_HSPI_D1_GPIO_PORT, Q8610_HSPI_D1_PIN, GPIO_High_Speed, GPIO_PuPd_NOPULL);
  init_af_pin(Q8610_HSPI_D2_GPIO_PORT, Q8610_HSPI_D2_PIN, GPIO_High_Speed, GPIO_PuPd_NOPULL);
  init_af_pin(Q8610_HSPI_D3_GPIO_PORT, Q8610_HSPI_D3_PIN, GPIO_High_Speed, GPIO_PuPd_NOPULL);

  HSPI_InitTypeDef init;
  HSPI_StructInit(&init);
  init.HSPI_BAUDR_Sckdv = Q8610_HSPI_CLK_DIV;
  init.HSPI_Endian_Conv = HSPI_ENDIAN_CONV_ENABLE;
  init.HSPI_Data_Frame_Size = HSPI_DFS_8;
  init.HSPI_TranFIFO_Threshold = 31;
  init.HSPI_ReceiveFIFO_Threshold = 0;
  init.HSPI_CSMode = HSPI_CS_STAYLOW;
  init.HSPI_RxSampleDelay = Q8610_HSPI_RX_SAMPLE_DELAY;
  HSPI_Init(&init);

  HSPI_ITConfig(HSPI_IT_TX_EMPTY, DISABLE);
  HSPI_ITConfig(HSPI_IT_RX_FULL, DISABLE);
  HSPI_ITConfig(HSPI_IT_TX_OVERFLOW, DISABLE);
  HSPI_ITConfig(HSPI_IT_RX_UNDERFLOW, DISABLE);
  HSPI_ITConfig(HSPI_IT_RX_OVERFLOW, DISABLE);
  HSPI_ITConfig(HSPI_IT_MUILT_MASTER, DISABLE);
}

// ============================================================ pins and reset
void kelchip_gpio_init(void) {
  GPIO_InitTypeDef gpio;
  PeripheralEnable(PeripheralGPIOA, true);
  gpio.GPIO_Pin = KELCHIP_RST;
  gpio.GPIO_Mode = GPIO_Mode_OUT;
  gpio.GPIO_Speed = GPIO_Fast_Speed;
  gpio.GPIO_OType = GPIO_OType_PP;
  gpio.GPIO_PuPd = GPIO_PuPd_UP;
  GPIO_Init(KELCHIP_RST_GPIO_PORT, &gpio);
  KELCHIP_RST_GPIO_PORT->BSRR = KELCHIP_RST;

  PeripheralEnable(PeripheralGPIOC, true);
  gpio.GPIO_Pin = KELCHIP_INT;
  gpio.GPIO_Mode = GPIO_Mode_IN;
  gpio.GPIO_Speed = GPIO_Fast_Speed;
  gpio.GPIO_OType = GPIO_OType_PP;
  gpio.GPIO_PuPd = GPIO_PuPd_UP;
  GPIO_Init(KELCHIP_INT_GPIO_PORT, &gpio);
}

void kelchip_reset(void) {
  SystemDelay(Q8610_MODE_SETUP_MS);
  KELCHIP_RST_GPIO_PORT->BSRR = (uint32_t)KELCHIP_RST << 16;
  SystemDelay(Q8610_RESET_LOW_MS);
  KELCHIP_RST_GPIO_PORT->BSRR = KELCHIP_RST;
  SystemDelay(Q8610_RESET_STABLE_MS);
}

void kelchip_spi_cb_reg(void) {
  reg_kelchip_cris_cbfunc(board::kelchip_cris_enter, board::kelchip_cris_exit);
  reg_kelchip_cs_cbfunc(board::kelchip_cs_select, board::kelchip_cs_deselect);
  reg_kelchip_qspi_cbfunc(board::kelchip_qspi_read, board::kelchip_qspi_write);
}

// ============================================================ tick
void kel_tim_irq_enable(void) {
  uint32_t ticks = SystemCoreClock / 1000;
  if (ticks - 1 > SysTick_LOAD_RELOAD_Msk) return;
  SysTick->LOAD = ticks - 1;
  NVIC_SetPriority(SysTick_IRQn, (1UL << __NVIC_PRIO_BITS) - 1);
  SysTick->VAL = 0;
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
}

void kel_tim_irq_disable(void) { SysTick->CTRL &= ~(uint32_t)SysTick_CTRL_ENABLE_Msk; }

extern "C" void SysTick_Handler(void) { kel_timer_handler(); }

// ============================================================ console
void debug_usart_init(uint32_t baudrate) {
  RCC_AHB1PeriphClockCmd(RCC_AHB1Periph_GPIOA, ENABLE);
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_USART1, ENABLE);
  GPIO_PinAFConfig(GPIOA, GPIO_PinSource10, GPIO_AF_USART1);
  GPIO_PinAFConfig(GPIOA, GPIO_PinSource9, GPIO_AF_USART1);
  init_af_pin(GPIOA, GPIO_Pin_9, GPIO_Fast_Speed, GPIO_PuPd_UP);
  init_af_pin(GPIOA, GPIO_Pin_10, GPIO_Fast_Speed, GPIO_PuPd_UP);

  USART_InitTypeDef usart;
  usart.USART_BaudRate = baudrate;
  usart.USART_WordLength = USART_WordLength_8b;
  usart.USART_StopBits = USART_StopBits_1;
  usart.USART_Parity = USART_Parity_No;
  usart.USART_Mode = USART_Mode_Rx | USART_Mode_Tx;
  usart.USART_HardwareFlowControl = USART_HardwareFlowControl_None;
  usart.USART_RxFIFO = 0;
  USART_Init(USART1, &usart);
  USART_Cmd(USART1, ENABLE);
}

#if defined(LANRISE_PLATFORM_HOST)
#define KEL_CONSOLE_PUTC kel_console_fputc
#define KEL_CONSOLE_GETC kel_console_fgetc
#else
#define KEL_CONSOLE_PUTC fputc
#define KEL_CONSOLE_GETC fgetc
extern "C" {
#endif

// Send first, then wait: each call leaves the data register empty for the
// next character.
int KEL_CONSOLE_PUTC(int ch, FILE* f) {
  (void)f;
  USART_SendData(USART1, (uint16_t)(ch & 0xFF));
  while (USART_GetFlagStatus(USART1, USART_FLAG_TXE) == RESET) {
  }
  return ch;
}

int KEL_CONSOLE_GETC(FILE* f) {
  (void)f;
  while (USART_GetFlagStatus(USART1, USART_FLAG_RXNE) == RESET) {
  }
  return (int)USART_ReceiveData(USART1);
}

#if !defined(LANRISE_PLATFORM_HOST)
}  // extern "C"
#endif
