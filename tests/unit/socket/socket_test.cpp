// Socket layer against a register-level fake controller: argument and mode
// checks, the exact register work of an open, automatic ports, and datagram
// send and receive in every datagram mode.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "fake_chip.h"
#include "kelchip_conf.h"
#include "socket.h"

using fake::Write;

namespace {

// The C library's close(int) is a better match for a plain int argument; the
// socket layer's takes a uint8_t.
int8_t close_socket(uint8_t sn) { return close(sn); }

const std::array<uint8_t, 4> kIp = {192, 168, 1, 50};
const std::array<uint8_t, 16> kLla = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Steps of 7 make neighbouring bytes differ and repeat only after 256, so a shifted or truncated
// copy shows up. bytes(3, 1) is 1, 8, 15.
std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// gtest builds a new fixture for each test, so the registers start out zeroed. The socket layer's
// own state, such as sock_pack_info and the automatic port counter, lives outside the fixture and
// carries over from test to test.
class SocketTest : public ::testing::Test {
 protected:
  fake::Chip chip;
};

// ------------------------------------------------------------ socket()

struct OpenCase {
  const char* name;
  uint8_t sn;
  uint8_t protocol;
  uint8_t flag;
  // These two choose between a filled address register and one of zeros, which counts as no
  // address.
  bool sipr_set;
  bool llar_set;
  // The socket number itself on success, otherwise a negative SOCKERR code. An expected 0 is
  // therefore a successful open of socket 0.
  int8_t expected;
};

// The address rows show that the TCP modes need an address of each kind they use, while the UDP,
// IPRAW4 and MACRAW rows open without one. Which flag bits are allowed depends on the protocol:
// 0x80 is refused on TCP4 but accepted on MACRAW, and 0x20 is accepted on TCP4.
const OpenCase kOpenCases[] = {
    {"socket number 8", 8, Sn_MR_UDP4, 0, true, true, SOCKERR_SOCKNUM},
    {"protocol 0x00", 0, 0x00, 0, true, true, SOCKERR_SOCKMODE},
    {"protocol 0x04", 0, 0x04, 0, true, true, SOCKERR_SOCKMODE},
    {"protocol 0x05", 0, 0x05, 0, true, true, SOCKERR_SOCKMODE},
    {"protocol 0x06", 0, 0x06, 0, true, true, SOCKERR_SOCKMODE},
    {"protocol 0x08", 0, 0x08, 0, true, true, SOCKERR_SOCKMODE},
    {"protocol 0x0C", 0, 0x0C, 0, true, true, SOCKERR_SOCKMODE},
    {"protocol 0x0F", 0, 0x0F, 0, true, true, SOCKERR_SOCKMODE},
    {"TCP4 without IPv4 address", 1, Sn_MR_TCP4, 0, false, true, SOCKERR_IPINVALID},
    {"TCP6 without link-local address", 1, Sn_MR_TCP6, 0, true, false, SOCKERR_IPINVALID},
    {"TCPD without IPv4 address", 1, Sn_MR_TCPD, 0, false, true, SOCKERR_IPINVALID},
    {"TCPD without link-local address", 1, Sn_MR_TCPD, 0, true, false, SOCKERR_IPINVALID},
    {"UDP4 without any address", 1, Sn_MR_UDP4, 0, false, false, 1},
    {"UDP6 without any address", 1, Sn_MR_UDP6, 0, false, false, 1},
    {"IPRAW4 without any address", 1, Sn_MR_IPRAW4, 0, false, false, 1},
    {"MACRAW without any address", 2, Sn_MR_MACRAW, 0, false, false, 2},
    {"TCP4 with address", 3, Sn_MR_TCP4, 0, true, false, 3},
    {"TCPD with both addresses", 7, Sn_MR_TCPD, 0, true, true, 7},
    {"flag 0x04 on UDP4", 0, Sn_MR_UDP4, 0x04, true, true, SOCKERR_BADFLAG},
    {"flag 0x04 on TCP6", 0, Sn_MR_TCP6, 0x04, true, true, SOCKERR_BADFLAG},
    {"flag 0x04 on MACRAW", 0, Sn_MR_MACRAW, 0x04, true, true, SOCKERR_BADFLAG},
    {"flag 0x04 on UDPD", 0, Sn_MR_UDPD, 0x04, true, true, SOCKERR_BADFLAG},
    {"flag 0x80 on TCP4", 0, Sn_MR_TCP4, 0x80, true, true, SOCKERR_BADFLAG},
    {"flag 0x10 on TCPD", 0, Sn_MR_TCPD, 0x10, true, true, SOCKERR_BADFLAG},
    {"flag 0x20 on TCP4", 0, Sn_MR_TCP4, 0x20, true, true, 0},
    {"flag 0x01 on MACRAW", 0, Sn_MR_MACRAW, 0x01, true, true, SOCKERR_BADFLAG},
    {"flag 0x02 on MACRAW", 0, Sn_MR_MACRAW, 0x02, true, true, SOCKERR_BADFLAG},
    {"flag 0x80 on MACRAW", 0, Sn_MR_MACRAW, 0x80, true, true, 0},
    {"flag 0x40 on IPRAW4", 0, Sn_MR_IPRAW4, 0x40, true, true, SOCKERR_BADFLAG},
    {"flag 0x08 on IPRAW6", 0, Sn_MR_IPRAW6, 0x08, true, true, SOCKERR_BADFLAG},
    {"flag 0xF3 on UDP4", 0, Sn_MR_UDP4, 0xF3, true, true, 0},
    {"flag 0x08 on UDP4", 0, Sn_MR_UDP4, 0x08, true, true, 0},
};

TEST_F(SocketTest, OpenChecksArgumentsBeforeTouchingTheSocket) {
  for (const auto& c : kOpenCases) {
    SCOPED_TRACE(c.name);
    // set_common stores straight into the fake's memory and logs nothing. Clearing the log
    // afterwards drops the writes of the previous row, so an empty log below speaks for this open
    // alone.
    chip.set_common(fake::kSIPR, c.sipr_set ? std::vector<uint8_t>(kIp.begin(), kIp.end()) : std::vector<uint8_t>(4, 0));
    chip.set_common(fake::kLLAR, c.llar_set ? std::vector<uint8_t>(kLla.begin(), kLla.end()) : std::vector<uint8_t>(16, 0));
    chip.clear_log();
    EXPECT_EQ(socket(c.sn, c.protocol, 1000, c.flag), c.expected);
    if (c.expected < 0) {
      EXPECT_TRUE(chip.writes.empty()) << "a refused open wrote to the controller";
    } else {
      // The upper four flag bits join the protocol in the mode register and the lowest two go to
      // the second one. Flag 0xF3 on UDP4, which is 0x02, gives 0xF2 and 0x03. Flag 0x08 is
      // accepted but shows up in neither register.
      EXPECT_EQ(chip.sreg_at(c.sn, fake::kSnMR), c.protocol | (c.flag & 0xF0));
      EXPECT_EQ(chip.sreg_at(c.sn, fake::kSnMR2), c.flag & 0x03);
    }
  }
}

TEST_F(SocketTest, CloseRefusesSocketNumberEight) { EXPECT_EQ(close_socket(8), SOCKERR_SOCKNUM); }

TEST_F(SocketTest, UdpOpenOnPort68WritesExactlyTheModePortAndOpen) {
  ASSERT_EQ(socket(0, Sn_MR_UDP4, 68, 0), 0);
  const uint8_t b = fake::sreg(0);
  // The comparison covers order as well as content. CLOSE and the clearing of old interrupt flags
  // come first, and OPEN comes last because the fake picks the socket's state from the mode
  // register at that moment. Port 68 is 0x0044 and goes out as two single-byte writes.
  const std::vector<Write> expected = {
      {b, fake::kSnCR, {Sn_CR_CLOSE}},  {b, fake::kSnIRCLR, {0xFF}},    {b, fake::kSnMR, {0x02}},
      {b, fake::kSnMR2, {0x00}},        {b, fake::kSnPORTR, {0x00}},    {b, fake::kSnPORTR + 1, {0x44}},
      {b, fake::kSnCR, {Sn_CR_OPEN}},
  };
  EXPECT_EQ(chip.writes, expected);
  EXPECT_EQ(sock_pack_info[0], SOCK_PACK_DONE);
  EXPECT_EQ(chip.sreg_at(0, fake::kSnSR), SOCK_UDP);

  // Blocking: with nothing received and the socket closed underneath, the
  // wait ends with CLOSED rather than WOULDBLOCK.
  chip.sreg_at(0, fake::kSnSR) = SOCK_CLOSED;
  uint8_t buf[8], addr[4], alen;
  uint16_t port;
  EXPECT_EQ(recvfrom_Q8x10(0, buf, sizeof buf, addr, &port, &alen), SOCKERR_CLOSED);

  EXPECT_EQ(close_socket(0), SOCK_SUCCESS);
  // Closing resets the progress byte that the open had set to SOCK_PACK_DONE.
  EXPECT_EQ(sock_pack_info[0], 0);
}

TEST_F(SocketTest, FlagBitZeroMakesTheSocketNonBlocking) {
  ASSERT_EQ(socket(2, Sn_MR_UDP4, 5000, 0x01), 2);
  uint8_t buf[8], addr[4], alen;
  uint16_t port;
  EXPECT_EQ(recvfrom_Q8x10(2, buf, sizeof buf, addr, &port, &alen), SOCK_WOULDBLOCK);
  // Reopening without the flag makes it blocking again.
  ASSERT_EQ(socket(2, Sn_MR_UDP4, 5000, 0), 2);
  // The test runs on one thread, so nobody could push data while a blocking call waits; the closed
  // status gives it a way to end.
  chip.sreg_at(2, fake::kSnSR) = SOCK_CLOSED;
  EXPECT_EQ(recvfrom_Q8x10(2, buf, sizeof buf, addr, &port, &alen), SOCKERR_CLOSED);
}

// Joins the two port bytes, high byte first: 0xC0 and 0x01 give 0xC001. It looks at the fake's
// memory directly, without going through the driver.
uint16_t opened_port(fake::Chip& chip, uint8_t sn) {
  return static_cast<uint16_t>((chip.sreg_at(sn, fake::kSnPORTR) << 8) | chip.sreg_at(sn, fake::kSnPORTR + 1));
}

TEST_F(SocketTest, AutomaticPortsCountUpFromC000AndWrapBeforeFFF0) {
  // The counter lives for the whole run and is never reset, so the test first
  // runs it to the end of its range from wherever earlier opens left it; each
  // automatic port is the one after the last.
  uint16_t last = 0;
  for (int n = 0; last != 0xFFEF; ++n) {
    // The range 0xC000 to 0xFFEF holds 0x3FF0 ports, so its end is reached within that many opens
    // from any start. The slightly larger limit stops the loop if the counter skips the last port.
    ASSERT_LT(n, 0x4000) << "0xFFEF never handed out";
    ASSERT_EQ(socket(3, Sn_MR_UDP4, 0, 0), 3);
    const uint16_t p = opened_port(chip, 3);
    ASSERT_GE(p, 0xC000);
    ASSERT_LE(p, 0xFFEF);
    // The first port depends on the tests that ran before, so there is nothing to compare it with.
    if (n > 0) {
      ASSERT_EQ(p, static_cast<uint16_t>(last + 1));
    }
    last = p;
  }
  ASSERT_EQ(socket(0, Sn_MR_UDP4, 0, 0), 0);
  // The sockets share one counter: socket 3 took 0xFFEF, and socket 0 gets the port after the
  // wrap.
  EXPECT_EQ(opened_port(chip, 0), 0xC000);
  // A refused open consumes no port; an explicit port consumes none either.
  ASSERT_EQ(socket(1, Sn_MR_UDP4, 0, 0x04), SOCKERR_BADFLAG);
  ASSERT_EQ(socket(1, Sn_MR_UDP4, 4242, 0), 1);
  ASSERT_EQ(socket(1, Sn_MR_UDP4, 0, 0), 1);
  EXPECT_EQ(opened_port(chip, 1), 0xC001);
  ASSERT_EQ(socket(2, Sn_MR_UDP4, 0, 0), 2);
  EXPECT_EQ(opened_port(chip, 2), 0xC002);
}

// ------------------------------------------------------------ sendto

struct SendCase {
  const char* name;
  uint8_t protocol;
  uint8_t flag;
  uint8_t addrlen;
  uint16_t port;
  // The number of bytes sent, 10 in each row that succeeds, or a negative SOCKERR code.
  int32_t expected;
  uint8_t cmd;  // command issued when the send goes out
};

// Refused rows carry command 0, which is not compared. Rows with flag 0x80 set a bit in the upper
// half of the mode register, so a mode check that did not mask it off would misjudge them. Port 0
// is refused in the UDP rows but accepted for IPRAW4 and MACRAW, where it has no meaning.
const SendCase kSendCases[] = {
    {"TCP4 socket", Sn_MR_TCP4, 0, 4, 67, SOCKERR_SOCKMODE, 0},
    {"address length 6", Sn_MR_UDP4, 0, 6, 67, SOCKERR_IPINVALID, 0},
    {"address length 0", Sn_MR_UDP4, 0, 0, 67, SOCKERR_IPINVALID, 0},
    {"IPv6 destination on UDP4", Sn_MR_UDP4, 0, 16, 67, SOCKERR_SOCKMODE, 0},
    {"IPv4 destination on UDP6", Sn_MR_UDP6, 0, 4, 67, SOCKERR_SOCKMODE, 0},
    {"IPv4 destination on IPRAW6", Sn_MR_IPRAW6, 0, 4, 0, SOCKERR_SOCKMODE, 0},
    {"port 0 on UDP4", Sn_MR_UDP4, 0, 4, 0, SOCKERR_NOPORT, 0},
    {"port 0 on UDPD", Sn_MR_UDPD, 0, 16, 0, SOCKERR_NOPORT, 0},
    {"IPv4 on UDP4", Sn_MR_UDP4, 0, 4, 67, 10, Sn_CR_SEND},
    {"IPv6 on UDP6", Sn_MR_UDP6, 0, 16, 67, 10, Sn_CR_SEND6},
    {"IPv6 on UDPD with option bits", Sn_MR_UDPD, 0x80, 16, 67, 10, Sn_CR_SEND6},
    {"IPv4 on UDPD with option bits", Sn_MR_UDPD, 0x80, 4, 67, 10, Sn_CR_SEND},
    {"IPv4 on UDP6 with option bits", Sn_MR_UDP6, 0x80, 4, 67, SOCKERR_SOCKMODE, 0},
    {"port 0 on IPRAW4 is not a port", Sn_MR_IPRAW4, 0, 4, 0, 10, Sn_CR_SEND},
    {"MACRAW ignores address and port", Sn_MR_MACRAW, 0, 0, 0, 10, Sn_CR_SEND},
};

TEST_F(SocketTest, SendChecksModeAddressKindAndPort) {
  // The TCP4 row needs an IPv4 address to open at all; without one the test would stop at the open
  // and not reach the send.
  chip.set_common(fake::kSIPR, kIp);
  // Sixteen bytes serve both kinds of destination, as an IPv4 send takes the first four.
  uint8_t addr[16] = {10, 0, 0, 7, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto data = bytes(10, 1);
  for (const auto& c : kSendCases) {
    SCOPED_TRACE(c.name);
    // Each row reopens socket 1 without closing it first, which works because an open begins with
    // its own CLOSE.
    ASSERT_EQ(socket(1, c.protocol, 3000, c.flag), 1);
    // clear_log empties the writes and commands but leaves the sent datagrams, so those are
    // cleared separately.
    chip.sent[1].clear();
    chip.clear_log();
    EXPECT_EQ(sendto_Q8x10(1, data.data(), 10, addr, c.port, c.addrlen), c.expected);
    if (c.expected < 0) {
      EXPECT_TRUE(chip.writes_to(fake::txbuf(1), 0).empty());
      EXPECT_TRUE(chip.commands[1].empty());
      EXPECT_TRUE(chip.sent[1].empty());
    } else {
      ASSERT_EQ(chip.sent[1].size(), 1u);
      EXPECT_EQ(chip.sent[1][0].cmd, c.cmd);
      EXPECT_EQ(chip.sent[1][0].payload, data);
    }
  }
}

TEST_F(SocketTest, SendWritesDestinationAndPortAndReturnsTheLength) {
  ASSERT_EQ(socket(0, Sn_MR_UDP4, 68, 0), 0);
  uint8_t dst[4] = {255, 255, 255, 255};
  auto data = bytes(548, 3);
  EXPECT_EQ(sendto_Q8x10(0, data.data(), 548, dst, 67, 4), 548);
  ASSERT_EQ(chip.sent[0].size(), 1u);
  EXPECT_EQ(chip.sent[0][0].payload, data);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(chip.sent[0][0].dip, (std::array<uint8_t, 4>{255, 255, 255, 255}));
  EXPECT_EQ(chip.sent[0][0].dport, 67);
  // The fake sets the flag and leaves it set, so a zero here means the driver cleared it. A flag
  // left over could be taken for the result of the next send.
  EXPECT_EQ(chip.sreg_at(0, fake::kSnIR), 0) << "SENDOK left set";
}

TEST_F(SocketTest, SendClampsToTheTransmitBuffer) {
  ASSERT_EQ(socket(0, Sn_MR_UDP4, 68, 0), 0);
  uint8_t dst[4] = {10, 0, 0, 1};
  auto data = bytes(3000, 9);
  // The fake reports 2048 free bytes. The return value tells the caller that the last 952 of its
  // 3000 were not taken, and they do not follow in a second datagram.
  EXPECT_EQ(sendto_Q8x10(0, data.data(), 3000, dst, 9, 4), 2048);
  ASSERT_EQ(chip.sent[0].size(), 1u);
  EXPECT_EQ(chip.sent[0][0].payload, std::vector<uint8_t>(data.begin(), data.begin() + 2048));
}

TEST_F(SocketTest, NonBlockingSendWithoutRoomWritesNothing) {
  ASSERT_EQ(socket(0, Sn_MR_UDP4, 68, 0x01), 0);
  // The fake does not lower this value when something is sent, so both calls below see 100 free
  // bytes: 101 is one too many and 100 just fits.
  chip.tx_fsr[0] = 100;
  chip.clear_log();
  uint8_t dst[4] = {10, 0, 0, 1};
  auto data = bytes(101, 0);
  EXPECT_EQ(sendto_Q8x10(0, data.data(), 101, dst, 9, 4), SOCK_WOULDBLOCK);
  EXPECT_TRUE(chip.writes_to(fake::txbuf(0), 0).empty());
  EXPECT_TRUE(chip.commands[0].empty());
  // Exactly the free room is enough.
  EXPECT_EQ(sendto_Q8x10(0, data.data(), 100, dst, 9, 4), 100);
}

TEST_F(SocketTest, SendToAClosedSocketReportsClosed) {
  ASSERT_EQ(socket(0, Sn_MR_UDP4, 68, 0), 0);
  // Changed without the driver's knowledge, so the send has to look at the status register and
  // cannot rely on the earlier open.
  chip.sreg_at(0, fake::kSnSR) = SOCK_CLOSED;
  uint8_t dst[4] = {10, 0, 0, 1}, data[4] = {};
  EXPECT_EQ(sendto_Q8x10(0, data, 4, dst, 9, 4), SOCKERR_CLOSED);
}

TEST_F(SocketTest, UnansweredDestinationTimesOutAndClearsTheFlag) {
  ASSERT_EQ(socket(0, Sn_MR_UDP4, 68, 0), 0);
  chip.on_send = [](uint8_t, const fake::Datagram&) -> uint8_t { return Sn_IR_TIMEOUT; };
  uint8_t dst[4] = {10, 0, 0, 99}, data[17] = {};
  EXPECT_EQ(sendto_Q8x10(0, data, 17, dst, 5000, 4), SOCKERR_SENDTIMEOUT);
  // The failing path must clear the flag too, or a later send could mistake the old timeout for
  // its own.
  EXPECT_EQ(chip.sreg_at(0, fake::kSnIR), 0);
  // Both flags at once: the datagram did leave.
  chip.on_send = [](uint8_t, const fake::Datagram&) -> uint8_t { return Sn_IR_TIMEOUT | Sn_IR_SENDOK; };
  EXPECT_EQ(sendto_Q8x10(0, data, 17, dst, 5000, 4), 17);
}

// A send without its bytes would go out with whatever the transmit buffer
// last held and report success; it is refused before the socket is touched.
TEST_F(SocketTest, SendWithoutBufferIsRefusedBeforeAnythingIsWritten) {
  ASSERT_EQ(socket(0, Sn_MR_UDP4, 68, 0), 0);
  uint8_t dst[4] = {10, 0, 0, 1};
  uint8_t stale[4] = {'o', 'l', 'd', '!'};
  // Puts known old bytes into the transmit buffer, so a send without data would have something
  // stale to repeat.
  ASSERT_EQ(sendto_Q8x10(0, stale, 4, dst, 9, 4), 4);
  chip.clear_log();
  chip.sent[0].clear();
  // One byte, the length of the stale data, the whole free room and the largest uint16_t are all
  // refused alike.
  for (uint16_t len : {1, 4, 2048, 65535}) {
    SCOPED_TRACE(len);
    EXPECT_EQ(sendto_Q8x10(0, nullptr, len, dst, 9, 4), SOCKERR_NULLARG);
  }
  // The log also holds register writes, so this covers the destination and port as well as the
  // buffer.
  EXPECT_TRUE(chip.writes.empty());
  EXPECT_TRUE(chip.sent[0].empty());
}

TEST_F(SocketTest, EmptySendStillIssuesTheCommand) {
  ASSERT_EQ(socket(0, Sn_MR_UDP4, 68, 0), 0);
  chip.clear_log();
  uint8_t dst[4] = {10, 0, 0, 1};
  // With length 0 there are no bytes to fetch, so a null buffer is accepted here. The fake finds
  // its transmit pointers equal and records an empty payload.
  EXPECT_EQ(sendto_Q8x10(0, nullptr, 0, dst, 9, 4), 0);
  ASSERT_EQ(chip.sent[0].size(), 1u);
  EXPECT_TRUE(chip.sent[0][0].payload.empty());
  EXPECT_EQ(chip.commands[0], std::vector<uint8_t>{Sn_CR_SEND});
}

// ------------------------------------------------------------ recvfrom

class ReceiveTest : public SocketTest {
 protected:
  // A failed ASSERT in SetUp keeps gtest from running the test body, so the tests can rely on
  // socket 0 being an open, blocking UDP4 socket.
  void SetUp() override { ASSERT_EQ(socket(0, Sn_MR_UDP4, 68, 0), 0); }
  int32_t recv(uint16_t len) {
    // The filler lets a test tell address bytes the call wrote from those it left alone. port and
    // alen are not reset here, so a test that checks they stay untouched sets them itself.
    addr.fill(0xEE);
    return recvfrom_Q8x10(0, buf.data(), len, addr.data(), &port, &alen);
  }
  std::array<uint8_t, 2048> buf{};
  std::array<uint8_t, 16> addr{};
  uint16_t port = 0;
  uint8_t alen = 0;
};

TEST_F(ReceiveTest, ZeroLengthIsRefusedAndNonBlockingEmptyReturnsZero) {
  EXPECT_EQ(recv(0), SOCKERR_DATALEN);
  ASSERT_EQ(socket(1, Sn_MR_UDP4, 69, 0x01), 1);
  EXPECT_EQ(recvfrom_Q8x10(1, buf.data(), 10, addr.data(), &port, &alen), SOCK_WOULDBLOCK);
  ASSERT_EQ(socket(2, Sn_MR_TCP4, 69, 0), SOCKERR_IPINVALID);
  // The refused open left no TCP mode behind, so it is written by hand to get a socket in a mode
  // that recvfrom does not serve.
  chip.sreg_at(2, fake::kSnMR) = Sn_MR_TCP4;
  EXPECT_EQ(recvfrom_Q8x10(2, buf.data(), 10, addr.data(), &port, &alen), SOCKERR_SOCKMODE);
  EXPECT_EQ(recvfrom_Q8x10(8, buf.data(), 10, addr.data(), &port, &alen), SOCKERR_SOCKNUM);
}

TEST_F(ReceiveTest, WholeDatagramWithSourceAddressAndPort) {
  auto payload = bytes(300, 5);
  chip.push_udp4(0, {192, 168, 1, 1}, 67, payload);
  // Drops the commands that SetUp's open issued, leaving the receive's own RECVs to be counted
  // below.
  chip.clear_log();
  ASSERT_EQ(recv(2048), 300);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 300), payload);
  EXPECT_EQ(alen, 4);
  EXPECT_EQ(port, 67);
  // The fifth byte must still be the filler, which shows that an IPv4 source writes four bytes and
  // no more.
  EXPECT_EQ((std::array<uint8_t, 5>{addr[0], addr[1], addr[2], addr[3], addr[4]}),
            (std::array<uint8_t, 5>{192, 168, 1, 1, 0xEE}));
  // PARTIAL is in the mask but not in the expected value, so it has to be clear.
  EXPECT_EQ(sock_pack_info[0] & (SOCK_PACK_BEGUN | SOCK_PACK_DONE | SOCK_PACK_PARTIAL), SOCK_PACK_BEGUN | SOCK_PACK_DONE);
  // Header, address, port, payload: one RECV each.
  EXPECT_EQ(chip.commands[0], std::vector<uint8_t>(4, Sn_CR_RECV));
  // The push added 2 + 4 + 2 + 300 = 308 bytes, and zero means the read pointer has passed them
  // all.
  EXPECT_EQ(chip.rx_pending(0), 0);
}

