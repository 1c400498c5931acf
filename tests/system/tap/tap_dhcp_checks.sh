# The node's DHCP messages and its conflict probe, as the capture shows them;
# and where the time from start to lease went. Sourced by tap_test.sh after
# the run, with MODE, WORK, NODE_IP, HELD_IP and SERVER_IP set.

case "$MODE" in
  static) EXPECT_TYPES="" ;;
  no-server) EXPECT_TYPES="1 1 1" ;;
  dhcp | dhcp-pingcheck) EXPECT_TYPES="1 3" ;;
  conflict) EXPECT_TYPES="1 3 4 1 3" ;;
esac

CLIENT_MSGS=$(dhcp_client_messages)
SERVER_MSGS=$(dhcp_server_messages)
echo "$CLIENT_MSGS" | sed '/^$/d; s/^/    client: /'
echo "$SERVER_MSGS" | sed '/^$/d; s/^/    server: /'
TYPES=$(echo "$CLIENT_MSGS" | awk -F'|' 'NF { printf "%s%s", sep, $2; sep = " " }')
[ "$TYPES" = "$EXPECT_TYPES" ] || fail "the node sent DHCP types '$TYPES', expected '$EXPECT_TYPES'"

# The address each REQUEST asks for is the one the last OFFER before it held.
offer_before() {
  echo "$SERVER_MSGS" | awk -F'|' -v t="$1" '$2 == 2 && $1 < t { a = $3 } END { print a }'
}

while IFS='|' read -r t type ulen bc xid macs htypes codes end params name reqip sid ciaddr; do
  [ -n "$t" ] || continue
  what="DHCP type $type at $t"
  [ "$ulen" = 556 ] || fail "$what: UDP length $ulen, not 8 + 548"
  [ "$xid" = 0x123456e0 ] || fail "$what: xid $xid"
  [ "$ciaddr" = 0.0.0.0 ] || fail "$what: ciaddr $ciaddr"
  [ "$macs" = "$NODE_MAC,$NODE_MAC" ] || fail "$what: chaddr and client id '$macs'"
  [ "$htypes" = "0x01,0x01" ] || fail "$what: hardware types '$htypes'"
  [ "$end" = 255 ] || fail "$what: no end option"
  codes=${codes%,0}
  case "$type" in
    1) want_codes=53,61,12,55 want_params=1,3,6,15,58,59 want_bc=1 ;;
    3) want_codes=53,61,50,54,12,55 want_params=1,3,6,15,58,59,31,33 want_bc=1 ;;
    4) want_codes=53,61,50,54 want_params="" want_bc=0 ;;
  esac
  [ "$codes" = "$want_codes" ] || fail "$what: options $codes, expected $want_codes"
  [ "$params" = "$want_params" ] || fail "$what: parameter list '$params', expected '$want_params'"
  [ "$bc" = "$want_bc" ] || fail "$what: broadcast flag $bc"
  if [ "$type" = 4 ]; then
    [ -z "$name" ] || fail "$what: a DECLINE with host name '$name'"
    [ "$reqip" = "$HELD_IP" ] || fail "$what: declines $reqip, the holder has $HELD_IP"
  else
    [ "$name" = Kelvra122212 ] || fail "$what: host name '$name'"
  fi
  if [ "$type" = 3 ]; then
    offered=$(offer_before "$t")
    [ "$reqip" = "$offered" ] || fail "$what: requests $reqip, the offer before it was $offered"
  fi
  if [ "$type" != 1 ]; then
    [ "$sid" = "$SERVER_IP" ] || fail "$what: server identifier $sid"
  fi
done <<<"$CLIENT_MSGS"

# The conflict probe: ARP for the offered address, then, only when someone
# answers, the datagram to port 5000.
probe_frames() {
  tshark -r "$WORK/node.pcap" -T fields -E separator='|' -e frame.time_epoch -e udp.payload -e udp.length \
    -Y "eth.src == $NODE_MAC && ((arp.opcode == 1 && arp.dst.proto_ipv4 == $1) || (udp.dstport == 5000 && ip.dst == $1))" 2>/dev/null
}
PROBE_TEXT_HEX=434845434b5f49505f434f4e464c494354  # CHECK_IP_CONFLICT
if [ "$MODE" = conflict ]; then
  held=$(probe_frames "$HELD_IP")
  echo "$held" | grep -q "|$PROBE_TEXT_HEX|25\$" || fail "no CHECK_IP_CONFLICT datagram (17 bytes) to $HELD_IP:5000"
  tshark -r "$WORK/node.pcap" -Y "udp.dstport == 5000 && udp.srcport != 68" 2>/dev/null | grep -q . &&
    fail "a conflict probe left from a port other than 68"
