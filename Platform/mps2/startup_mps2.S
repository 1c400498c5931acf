/* Vector table and reset entry of the Cortex-M4 image. */
  .syntax unified
  .cpu cortex-m4
  .thumb

  .section .isr_vector, "a", %progbits
  .align 2
  .global __isr_vector
__isr_vector:
  .word _estack
  .word Reset_Handler
  .word NMI_Handler
  .word HardFault_Handler
  .word MemManage_Handler
  .word BusFault_Handler
  .word UsageFault_Handler
  .word 0
  .word 0
  .word 0
  .word 0
  .word SVC_Handler
  .word DebugMon_Handler
  .word 0
  .word PendSV_Handler
  .word SysTick_Handler
  /* The machine's 32 external interrupts; none is used. */
  .rept 32
  .word Default_Handler
  .endr

  .text
  .thumb_func
  .global Reset_Handler
  .type Reset_Handler, %function
Reset_Handler:
  /* VTOR first, so that a fault during start-up already finds our handlers. */
  ldr r0, =__isr_vector
  ldr r1, =0xE000ED08
  str r0, [r1]
  bl SystemInit
  bl mps2_c_runtime_init
  bl main
  bl exit
  b .
  .size Reset_Handler, . - Reset_Handler

  .thumb_func
  .global Default_Handler
  .type Default_Handler, %function
Default_Handler:
  b .
  .size Default_Handler, . - Default_Handler

  .macro default_handler name
  .weak \name
  .thumb_set \name, Default_Handler
  .endm

  default_handler NMI_Handler
  default_handler HardFault_Handler
  default_handler MemManage_Handler
  default_handler BusFault_Handler
  default_handler UsageFault_Handler
  default_handler SVC_Handler
  default_handler DebugMon_Handler
  default_handler PendSV_Handler
