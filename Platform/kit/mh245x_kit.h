// Our own stand-in for the MCU maker's peripheral kit, device support and the
// Cortex-M core layer: just the calls, types and constants the board module
// uses. Each backend (Platform/host, Platform/mps2) implements them; the board
// module and the rest of the firmware only ever include this header.
//
// Registers that the board module writes directly (a GPIO port's BSRR, the
// SysTick registers) are plain volatile words on the MCU. On the host they are
// small proxy objects, so that the simulated MCU sees every access.
#pragma once

#include <stdint.h>

#if defined(LANRISE_PLATFORM_HOST)
struct kit_reg32 {
  uint32_t raw;
  kit_reg32& operator=(uint32_t v);
  operator uint32_t() const;
  kit_reg32& operator|=(uint32_t v) { return *this = static_cast<uint32_t>(*this) | v; }
  kit_reg32& operator&=(uint32_t v) { return *this = static_cast<uint32_t>(*this) & v; }
};
#define KIT_REG32 kit_reg32
#else
#define KIT_REG32 volatile uint32_t
#endif

typedef enum { DISABLE = 0, ENABLE = !DISABLE } FunctionalState;
typedef enum { RESET = 0, SET = !RESET } FlagStatus;

// ---------------------------------------------------------------- clocks
#define RCC_AHB1Periph_GPIOA ((uint32_t)0x00000001)
#define RCC_AHB1Periph_GPIOB ((uint32_t)0x00000002)
#define RCC_AHB1Periph_GPIOC ((uint32_t)0x00000004)
#define RCC_AHB1Periph_GPIOI ((uint32_t)0x00000100)
#define RCC_APB2Periph_USART1 ((uint32_t)0x00000010)

typedef enum {
  PeripheralGPIOA = 0,
  PeripheralGPIOB,
  PeripheralGPIOC,
  PeripheralGPIOI,
  PeripheralUSART1,
  PeripheralHSPI,
} Peripheral_TypeDef;

void RCC_AHB1PeriphClockCmd(uint32_t periph, FunctionalState state);
void RCC_APB2PeriphClockCmd(uint32_t periph, FunctionalState state);
void PeripheralEnable(Peripheral_TypeDef periph, bool enable);

// ---------------------------------------------------------------- GPIO
typedef struct {
  KIT_REG32 MODER;
  KIT_REG32 OTYPER;
  KIT_REG32 OSPEEDR;
  KIT_REG32 PUPDR;
  KIT_REG32 IDR;
  KIT_REG32 ODR;
  KIT_REG32 BSRR;  // bit n drives pin n high, bit n + 16 drives it low
  KIT_REG32 LCKR;
  KIT_REG32 AFR[2];
} GPIO_TypeDef;

extern GPIO_TypeDef* const GPIOA;
extern GPIO_TypeDef* const GPIOC;
extern GPIO_TypeDef* const GPIOI;

#define GPIO_Pin_0 ((uint16_t)0x0001)
#define GPIO_Pin_1 ((uint16_t)0x0002)
#define GPIO_Pin_2 ((uint16_t)0x0004)
#define GPIO_Pin_3 ((uint16_t)0x0008)
#define GPIO_Pin_4 ((uint16_t)0x0010)
#define GPIO_Pin_5 ((uint16_t)0x0020)
#define GPIO_Pin_6 ((uint16_t)0x0040)
#define GPIO_Pin_7 ((uint16_t)0x0080)
#define GPIO_Pin_8 ((uint16_t)0x0100)
#define GPIO_Pin_9 ((uint16_t)0x0200)
#define GPIO_Pin_10 ((uint16_t)0x0400)
#define GPIO_Pin_11 ((uint16_t)0x0800)
#define GPIO_Pin_12 ((uint16_t)0x1000)
#define GPIO_Pin_13 ((uint16_t)0x2000)
#define GPIO_Pin_14 ((uint16_t)0x4000)
#define GPIO_Pin_15 ((uint16_t)0x8000)

#define GPIO_PinSource0 ((uint8_t)0)
#define GPIO_PinSource1 ((uint8_t)1)
#define GPIO_PinSource2 ((uint8_t)2)
#define GPIO_PinSource3 ((uint8_t)3)
#define GPIO_PinSource4 ((uint8_t)4)
#define GPIO_PinSource5 ((uint8_t)5)
#define GPIO_PinSource6 ((uint8_t)6)
#define GPIO_PinSource7 ((uint8_t)7)
#define GPIO_PinSource8 ((uint8_t)8)
#define GPIO_PinSource9 ((uint8_t)9)
#define GPIO_PinSource10 ((uint8_t)10)
#define GPIO_PinSource11 ((uint8_t)11)
#define GPIO_PinSource12 ((uint8_t)12)
#define GPIO_PinSource13 ((uint8_t)13)
#define GPIO_PinSource14 ((uint8_t)14)
#define GPIO_PinSource15 ((uint8_t)15)