TEST_F(ReceiveTest, ShortReadLeavesTheRestAndTheNextCallContinuesIt) {
  auto first = bytes(300, 5), second = bytes(20, 99);
  // Both datagrams are queued before the first read, so a read running past the end of the first
  // would hit the header of the second.
  chip.push_udp4(0, {192, 168, 1, 1}, 67, first);
  chip.push_udp4(0, {10, 0, 0, 9}, 1234, second);

  ASSERT_EQ(recv(100), 100);
  EXPECT_EQ(sock_pack_info[0] & (SOCK_PACK_PARTIAL | SOCK_PACK_DONE), SOCK_PACK_PARTIAL);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 100), std::vector<uint8_t>(first.begin(), first.begin() + 100));

  // The continuation delivers pending payload only, leaving address and port
  // alone, and never more than what is left of this datagram.
  port = 0;
  alen = 0;
  ASSERT_EQ(recv(150), 150);
  EXPECT_EQ(port, 0);
  EXPECT_EQ(alen, 0);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 150), std::vector<uint8_t>(first.begin() + 100, first.begin() + 250));
  // 300 - 100 - 150 leaves 50 bytes. The call stops there although it has room for 2048 and 28
  // more bytes are waiting behind them.
  ASSERT_EQ(recv(2048), 50);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 50), std::vector<uint8_t>(first.begin() + 250, first.end()));
  EXPECT_EQ(sock_pack_info[0] & (SOCK_PACK_PARTIAL | SOCK_PACK_DONE), SOCK_PACK_DONE);

  // With PARTIAL clear, this call starts at a new header and fills in the sender again.
  ASSERT_EQ(recv(2048), 20);
  EXPECT_EQ(port, 1234);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 20), second);
}

