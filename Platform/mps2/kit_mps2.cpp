// The kit's peripherals on QEMU's mps2-an386: USART1 is the CMSDK UART0
// console; GPIO lives in RAM (the machine has no GPIO for these pins), with
// the controller's reset pin forwarded to the host; the HSPI controller is a
// frame gatherer that hands each complete frame to the bus link, as the
// controller on a real bus would see it.
#include "bus_link/bus_protocol.h"
#include "mh245x_kit.h"
#include "mps2_hw.h"

struct USART_TypeDef : mps2::CmsdkUart {};

USART_TypeDef* const USART1 = reinterpret_cast<USART_TypeDef*>(mps2::kUart0Base);

namespace {

GPIO_TypeDef gpio_a;
GPIO_TypeDef gpio_c;
GPIO_TypeDef gpio_i;

}  // namespace

GPIO_TypeDef* const GPIOA = &gpio_a;
GPIO_TypeDef* const GPIOC = &gpio_c;
GPIO_TypeDef* const GPIOI = &gpio_i;

// ---------------------------------------------------------------- clocks
// Every peripheral of this machine is clocked from reset.
void RCC_AHB1PeriphClockCmd(uint32_t, FunctionalState) { mps2::gpio_sync(); }
void RCC_APB2PeriphClockCmd(uint32_t, FunctionalState) { mps2::gpio_sync(); }
void PeripheralEnable(Peripheral_TypeDef, bool) { mps2::gpio_sync(); }

// ---------------------------------------------------------------- GPIO
namespace {

// The controller's reset pin (PA0) is released by its pull-up until the
// board drives it, so the host's model starts with the chip out of reset.
bool reset_pin_reported = true;

void sync_port(GPIO_TypeDef* port) {
  const uint32_t bsrr = port->BSRR;
  if (bsrr != 0) {
    // Set wins over reset for a pin named in both halves.
    port->ODR = (port->ODR & ~(bsrr >> 16) & 0xFFFFu) | (bsrr & 0xFFFFu);
    port->BSRR = 0;
  }
  uint32_t idr = 0;
  for (int pin = 0; pin < 16; ++pin) {
    const uint32_t mode = (port->MODER >> (2 * pin)) & 3u;
    const uint32_t pull = (port->PUPDR >> (2 * pin)) & 3u;
    const bool high = mode == GPIO_Mode_OUT ? ((port->ODR >> pin) & 1u) != 0 : pull != GPIO_PuPd_DOWN;
    if (high) idr |= 1u << pin;
  }
  port->IDR = idr;
}

}  // namespace

namespace mps2 {

void gpio_sync() {
  sync_port(GPIOA);
  sync_port(GPIOC);
  sync_port(GPIOI);
  const bool reset_high = (GPIOA->IDR & GPIO_Pin_0) != 0;
  if (reset_high != reset_pin_reported) {
    reset_pin_reported = reset_high;
    bus_link_reset_pin(reset_high);
  }
}

}  // namespace mps2

void GPIO_Init(GPIO_TypeDef* port, GPIO_InitTypeDef* init) {
  mps2::gpio_sync();
  for (uint32_t pin = 0; pin < 16; ++pin) {
    if ((init->GPIO_Pin & (1u << pin)) == 0) continue;
    const uint32_t two = 3u << (2 * pin);
    port->MODER = (port->MODER & ~two) | (static_cast<uint32_t>(init->GPIO_Mode) << (2 * pin));
    port->OSPEEDR = (port->OSPEEDR & ~two) | (static_cast<uint32_t>(init->GPIO_Speed) << (2 * pin));
    port->PUPDR = (port->PUPDR & ~two) | (static_cast<uint32_t>(init->GPIO_PuPd) << (2 * pin));
    port->OTYPER = (port->OTYPER & ~(1u << pin)) | (static_cast<uint32_t>(init->GPIO_OType) << pin);
  }
}

void GPIO_PinAFConfig(GPIO_TypeDef* port, uint16_t pin_source, uint8_t af) {
  mps2::gpio_sync();
  const uint32_t shift = 4u * (pin_source & 7u);
  KIT_REG32& afr = port->AFR[(pin_source >> 3) & 1u];
  afr = (afr & ~(0xFu << shift)) | (static_cast<uint32_t>(af & 0xFu) << shift);
}

// ---------------------------------------------------------------- USART
namespace {
uint16_t usart_mode = 0;
}

void USART_Init(USART_TypeDef* usart, USART_InitTypeDef* init) {
  mps2::gpio_sync();
  // The baud rate is nominal under QEMU, but the UART only runs with a
  // divider of 16 or more.
  uint32_t div = init->USART_BaudRate != 0 ? SystemCoreClock / init->USART_BaudRate : 0;
  if (div < mps2::kUartMinBauddiv) div = mps2::kUartMinBauddiv;
  usart->CTRL = 0;
  usart->BAUDDIV = div;
  usart_mode = init->USART_Mode;
}

