# Shared pieces of the TAP system tests: the isolated segment, the peers and
# the checks on a capture. Sourced by tap_test.sh.
#
# Layout (every name carries the test's pid, so parallel runs never meet):
#   ns "node":   bridge br0, the TAP device the simulator attaches to
#   ns "dhcp":   dnsmasq on d0, veth to the bridge
#   ns "peer":   the pinging Linux host on p0
#   ns "holder": a Linux host already holding the offered address (conflict)
# None of the namespaces has a default route or a link to the host's own
# namespace, so nothing the test sends can leave the machine.

set -u

# The node's MAC in lower case, as the build sets it (tests/CMakeLists.txt
# reads it from the build setting).
NODE_MAC=${LANRISE_NODE_MAC:?LANRISE_NODE_MAC not set: run the TAP tests through ctest}

skip() { echo "SKIPPED: $*"; exit 77; }
fail() {
  echo "FAIL: $*"
  dump_logs
  exit 1
}
note() { echo "[$(date +%T.%3N)] $*"; }

dump_logs() {
  [ -n "${WORK:-}" ] && [ -d "$WORK" ] || return 0
  for f in "$WORK"/console.txt "$WORK"/sim.err "$WORK"/dnsmasq.log "$WORK"/leases; do
    [ -s "$f" ] || continue
    echo "----- $(basename "$f") (last 40 lines)"
    tail -n 40 "$f"
  done
  if [ -s "$WORK/node.pcap" ] && command -v tshark >/dev/null; then
    echo "----- capture"
    tshark -r "$WORK/node.pcap" 2>/dev/null | tail -n 60
  fi
}