TEST_F(ReceiveTest, EmptyDatagramIsConsumedWholeWithItsSender) {
  chip.push_udp4(0, {192, 168, 1, 7}, 4000, {});
  chip.push_udp4(0, {192, 168, 1, 8}, 4001, bytes(3, 1));
  // Zero here is the length of a real datagram, and the sender is still reported. The next receive
  // lines up only if all eight header bytes were consumed.
  ASSERT_EQ(recv(2048), 0);
  EXPECT_EQ(port, 4000);
  EXPECT_EQ(addr[3], 7);
  ASSERT_EQ(recv(2048), 3);
  EXPECT_EQ(port, 4001);
}

// A refused receive takes nothing out of the receive buffer, and its
// progress byte no longer describes the datagram read before: a datagram is
// waiting that has not been begun.
TEST_F(ReceiveTest, MissingOutputIsRefusedWithoutConsumingAnything) {
  struct Case {
    const char* name;
    // Each tells whether that output is passed; false passes a null pointer instead.
    bool buf, addr, port, addrlen;
  };
  const Case cases[] = {
      {"no address", true, false, true, true},
      {"no port", true, true, false, true},
      {"no address length", true, true, true, false},
      {"no payload buffer", false, true, true, true},
      {"none of them", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chip.push_udp4(0, {192, 168, 1, 9}, 99, bytes(7, 1));
    // Reads one datagram to its end first, so the progress byte holds BEGUN and DONE and the
    // refusal has something to reset.
    ASSERT_EQ(recv(2048), 7);
    ASSERT_EQ(sock_pack_info[0] & (SOCK_PACK_BEGUN | SOCK_PACK_DONE), SOCK_PACK_BEGUN | SOCK_PACK_DONE);

    chip.push_udp4(0, {192, 168, 1, 1}, 67, bytes(30, 2));
    const uint16_t pending = chip.rx_pending(0);
    chip.clear_log();
    port = 0;
    alen = 0;
    EXPECT_EQ(recvfrom_Q8x10(0, c.buf ? buf.data() : nullptr, 2048, c.addr ? addr.data() : nullptr,
                             c.port ? &port : nullptr, c.addrlen ? &alen : nullptr),
              SOCKERR_NULLARG);
    EXPECT_TRUE(chip.commands[0].empty());
    EXPECT_TRUE(chip.writes.empty());
    EXPECT_EQ(chip.rx_pending(0), pending);
    EXPECT_EQ(port, 0);
    EXPECT_EQ(alen, 0);
    // This holds for the rows that lack just the address or just the port; in the other rows the
    // byte is not checked.
    if (c.buf && c.addrlen) {
      EXPECT_EQ(sock_pack_info[0], 0);
    }

    // The same datagram now arrives whole, which would fail if the refusal had taken any part of
    // its header. It also empties the buffer for the next row.
    ASSERT_EQ(recv(2048), 30);
    EXPECT_EQ(port, 67);
    EXPECT_EQ(alen, 4);
    EXPECT_EQ(sock_pack_info[0] & (SOCK_PACK_BEGUN | SOCK_PACK_DONE), SOCK_PACK_BEGUN | SOCK_PACK_DONE);
  }
}

TEST_F(ReceiveTest, DualStackSocketTakesIPv6AndIPv4Sources) {
  ASSERT_EQ(socket(0, Sn_MR_UDPD, 68, 0), 0);
  std::array<uint8_t, 16> src6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
  chip.push_udp6(0, src6, 547, bytes(12, 4));
  chip.push_udp4(0, {192, 168, 1, 1}, 67, bytes(5, 4));
  ASSERT_EQ(recv(2048), 12);
  // The address length tells the caller which kind of source it got: 16 for this datagram and 4
  // for the next, on the same socket.
  EXPECT_EQ(alen, 16);
  EXPECT_EQ(addr, src6);
  EXPECT_EQ(port, 547);
  EXPECT_TRUE(sock_pack_info[0] & SOCK_PACK_IPV6);
  ASSERT_EQ(recv(2048), 5);
  EXPECT_EQ(alen, 4);
  EXPECT_FALSE(sock_pack_info[0] & SOCK_PACK_IPV6);
}

// A receive buffer whose header claims an IPv6 source on an IPv4-only socket
// must not write 16 address bytes into the 4 the caller was asked to give, and
// must leave the next datagram readable.
TEST_F(ReceiveTest, IPv6FlagOnAnIPv4SocketWritesNoMoreThanFourAddressBytes) {
  ASSERT_EQ(socket(0, Sn_MR_UDP4, 68, 0), 0);
  std::array<uint8_t, 16> src6 = {10, 0, 0, 7, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  // The fake does not compare a pushed header with the socket's mode, so an IPv6 datagram can be
  // placed on a UDP4 socket.
  chip.push_udp6(0, src6, 67, bytes(3, 9));
  chip.push_udp4(0, {192, 168, 1, 1}, 67, bytes(5, 4));
  // With a heap block of just four bytes, a tool such as AddressSanitizer can catch a fifth byte
  // being written; the 16-byte addr member would hide it.
  auto room = std::make_unique<uint8_t[]>(4);  // exactly what the contract asks for
  uint16_t p = 0;
  uint8_t l = 0;
  ASSERT_EQ(recvfrom_Q8x10(0, buf.data(), 2048, room.get(), &p, &l), 3);
  EXPECT_EQ(room[0], 10);
  EXPECT_EQ(room[3], 7);
  EXPECT_EQ(l, 4) << "a caller copies addrlen bytes: it may name only what was handed over";
  EXPECT_EQ(p, 67);
  // This header is found only if the first call consumed all 16 address bytes while handing over
  // four. Stopping after four would leave the other 12 to be read as port and payload.
  ASSERT_EQ(recvfrom_Q8x10(0, buf.data(), 2048, room.get(), &p, &l), 5);
  EXPECT_EQ(l, 4);
  EXPECT_EQ(room[0], 192);
}

TEST_F(ReceiveTest, IpRawDatagramHasNoPort) {
  ASSERT_EQ(socket(0, Sn_MR_IPRAW4, 0, 0), 0);
  // IP raw header: info, length, 4-byte source, payload.
  std::vector<uint8_t> raw = {0x00, 0x04, 10, 1, 2, 3, 0xDE, 0xAD, 0xBE, 0xEF};
  chip.push_rx(0, raw);
  chip.clear_log();
  // A marker that has to survive, as the header has no port to put in its place.
  port = 777;
  ASSERT_EQ(recv(2048), 4);
  EXPECT_EQ(port, 777);
  EXPECT_EQ(addr[0], 10);
  EXPECT_EQ(buf[0], 0xDE);
  // Header, address and payload take one RECV each, one fewer than for UDP.
  EXPECT_EQ(chip.commands[0], std::vector<uint8_t>(3, Sn_CR_RECV));
}

TEST_F(ReceiveTest, MacRawFrameIsDeliveredByItsLengthField) {
  ASSERT_EQ(socket(0, Sn_MR_MACRAW, 0, 0), 0);
  auto frame = bytes(60, 11);
  // The length field counts its own two bytes, so a frame of 60 is announced as 62.
  chip.push_macraw(0, 62, frame);
  // A MACRAW receive accepts null for the sender's outputs, which a UDP4 receive refuses.
  ASSERT_EQ(recvfrom_Q8x10(0, buf.data(), 40, nullptr, nullptr, nullptr), 40);
  EXPECT_EQ(sock_pack_info[0] & (SOCK_PACK_PARTIAL | SOCK_PACK_BEGUN), SOCK_PACK_PARTIAL | SOCK_PACK_BEGUN);
  // The remaining 60 - 40 = 20 bytes go right behind the first part, so the frame can be compared
  // in one piece.
  ASSERT_EQ(recvfrom_Q8x10(0, buf.data() + 40, 2048, nullptr, nullptr, nullptr), 20);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 60), frame);
  EXPECT_EQ(chip.rx_pending(0), 0);
}