void USART_Cmd(USART_TypeDef* usart, FunctionalState state) {
  mps2::gpio_sync();
  uint32_t ctrl = 0;
  if (state == ENABLE) {
    if (usart_mode & USART_Mode_Tx) ctrl |= mps2::kUartCtrlTxEn;
    if (usart_mode & USART_Mode_Rx) ctrl |= mps2::kUartCtrlRxEn;
  }
  usart->CTRL = ctrl;
}

void USART_SendData(USART_TypeDef* usart, uint16_t data) {
  mps2::note_console_activity();
  usart->DATA = data & 0xFFu;
}

uint16_t USART_ReceiveData(USART_TypeDef* usart) { return static_cast<uint16_t>(usart->DATA & 0xFFu); }

FlagStatus USART_GetFlagStatus(USART_TypeDef* usart, uint16_t flag) {
  const uint32_t state = usart->STATE;
  if (flag == USART_FLAG_TXE) return (state & mps2::kUartStateTxFull) ? RESET : SET;
  if (flag == USART_FLAG_RXNE) return (state & mps2::kUartStateRxFull) ? SET : RESET;
  return RESET;
}

// ---------------------------------------------------------------- HSPI
namespace {

enum class Format : uint8_t { none, standard, dual, quad };

struct Hspi {
  bool enabled = false;
  Format format = Format::none;
  bool dir_rx = false;        // dual/quad: the data phase runs towards the MCU
  uint32_t wait_cycles = 0;
  uint32_t rx_frames = 0;
  uint32_t tx_frames = 0;
  // The frame being gathered.
  uint32_t entries = 0;
  bool complete = false;
  bool single_read = false;
  uint8_t opcode = 0;
  uint16_t addr = 0;
  // Receive FIFO: `rx_avail` bytes have arrived, `rx_head` of them were
  // taken. Byte i is 0xFF while the controller has nothing to say (single-lane
  // header and write bytes), otherwise read data from `rx_data`.
  const uint8_t* rx_data = nullptr;
  uint32_t rx_data_first = 0;  // FIFO index of rx_data[0]
  uint32_t rx_head = 0;
  uint32_t rx_avail = 0;
};

Hspi hspi;

uint8_t lanes_of(Format f) { return f == Format::dual ? 2 : f == Format::quad ? 4 : 1; }

[[noreturn]] void wire_fault(const char* what) {
  mps2::halt(what);
}

void rx_arrived(uint32_t n) { hspi.rx_avail += n; }

void rx_clear() {
  hspi.rx_data = nullptr;
  hspi.rx_data_first = 0;
  hspi.rx_head = 0;
  hspi.rx_avail = 0;
}

void configure(Format f, bool rx, uint32_t wait, uint32_t rx_frames, uint32_t tx_frames) {
  mps2::gpio_sync();
  // The controller takes a new frame format only while it is disabled.
  if (hspi.enabled) wire_fault("HSPI: frame configured while the controller is enabled\r\n");
  hspi.format = f;
  hspi.dir_rx = rx;
  hspi.wait_cycles = wait;
  hspi.rx_frames = rx_frames;
  hspi.tx_frames = tx_frames;
}

void standard_entry(uint32_t i, uint8_t b) {
  const uint32_t total = hspi.tx_frames;
  if (total < 4 || total != hspi.rx_frames || total - 4 > lanrise_bus::kMaxData) {
    wire_fault("HSPI: single-lane frame counts do not fit a controller frame\r\n");
  }
  const uint32_t n = total - 4;
  if (i == 0) hspi.opcode = b;
  if (i == 1) hspi.addr = static_cast<uint16_t>(b << 8);
  if (i == 2) hspi.addr = static_cast<uint16_t>(hspi.addr | b);
  if (i == 3) {
    // The controller knows the direction from the opcode's bit 5; the host
    // sends 0xFF before read data and 0x00 before write data.
    hspi.single_read = (hspi.opcode & 0x20) == 0;
    if (b != (hspi.single_read ? 0xFF : 0x00)) wire_fault("HSPI: wrong turnaround byte in a single-lane frame\r\n");
    if (hspi.single_read) {
      hspi.rx_data = mps2::bus_link_read(hspi.opcode, 1, hspi.addr, n);
      hspi.rx_data_first = 4;
    }
  }
  if (i >= 4 && !hspi.single_read) mps2::bus_link_write_data()[i - 4] = b;
  rx_arrived(1);
  if (i + 1 == total) {
    hspi.complete = true;
    if (!hspi.single_read) mps2::bus_link_write(hspi.opcode, 1, hspi.addr, n);
  }
}

void multi_entry(uint32_t i, uint32_t v) {
  const uint8_t lanes = lanes_of(hspi.format);
  if (i == 0) {
    hspi.opcode = static_cast<uint8_t>(v);
    return;
  }
  if (i == 1) {
    hspi.addr = static_cast<uint16_t>(v);
    if (!hspi.dir_rx) return;
    // One byte time between address and data: 4 clocks on two lanes, 2 on four.
    const uint32_t want_wait = hspi.format == Format::dual ? 4 : 2;
    if (hspi.wait_cycles != want_wait) wire_fault("HSPI: read frame with the wrong number of wait cycles\r\n");
    const uint32_t n = hspi.rx_frames;
    if (n == 0 || n > lanrise_bus::kMaxData) wire_fault("HSPI: read frame length does not fit a controller frame\r\n");
    hspi.rx_data = mps2::bus_link_read(hspi.opcode, lanes, hspi.addr, n);
    hspi.rx_data_first = 0;
    rx_arrived(n);
    hspi.complete = true;
    return;
  }
  const uint32_t total = hspi.tx_frames;  // the 0x00 turnaround byte and the data
  if (total < 2 || total - 1 > lanrise_bus::kMaxData) wire_fault("HSPI: write frame length does not fit a controller frame\r\n");
  const uint32_t k = i - 2;
  if (k == 0) {
    if ((v & 0xFFu) != 0) wire_fault("HSPI: write frame without the 0x00 turnaround byte\r\n");
  } else {
    mps2::bus_link_write_data()[k - 1] = static_cast<uint8_t>(v);
  }
  if (k + 1 == total) {
    hspi.complete = true;
    mps2::bus_link_write(hspi.opcode, lanes, hspi.addr, total - 1);
  }
}

}  // namespace

