// The Q8610's register map as the model implements it: offsets within the
// common block and within a socket's register block, access rights, the lock
// guarding each register, reset values and the bits the model acts on.
// Block numbers: 0 common, 1 + 4N socket N's registers, 2 + 4N its transmit
// buffer, 3 + 4N its receive buffer.
#pragma once

#include <cstdint>

namespace lanrise::sim::q8610reg {

enum class Access : std::uint8_t { r, w, rw };
// The three locks other than none carry the same names as the status bits kSysrChip, kSysrNet and
// kSysrPhy, but these enumerators are plain numbers, not bit masks.
enum class Guard : std::uint8_t { none, chip, net, phy };

// An offset identifies a register only together with its block: 0x0000 is kCIDR in the common
// block and kSnMR in a socket's. The name is a borrowed pointer, so its text must outlive the
// entry.
struct Reg {
  std::uint16_t offset;
  std::uint8_t width;
  Access access;
  Guard guard;
  const char* name;
};

inline constexpr unsigned kSockets = 8;
// Socket 7's receive buffer, 3 + 4 * 7 = 31, which is also the largest number kOpBlockMask can
// carry. A ninth socket would start at block 33 and not fit the opcode.
inline constexpr unsigned kMaxBlock = 31;

// The opcode, first byte of every bus frame: lane mode in bits 7..6, the
// direction in bit 5 (set: the host writes), the block number below.
inline constexpr std::uint8_t kOpLanesMask = 0xC0;
inline constexpr std::uint8_t kOpLanesSingle = 0x00;
inline constexpr std::uint8_t kOpLanesDual = 0x40;
inline constexpr std::uint8_t kOpLanesQuad = 0x80;
inline constexpr std::uint8_t kOpLanesInvalid = 0xC0;
// Example: 0xA6 is quad lanes (0x80), a write (0x20) and block 6, the transmit buffer of socket 1.
inline constexpr std::uint8_t kOpWrite = 0x20;
inline constexpr std::uint8_t kOpBlockMask = 0x1F;

// Common block.
inline constexpr std::uint16_t kCIDR = 0x0000;
inline constexpr std::uint16_t kVER = 0x0002;
inline constexpr std::uint16_t kRTL = 0x0004;
inline constexpr std::uint16_t kSYSR = 0x2000;
inline constexpr std::uint16_t kSYCR0 = 0x2004;
inline constexpr std::uint16_t kTCNTR = 0x2016;
inline constexpr std::uint16_t kTCNTRCLR = 0x2020;
inline constexpr std::uint16_t kIR = 0x2100;
inline constexpr std::uint16_t kSIR = 0x2101;
inline constexpr std::uint16_t kSLIR = 0x2102;
inline constexpr std::uint16_t kIMR = 0x2104;
inline constexpr std::uint16_t kIRCLR = 0x2108;
inline constexpr std::uint16_t kSIMR = 0x2114;
inline constexpr std::uint16_t kSLIMR = 0x2124;
inline constexpr std::uint16_t kSLIRCLR = 0x2128;
inline constexpr std::uint16_t kPHYSR = 0x3000;
inline constexpr std::uint16_t kPHYRAR = 0x3008;
inline constexpr std::uint16_t kPHYDIR = 0x300C;
inline constexpr std::uint16_t kPHYDOR = 0x3010;
inline constexpr std::uint16_t kPHYACR = 0x3014;
inline constexpr std::uint16_t kPHYCR0 = 0x301C;
inline constexpr std::uint16_t kPHYCR1 = 0x301D;
inline constexpr std::uint16_t kSHAR = 0x4120;
// While this or kSIPR is zero, send_ip4 resolves a unicast destination directly instead of going
// through a gateway.
inline constexpr std::uint16_t kGAR = 0x4130;
inline constexpr std::uint16_t kSUBR = 0x4134;
inline constexpr std::uint16_t kSIPR = 0x4138;
inline constexpr std::uint16_t kLLAR = 0x4140;
inline constexpr std::uint16_t kGUAR = 0x4150;
inline constexpr std::uint16_t kSUB6R = 0x4160;
inline constexpr std::uint16_t kGA6R = 0x4170;
inline constexpr std::uint16_t kINTPTMR = 0x41C5;
inline constexpr std::uint16_t kCHPLCKR = 0x41F4;
inline constexpr std::uint16_t kNETLCKR = 0x41F5;
inline constexpr std::uint16_t kPHYLCKR = 0x41F6;
// Two bytes, high byte first. start_resolve copies it and kRCR when a resolution begins, so a
// later write does not alter one already running.
inline constexpr std::uint16_t kRTR = 0x4200;
inline constexpr std::uint16_t kRCR = 0x4204;

// Socket register block.
inline constexpr std::uint16_t kSnMR = 0x0000;
inline constexpr std::uint16_t kSnCR = 0x0010;
inline constexpr std::uint16_t kSnIR = 0x0020;
inline constexpr std::uint16_t kSnIRCLR = 0x0028;
inline constexpr std::uint16_t kSnSR = 0x0030;
inline constexpr std::uint16_t kSnTTLR = 0x0108;
inline constexpr std::uint16_t kSnPORTR = 0x0114;
inline constexpr std::uint16_t kSnDIPR = 0x0120;
inline constexpr std::uint16_t kSnDIP6R = 0x0130;
inline constexpr std::uint16_t kSnDPORTR = 0x0140;
inline constexpr std::uint16_t kSnMR2 = 0x0144;
inline constexpr std::uint16_t kSnTX_BSR = 0x0200;
inline constexpr std::uint16_t kSnTX_FSR = 0x0204;
// A 16-bit position that wraps, not an index into the buffer: with the read position at 0xFFF0, a
// value of 0x0010 sends 32 bytes. send() reduces it modulo the buffer size for each access.
inline constexpr std::uint16_t kSnTX_WR = 0x020C;
inline constexpr std::uint16_t kSnRX_BSR = 0x0220;
inline constexpr std::uint16_t kSnRX_RSR = 0x0224;
// The host moves this first and then issues RECV, which takes the wrapped 16-bit difference as the
// bytes consumed. Going past what is stored is an error and leaves the model's read position at
// its write position.
inline constexpr std::uint16_t kSnRX_RD = 0x0228;

// Reset values.
inline constexpr std::uint8_t kSycr0Reset = 0x80;
inline constexpr std::uint16_t kRtrReset = 2000;  // x 100 us = 200 ms
// Counts repeats after the first request: 8 gives nine requests, and at the reset interval of 200
// ms TIMEOUT comes 1.8 s after the first.
inline constexpr std::uint8_t kRcrReset = 8;
inline constexpr std::uint8_t kTtlReset = 0x80;
// For each socket and direction, so eight sockets take 16 KiB of the 32 KiB that OPEN allows per
// direction.
inline constexpr std::uint8_t kBufferKiBReset = 2;

// Bits and command values.
inline constexpr std::uint8_t kSysrChip = 0x80;
inline constexpr std::uint8_t kSysrNet = 0x40;
inline constexpr std::uint8_t kSysrPhy = 0x20;
// Zero is no mask: ANDing with it can detect nothing, so a write has to be compared or tested for
// a cleared bit.
inline constexpr std::uint8_t kSycr0Rst = 0x00;
inline constexpr std::uint8_t kTcntrClear = 0xFF;
inline constexpr std::uint8_t kIrIpConf = 0x04;
inline constexpr std::uint8_t kIrUnr4 = 0x02;
inline constexpr std::uint8_t kPhysrLink = 0x01;
inline constexpr std::uint8_t kPhysr10 = 0x02;
inline constexpr std::uint8_t kPhysrHalf = 0x04;
inline constexpr std::uint8_t kPhyacrWrite = 0x01;
inline constexpr std::uint8_t kPhyacrRead = 0x02;
inline constexpr std::uint8_t kPhycr1Rst = 0x01;
inline constexpr std::uint8_t kPhycr1Te = 0x08;
inline constexpr std::uint8_t kPhycr1Pwdn = 0x20;

// PHY registers (clause 22) and bits.
inline constexpr std::uint8_t kPhyBmcr = 0;
inline constexpr std::uint8_t kPhyBmsr = 1;
inline constexpr std::uint8_t kPhyId1 = 2;
inline constexpr std::uint8_t kPhyId2 = 3;
inline constexpr std::uint16_t kBmcrReset = 0x3100;  // 100 Mbit/s, auto-negotiation, full duplex
inline constexpr std::uint16_t kBmcrRst = 0x8000;
inline constexpr std::uint16_t kBmcrSpd = 0x2000;
inline constexpr std::uint16_t kBmcrAne = 0x1000;
inline constexpr std::uint16_t kBmcrPwdn = 0x0800;
inline constexpr std::uint16_t kBmcrRestartAn = 0x0200;
inline constexpr std::uint16_t kBmcrDpx = 0x0100;
// Link and negotiation-done are clear here and have to be added by state; with both set the value
// is 0x782D.
inline constexpr std::uint16_t kBmsrBase = 0x7809;
inline constexpr std::uint16_t kBmsrLink = 0x0004;
inline constexpr std::uint16_t kBmsrAnDone = 0x0020;
inline constexpr std::uint16_t kPhyId1Value = 0x0186;
inline constexpr std::uint16_t kPhyId2Value = 0x8610;

// Socket modes (low nibble of Sn_MR), commands, status and interrupt bits.
inline constexpr std::uint8_t kModeTcp4 = 0x01;
// Modes are whole values, not flags: 0x03 contains the bits of both 0x01 and 0x02. This one
// refuses SEND6, kModeUdp6 refuses SEND, and kModeUdpD takes either.
inline constexpr std::uint8_t kModeUdp4 = 0x02;
inline constexpr std::uint8_t kModeIpRaw4 = 0x03;
inline constexpr std::uint8_t kModeMacRaw = 0x07;
inline constexpr std::uint8_t kModeTcp6 = 0x09;
inline constexpr std::uint8_t kModeUdp6 = 0x0A;
inline constexpr std::uint8_t kModeIpRaw6 = 0x0B;
inline constexpr std::uint8_t kModeTcpD = 0x0D;
inline constexpr std::uint8_t kModeUdpD = 0x0E;

inline constexpr std::uint8_t kCmdOpen = 0x01;
inline constexpr std::uint8_t kCmdClose = 0x10;
inline constexpr std::uint8_t kCmdSend = 0x20;
inline constexpr std::uint8_t kCmdRecv = 0x40;
// Contains the bit of kCmdSend, so commands must be compared as whole bytes.
inline constexpr std::uint8_t kCmdSend6 = 0xA0;

inline constexpr std::uint8_t kSockClosed = 0x00;
inline constexpr std::uint8_t kSockInit = 0x13;
inline constexpr std::uint8_t kSockUdp = 0x22;
inline constexpr std::uint8_t kSockIpRaw = 0x32;
inline constexpr std::uint8_t kSockMacRaw = 0x42;

inline constexpr std::uint8_t kIrSendOk = 0x10;
// Raised when resolution runs out of retries and also when abort_send refuses a datagram. A SEND
// on a closed or still sending socket raises neither this nor kIrSendOk.
inline constexpr std::uint8_t kIrTimeout = 0x08;
inline constexpr std::uint8_t kIrRecv = 0x04;

}  // namespace lanrise::sim::q8610reg
