# Cross toolchain for the Cortex-M4 image: Debian's gcc-arm-none-eabi with
# newlib-nano.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy)
set(CMAKE_SIZE arm-none-eabi-size)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(LANRISE_CPU_FLAGS "-mcpu=cortex-m4 -mthumb -mfpu=fpv4-sp-d16 -mfloat-abi=hard")
set(CMAKE_C_FLAGS_INIT "${LANRISE_CPU_FLAGS} -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "${LANRISE_CPU_FLAGS} -ffunction-sections -fdata-sections -fno-exceptions -fno-rtti -fno-threadsafe-statics")
set(CMAKE_ASM_FLAGS_INIT "${LANRISE_CPU_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${LANRISE_CPU_FLAGS} -Wl,--gc-sections --specs=nano.specs")
# -g: the ELF carries the debug information for a debugger (QEMU's GDB
# server); it sits in sections that are not loaded, so the flash image and its
# size stay what they are without it.
set(CMAKE_C_FLAGS_MINSIZEREL "-Os -g")
set(CMAKE_CXX_FLAGS_MINSIZEREL "-Os -g")
set(CMAKE_ASM_FLAGS_MINSIZEREL "-g")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