void HSPI_StructInit(HSPI_InitTypeDef* init) {
  init->HSPI_BAUDR_Sckdv = 2;
  init->HSPI_Endian_Conv = HSPI_ENDIAN_CONV_DISABLE;
  init->HSPI_Data_Frame_Size = HSPI_DFS_8;
  init->HSPI_TranFIFO_Threshold = 0;
  init->HSPI_ReceiveFIFO_Threshold = 0;
  init->HSPI_CSMode = HSPI_CS_TOGGLE;
  init->HSPI_RxSampleDelay = 0;
}

void HSPI_Init(HSPI_InitTypeDef*) {
  mps2::gpio_sync();
  hspi.format = Format::none;
  hspi.enabled = true;
  hspi.entries = 0;
  hspi.complete = false;
  rx_clear();
}

void HSPI_ITConfig(uint32_t, FunctionalState) { mps2::gpio_sync(); }

void HSPI_Cmd(FunctionalState state) {
  mps2::gpio_sync();
  if (state == DISABLE) {
    if (hspi.entries != 0 && !hspi.complete) wire_fault("HSPI: frame cut short (controller disabled mid-frame)\r\n");
    hspi.enabled = false;
    return;
  }
  hspi.enabled = true;
  hspi.entries = 0;
  hspi.complete = false;
  rx_clear();
}

void HSPI_StandardSPI_Config(HSPI_StandardSpiDef* def) {
  configure(Format::standard, false, 0, def->Rx_NumberDFrame, def->Tx_NumberDFrame);
}

void HSPI_DualSPI_Config(HSPI_DualSpiDef* def) {
  if (def->Line_Mode != HSPI_DualSPI_Line_122 || def->Instruction_Len != HSPI_8_INST || def->Address_Len != HSPI_AdressLen_16) {
    wire_fault("HSPI: dual frame not in the controller's 1-2-2 format\r\n");
  }
  configure(Format::dual, def->Transfer_Mode == HSPI_DualSPI_Rx, def->Wait_Cycles, def->Rx_NumberDFrame, def->Tx_NumberDFrame);
}

void HSPI_QuadSPI_Config(HSPI_QuadSpiDef* def) {
  if (def->Line_Mode != HSPI_QuadSPI_Line_144 || def->Instruction_Len != HSPI_8_INST || def->Address_Len != HSPI_AdressLen_16) {
    wire_fault("HSPI: quad frame not in the controller's 1-4-4 format\r\n");
  }
  configure(Format::quad, def->Transfer_Mode == HSPI_QuadSPI_Rx, def->Wait_Cycles, def->Rx_NumberDFrame, def->Tx_NumberDFrame);
}

void HSPI_SendData(uint32_t data) {
  if (!hspi.enabled || hspi.format == Format::none) wire_fault("HSPI: data pushed with no frame configured\r\n");
  if (hspi.complete) wire_fault("HSPI: data pushed after the end of the frame\r\n");
  const uint32_t i = hspi.entries++;
  if (hspi.format == Format::standard) {
    standard_entry(i, static_cast<uint8_t>(data));
  } else {
    multi_entry(i, data);
  }
}

uint32_t HSPI_ReceiveData(void) {
  if (hspi.rx_head == hspi.rx_avail) return 0;
  const uint32_t i = hspi.rx_head++;
  if (hspi.rx_data == nullptr || i < hspi.rx_data_first) return 0xFF;
  return hspi.rx_data[i - hspi.rx_data_first];
}

FlagStatus HSPI_GetFlagStatus(uint32_t flag) {
  switch (flag) {
    case HSPI_FLAG_BUSY: return RESET;  // each frame completes inside the push of its last entry
    case HSPI_FLAG_TX_FIFO_NOT_FULL: return SET;
    case HSPI_FLAG_TX_FIFO_EMPTY: return SET;
    case HSPI_FLAG_RX_FIFO_NOT_EMPTY: return hspi.rx_head != hspi.rx_avail ? SET : RESET;
    default: return RESET;
  }
}