fi
if [ -n "$EXPECT_TYPES" ] && [ "$MODE" != no-server ]; then
  free=$(probe_frames "$NODE_IP")
  arps=$(echo "$free" | grep -c '||$')
  # Nobody holds the bound address: the controller asks once and retries
  # three times (RCR 3) before the send times out, and no datagram leaves.
  [ "$arps" = 4 ] || fail "$arps ARP requests for the bound address $NODE_IP, expected 4"
  echo "$free" | grep -q "$PROBE_TEXT_HEX" && fail "a probe datagram went to the free address $NODE_IP"
  PROBE_FIRST=$(echo "$free" | head -n 1 | cut -d'|' -f1)
  PROBE_LAST=$(echo "$free" | tail -n 1 | cut -d'|' -f1)
  gap=$(elapsed "$PROBE_FIRST" "$PROBE_LAST")
  awk -v g="$gap" 'BEGIN { exit !(g > 0.5 && g < 0.7) }' || fail "ARP retries spread over ${gap}s, not 3 x 200 ms"
fi

# Where the time went. Capture times are the simulator's clock, which holds to
# the wall clock only while the simulator keeps up with it.
t_of() { echo "$1" | awk -F'|' -v ty="$2" -v n="${3:-1}" '$2 == ty && ++c == n { print $1 }'; }
if [ "$MODE" = no-server ]; then
  D1=$(t_of "$CLIENT_MSGS" 1 1)
  D2=$(t_of "$CLIENT_MSGS" 1 2)
  D3=$(t_of "$CLIENT_MSGS" 1 3)
  note "timing: DISCOVERs at $D1, $D2, $D3 s node time; gave up ${GIVEUP}s wall after 'DHCP running'"
  for g in "$(elapsed "$D1" "$D2")" "$(elapsed "$D2" "$D3")"; do
    awk -v g="$g" 'BEGIN { exit !(g > 10.5 && g < 11.5) }' || fail "DISCOVER retransmitted after ${g}s, not about 11s"
  done
  VIRTUAL=$(elapsed "$D1" "$D3")
  if awk -v w="$GIVEUP" 'BEGIN { exit !(w > 25.0) }'; then
    note "NOTE: the simulator ran slower than the wall clock: ${VIRTUAL}s of node time took ${GIVEUP}s"
  fi
elif [ -n "$EXPECT_TYPES" ]; then
  D=$(t_of "$CLIENT_MSGS" 1 1)
  O=$(t_of "$SERVER_MSGS" 2 1)
  nreq=$(echo "$CLIENT_MSGS" | awk -F'|' '$2 == 3' | wc -l)
  R=$(t_of "$CLIENT_MSGS" 3 "$nreq")
  A=$(echo "$SERVER_MSGS" | awk -F'|' '$2 == 5 { a = $1 } END { print a }')
  note "timing (node time): first DISCOVER $D, first OFFER +$(elapsed "$D" "$O")s, last REQUEST +$(elapsed "$D" "$R")s," \
    "last ACK +$(elapsed "$D" "$A")s, probe of $NODE_IP $(elapsed "$A" "$PROBE_FIRST")..$(elapsed "$A" "$PROBE_LAST")s after it"
  note "timing (wall): node start to 'DHCP running' $(elapsed "$NODE_STARTED" "$T_RUN")s, to 'DHCP success!'" \
    "$(elapsed "$NODE_STARTED" "$T_END")s ('DHCP running' + $(elapsed "$T_RUN" "$T_END")s)"
  # dnsmasq's ping check shows as its ARP requests for the address it is
  # about to offer, between the DISCOVER and the OFFER; with --no-ping the
  # node's own probe is the only check.
  first_offer=$(echo "$SERVER_MSGS" | awk -F'|' '$2 == 2 { print $3; exit }')
  server_arps=$(tshark -r "$WORK/node.pcap" -T fields -e frame.time_epoch \
    -Y "arp.opcode == 1 && arp.src.proto_ipv4 == $SERVER_IP && arp.dst.proto_ipv4 == $first_offer && frame.time_epoch > $D && frame.time_epoch < $O" \
    2>/dev/null | wc -l)
  if [ "$MODE" = dhcp-pingcheck ]; then
    [ "$server_arps" -gt 0 ] || fail "dnsmasq's ping check left no trace before its OFFER"
  else
    [ "$server_arps" = 0 ] || fail "dnsmasq checked the address itself despite --no-ping"
  fi
fi