typedef enum { GPIO_Mode_IN = 0, GPIO_Mode_OUT = 1, GPIO_Mode_AF = 2, GPIO_Mode_AN = 3 } GPIOMode_TypeDef;
typedef enum { GPIO_Low_Speed = 0, GPIO_Medium_Speed = 1, GPIO_Fast_Speed = 2, GPIO_High_Speed = 3 } GPIOSpeed_TypeDef;
typedef enum { GPIO_OType_PP = 0, GPIO_OType_OD = 1 } GPIOOType_TypeDef;
typedef enum { GPIO_PuPd_NOPULL = 0, GPIO_PuPd_UP = 1, GPIO_PuPd_DOWN = 2 } GPIOPuPd_TypeDef;

#define GPIO_AF6_HSPI ((uint8_t)0x06)
#define GPIO_AF_USART1 ((uint8_t)0x07)

typedef struct {
  uint32_t GPIO_Pin;
  GPIOMode_TypeDef GPIO_Mode;
  GPIOSpeed_TypeDef GPIO_Speed;
  GPIOOType_TypeDef GPIO_OType;
  GPIOPuPd_TypeDef GPIO_PuPd;
} GPIO_InitTypeDef;

void GPIO_Init(GPIO_TypeDef* port, GPIO_InitTypeDef* init);
void GPIO_PinAFConfig(GPIO_TypeDef* port, uint16_t pin_source, uint8_t af);

// ---------------------------------------------------------------- USART
typedef struct USART_TypeDef USART_TypeDef;
extern USART_TypeDef* const USART1;

#define USART_WordLength_8b ((uint16_t)0x0000)
#define USART_WordLength_9b ((uint16_t)0x1000)
#define USART_StopBits_1 ((uint16_t)0x0000)
#define USART_StopBits_2 ((uint16_t)0x2000)
#define USART_Parity_No ((uint16_t)0x0000)
#define USART_Parity_Even ((uint16_t)0x0400)
#define USART_Parity_Odd ((uint16_t)0x0600)
#define USART_Mode_Rx ((uint16_t)0x0004)
#define USART_Mode_Tx ((uint16_t)0x0008)
#define USART_HardwareFlowControl_None ((uint16_t)0x0000)

#define USART_FLAG_RXNE ((uint16_t)0x0020)
#define USART_FLAG_TXE ((uint16_t)0x0080)

typedef struct {
  uint32_t USART_BaudRate;
  uint16_t USART_WordLength;
  uint16_t USART_StopBits;
  uint16_t USART_Parity;
  uint16_t USART_Mode;
  uint16_t USART_HardwareFlowControl;
  uint16_t USART_RxFIFO;  // left unset by the console set-up
} USART_InitTypeDef;

void USART_Init(USART_TypeDef* usart, USART_InitTypeDef* init);
void USART_Cmd(USART_TypeDef* usart, FunctionalState state);
void USART_SendData(USART_TypeDef* usart, uint16_t data);
uint16_t USART_ReceiveData(USART_TypeDef* usart);
FlagStatus USART_GetFlagStatus(USART_TypeDef* usart, uint16_t flag);

// ---------------------------------------------------------------- HSPI
// Set-up values
#define HSPI_ENDIAN_CONV_DISABLE ((uint32_t)0)
#define HSPI_ENDIAN_CONV_ENABLE ((uint32_t)1)
#define HSPI_DFS_8 ((uint32_t)7)
#define HSPI_CS_TOGGLE ((uint32_t)0)
#define HSPI_CS_STAYLOW ((uint32_t)1)

typedef struct {
  uint32_t HSPI_BAUDR_Sckdv;           // bus clock = HSPI input clock / this
  uint32_t HSPI_Endian_Conv;
  uint32_t HSPI_Data_Frame_Size;       // bits per data frame minus one
  uint32_t HSPI_TranFIFO_Threshold;
  uint32_t HSPI_ReceiveFIFO_Threshold;
  uint32_t HSPI_CSMode;
  uint32_t HSPI_RxSampleDelay;         // in HSPI input clock cycles
} HSPI_InitTypeDef;