need_root_and_tools() {
  [ "$(id -u)" = 0 ] || skip "needs root (network namespaces and a TAP device)"
  [ -c /dev/net/tun ] || skip "no /dev/net/tun"
  local missing=()
  command -v ip >/dev/null || missing+=(iproute2)
  command -v ping >/dev/null || missing+=(iputils-ping)
  command -v tshark >/dev/null || missing+=(tshark)
  command -v dnsmasq >/dev/null || missing+=(dnsmasq)
  if [ ${#missing[@]} -gt 0 ]; then
    note "installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive timeout 600 apt-get install -y "${missing[@]}" >/dev/null 2>&1 ||
      skip "cannot install ${missing[*]}"
  fi
  local probe="lrprobe$$"
  ip netns add "$probe" 2>/dev/null || skip "ip netns not permitted here"
  ip netns del "$probe"
}

# Namespaces and processes to clean up, whatever way the test ends.
NAMESPACES=()
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2>/dev/null
  done
  for pid in "${PIDS[@]}"; do
    # Bounded: a process that ignores TERM gets KILL after two seconds.
    for _ in $(seq 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  local ns
  for ns in "${NAMESPACES[@]}"; do
    ip netns del "$ns" 2>/dev/null
  done
  if [ -n "${WORK:-}" ] && [ -d "$WORK" ]; then
    if [ -n "${KEEP_DIR:-}" ]; then
      rm -rf "$KEEP_DIR" && mkdir -p "$KEEP_DIR" && cp -a "$WORK"/. "$KEEP_DIR"/ 2>/dev/null
    fi
    rm -rf "$WORK"
  fi
}

# Namespaces of this test's naming left by a run that was killed outright
# (SIGKILL leaves no chance to clean up): their owner's pid is gone.
sweep_stale_namespaces() {
  local ns pid
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E '^lr(n|peer|dhcp|holder|probe|client)[0-9]+$'); do
    pid=${ns##*[a-z]}
    kill -0 "$pid" 2>/dev/null && continue
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
    ip netns del "$ns" 2>/dev/null && echo "removed namespace $ns left by an earlier run"
  done
}

new_ns() {
  local ns="$1"
  ip netns add "$ns" || fail "cannot add namespace $ns"
  NAMESPACES+=("$ns")
  ip -n "$ns" link set lo up
  # Only IPv4 takes part; IPv6 autoconfiguration would only add noise frames.
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
}

# The node's segment: a bridge in its own namespace with the TAP device on it.
make_segment() {
  NS_NODE="lrn$$"
  TAP="lrtap$$"
  new_ns "$NS_NODE"
  ip -n "$NS_NODE" link add br0 type bridge stp_state 0 forward_delay 0 || fail "cannot add the bridge"
  ip -n "$NS_NODE" tuntap add dev "$TAP" mode tap || fail "cannot add TAP device $TAP"
  ip -n "$NS_NODE" link set "$TAP" master br0
  ip -n "$NS_NODE" link set "$TAP" up
  ip -n "$NS_NODE" link set br0 up
}

# add_host NAME [ADDR/PREFIX]: a namespace with one veth on the node's bridge
# (no address: for a DHCP client). Prints the namespace name in $HOST_NS.
add_host() {
  local name="$1" addr="${2:-}"
  HOST_NS="lr${name}$$"
  new_ns "$HOST_NS"
  ip -n "$NS_NODE" link add "${name}-br" type veth peer name eth0 netns "$HOST_NS" || fail "cannot add veth for $name"
  ip -n "$NS_NODE" link set "${name}-br" master br0 up
  [ -z "$addr" ] || ip -n "$HOST_NS" addr add "$addr" dev eth0
  ip -n "$HOST_NS" link set eth0 up
}

# start_node [lanrise-sim options...]: the node on the TAP device, its console
# stamped with the wall time of each line in $WORK/console.txt.
start_node() {
  : >"$WORK/console.txt"
  ip netns exec "$NS_NODE" "$SIM" --tap "$TAP" --pcap "$WORK/node.pcap" --max-ms "$NODE_MAX_MS" "$@" \
    > >(while IFS= read -r line; do printf '%s %s\n' "$(date +%s.%N)" "${line%$'\r'}"; done >"$WORK/console.txt") \
    2>"$WORK/sim.err" &
  SIM_PID=$!
  PIDS+=("$SIM_PID")
  NODE_STARTED=$(date +%s.%N)
}

# wait_console REGEX SECONDS: waits for a console line; prints its stamp.
wait_console() {
  local re="$1" limit="$2" t0 line
  t0=$(date +%s)
  while :; do
    line=$(grep -m1 -E "^[0-9.]+ $re" "$WORK/console.txt" 2>/dev/null)
    if [ -n "$line" ]; then
      echo "${line%% *}"
      return 0
    fi
    kill -0 "$SIM_PID" 2>/dev/null || { echo "lanrise-sim ended before printing '$re'" >&2; return 1; }
    [ $(($(date +%s) - t0)) -lt "$limit" ] || { echo "no console line '$re' within ${limit}s" >&2; return 1; }
    sleep 0.1
  done
}

# console_value LABEL: the value after "LABEL :" in the node's report.
console_value() {
  sed -n -E "s/^[0-9.]+ $1 *: (.*)$/\1/p" "$WORK/console.txt" | tail -n 1
}

elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# start_dnsmasq NS IFACE [extra options...]: a DHCP server confined to one
# interface of its namespace, DNS off, nothing read from the host's files.
start_dnsmasq() {
  local ns="$1" ifc="$2"
  shift 2
  ip netns exec "$ns" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --port=0 \
    --bind-interfaces --interface="$ifc" --except-interface=lo --user=root --group=root \
    --dhcp-leasefile="$WORK/leases" --pid-file="$WORK/dnsmasq.pid" \
    --log-dhcp --log-facility="$WORK/dnsmasq.log" "$@" 2>"$WORK/dnsmasq.err" &
  DNSMASQ_PID=$!
  PIDS+=("$DNSMASQ_PID")
  for _ in $(seq 50); do
    [ -s "$WORK/dnsmasq.pid" ] && return 0
    kill -0 "$DNSMASQ_PID" 2>/dev/null || fail "dnsmasq did not start: $(cat "$WORK/dnsmasq.err")"
    sleep 0.1
  done
  fail "dnsmasq wrote no pid file"
}

# ping_node NS ADDR: three echoes, every one answered.
ping_node() {
  local ns="$1" addr="$2" out
  out=$(ip netns exec "$ns" timeout 20 ping -n -c 3 -W 2 -i 0.5 "$addr" 2>&1)
  local rc=$?
  echo "$out" | sed 's/^/    ping: /'
  [ $rc -eq 0 ] || fail "ping $addr from $ns failed"
  echo "$out" | grep -qE '3 packets transmitted, 3 received' || fail "not every echo to $addr was answered"
}

stop_node() {
  kill "$SIM_PID" 2>/dev/null
  wait "$SIM_PID" 2>/dev/null
}

# Every frame of the capture dissected by tshark, none malformed.
check_capture_clean() {
  local pcap="$WORK/node.pcap" total bad undissected
  [ -s "$pcap" ] || fail "no capture written"
  total=$(tshark -r "$pcap" 2>"$WORK/tshark.err" | wc -l)
  [ "$total" -gt 0 ] || fail "tshark read no frame: $(cat "$WORK/tshark.err")"
  # tshark warns about running as root; anything else on stderr is about the file.
  if grep -v -e 'Running as user' -e 'dangerous' "$WORK/tshark.err" | grep -q .; then
    fail "tshark complains about the capture: $(cat "$WORK/tshark.err")"
  fi
  # The conflict probe leaves from the DHCP client's port 68, so tshark takes
  # its 17 text bytes for a BOOTP message and calls them malformed; the probe
  # is checked byte for byte on its own instead.
  bad=$(tshark -r "$pcap" -Y '(_ws.malformed || _ws.expert.severity == error) && !(udp.srcport == 68 && udp.dstport == 5000)' 2>/dev/null)
  [ -z "$bad" ] || fail "malformed frames in the capture:"$'\n'"$bad"
  # A frame tshark could not place beyond its Ethernet header is one it did not dissect.
  undissected=$(tshark -r "$pcap" -T fields -e frame.number -e frame.protocols 2>/dev/null |
    awk -F'\t' '$2 !~ /:(arp|ip)(:|$)/')
  [ -z "$undissected" ] || fail "frames tshark did not dissect:"$'\n'"$undissected"
  note "capture: $total frames, all dissected, none malformed"
}

# dhcp_client_messages: one line per DHCP message the node sent:
# time|type|udp length|broadcast flag|xid|MACs (chaddr, client id)|hardware types
# (htype, client id)|option codes (tshark shows the end option as 0)|end|
# parameter list|host name|requested address|server id|ciaddr
# Times are the simulator's own clock, which the capture stamps.
dhcp_client_messages() {
  tshark -r "$WORK/node.pcap" -Y "dhcp && eth.src == $NODE_MAC && udp.srcport == 68 && udp.dstport == 67" -T fields -E separator='|' \
    -e frame.time_epoch -e dhcp.option.dhcp -e udp.length -e dhcp.flags.bc -e dhcp.id -e dhcp.hw.mac_addr \
    -e dhcp.hw.type -e dhcp.option.type -e dhcp.option.end -e dhcp.option.request_list_item \
    -e dhcp.option.hostname -e dhcp.option.requested_ip_address -e dhcp.option.dhcp_server_id \
    -e dhcp.ip.client 2>/dev/null
}
# time|type|your address of the messages the server sent the node.
dhcp_server_messages() {
  tshark -r "$WORK/node.pcap" -Y "dhcp && eth.dst == $NODE_MAC || dhcp && udp.srcport == 67" -T fields -E separator='|' \
    -e frame.time_epoch -e dhcp.option.dhcp -e dhcp.ip.your 2>/dev/null
}