TEST_F(ReceiveTest, MacRawLengthBeyondAnEthernetFrameClosesTheSocket) {
  struct Case {
    uint16_t length_field;
    int32_t expected;
  };
  // Less its own two bytes, a field of 1516 means a frame of 1514, the largest accepted, and 1517
  // is one too many. A field of 2 is an empty frame and returns 0, while 1 does not even cover the
  // field itself.
  const Case cases[] = {{1516, 1514}, {1517, SOCKERR_MACRAW_FRAMELEN}, {0xFFFF, SOCKERR_MACRAW_FRAMELEN},
                        {1, SOCKERR_MACRAW_FRAMELEN}, {2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length_field);
    ASSERT_EQ(socket(0, Sn_MR_MACRAW, 0, 0), 0);
    // A refused length is pushed with no frame behind it, so the driver has to judge by the field
    // alone.
    const uint16_t frame_len = c.expected >= 0 ? static_cast<uint16_t>(c.expected) : 0;
    chip.push_macraw(0, c.length_field, bytes(frame_len, 0));
    chip.clear_log();
    EXPECT_EQ(recvfrom_Q8x10(0, buf.data(), 2048, nullptr, nullptr, nullptr), c.expected);
    if (c.expected < 0) {
      EXPECT_EQ(chip.sreg_at(0, fake::kSnSR), SOCK_CLOSED);
      EXPECT_EQ(chip.commands[0].back(), Sn_CR_CLOSE);
      EXPECT_EQ(sock_pack_info[0], 0);
    }
    // Also expects success after a refusal, when the socket is closed already. Neither close nor
    // open empties the fake's receive buffer, so the last row reads its own length field only if
    // the refused calls consumed theirs.
    ASSERT_EQ(close_socket(0), SOCK_SUCCESS);
  }
}

}  // namespace