// Frame configuration values
#define HSPI_STANDARDSPI_CKMODE0 ((uint32_t)0)
#define HSPI_DUALSPI_CKMODE0 ((uint32_t)0)
#define HSPI_QUADSPI_CKMODE0 ((uint32_t)0)
#define HSPI_SandardSPI_TxRx ((uint32_t)0)
#define HSPI_DualSPI_Line_122 ((uint32_t)1)  // instruction on one line, address and data on two
#define HSPI_QuadSPI_Line_144 ((uint32_t)2)  // instruction on one line, address and data on four
#define HSPI_DualSPI_Tx ((uint32_t)1)
#define HSPI_DualSPI_Rx ((uint32_t)2)
#define HSPI_QuadSPI_Tx ((uint32_t)1)
#define HSPI_QuadSPI_Rx ((uint32_t)2)
#define HSPI_8_INST ((uint32_t)2)            // 8-bit instruction phase
#define HSPI_AdressLen_16 ((uint32_t)4)      // 16-bit address phase

typedef struct {
  uint32_t CKMode;
  uint32_t Transfer_Mode;
  uint32_t Rx_NumberDFrame;
  uint32_t Tx_NumberDFrame;
} HSPI_StandardSpiDef;

typedef struct {
  uint32_t CKMode;
  uint32_t Line_Mode;
  uint32_t Transfer_Mode;     // HSPI_DualSPI_Tx or HSPI_DualSPI_Rx
  uint32_t Wait_Cycles;       // bus clocks between address and data in reads
  uint32_t Instruction_Len;
  uint32_t Address_Len;
  uint32_t Rx_NumberDFrame;
  uint32_t Tx_NumberDFrame;
} HSPI_DualSpiDef;

typedef HSPI_DualSpiDef HSPI_QuadSpiDef;

// Interrupt sources
#define HSPI_IT_TX_EMPTY ((uint32_t)0x01)
#define HSPI_IT_TX_OVERFLOW ((uint32_t)0x02)
#define HSPI_IT_RX_UNDERFLOW ((uint32_t)0x04)
#define HSPI_IT_RX_OVERFLOW ((uint32_t)0x08)
#define HSPI_IT_RX_FULL ((uint32_t)0x10)
#define HSPI_IT_MUILT_MASTER ((uint32_t)0x20)

// Status flags
#define HSPI_FLAG_BUSY ((uint32_t)0x01)
#define HSPI_FLAG_TX_FIFO_NOT_FULL ((uint32_t)0x02)
#define HSPI_FLAG_TX_FIFO_EMPTY ((uint32_t)0x04)
#define HSPI_FLAG_RX_FIFO_NOT_EMPTY ((uint32_t)0x08)
#define HSPI_FLAG_RX_FIFO_FULL ((uint32_t)0x10)

void HSPI_StructInit(HSPI_InitTypeDef* init);
void HSPI_Init(HSPI_InitTypeDef* init);
void HSPI_ITConfig(uint32_t it, FunctionalState state);
void HSPI_Cmd(FunctionalState state);
void HSPI_StandardSPI_Config(HSPI_StandardSpiDef* def);
void HSPI_DualSPI_Config(HSPI_DualSpiDef* def);
void HSPI_QuadSPI_Config(HSPI_QuadSpiDef* def);
void HSPI_SendData(uint32_t data);
uint32_t HSPI_ReceiveData(void);
FlagStatus HSPI_GetFlagStatus(uint32_t flag);

// ---------------------------------------------------------------- device support
extern uint32_t SystemCoreClock;  // Hz; 300 MHz on the MH2457 after SystemInit
extern "C" void SystemInit(void);
void SystemDelay(uint32_t ms);    // calibrated busy wait

// ---------------------------------------------------------------- core layer
#define __NVIC_PRIO_BITS 4

typedef struct {
  KIT_REG32 CTRL;
  KIT_REG32 LOAD;
  KIT_REG32 VAL;
  KIT_REG32 CALIB;
} SysTick_Type;

extern SysTick_Type* const SysTick;

#define SysTick_CTRL_ENABLE_Msk (1UL << 0)
#define SysTick_CTRL_TICKINT_Msk (1UL << 1)
#define SysTick_CTRL_CLKSOURCE_Msk (1UL << 2)
#define SysTick_CTRL_COUNTFLAG_Msk (1UL << 16)
#define SysTick_LOAD_RELOAD_Msk (0xFFFFFFUL)

typedef enum { SysTick_IRQn = -1 } IRQn_Type;

void NVIC_SetPriority(IRQn_Type irq, uint32_t priority);
uint32_t NVIC_GetPriority(IRQn_Type irq);

// Sleeps until the next interrupt. On the host the virtual clock jumps ahead
// to the next tick instead.
void __WFI(void);

// Exception handlers the firmware supplies.
extern "C" void SysTick_Handler(void);
