#!/usr/bin/env bash
# Simulated hosts: three network namespaces (a, b, c) on a bridge in a fourth (the switch),
# with IPv4 10.77.0.0/24, IPv6 fd77::/64, static neighbours and host names, run
# msgpass_hostdriver between them: delivery by address, name and IPv6 literal, a partition, a
# receiver restart, a host that dies under load and one that vanishes from a trickle, a listener
# bound to one address, and a delayed link; and, with acknowledged delivery on both sides, the
# delivery, a partition that outlasts the write time-out, the restart and the dead hosts again.
#
#   tests/hosts/run.sh [BUILD_DIR]      (default: build; the driver is built there if missing)
#
# Needs root; without it, or where namespaces cannot be made, it says it skipped and exits 0.
# Prints one line per case and then "N passed, N failed"; exits 1 when a case failed. Traffic
# goes only to the test hosts' addresses, inside namespaces of this run, and everything made
# here (namespaces, devices, processes, files) is removed on exit.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
build="${1:-$source_dir/build}"
driver="$build/tests/hosts/msgpass_hostdriver"

skip() {
  echo "simulated-hosts test skipped: $*"
  exit 0
}

[ "$(id -u)" = 0 ] || skip "needs root (network namespaces)"

# --- tools ---
have_tools() { command -v ip && command -v nft && command -v vde_switch && command -v wirefilter; }
if ! have_tools >/dev/null; then
  echo "installing iproute2, nftables, vde-switch and vde-wirefilter"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null 2>&1 || true
  apt-get install -y -qq iproute2 nftables vde-switch vde-wirefilter >/dev/null 2>&1 || true
fi
command -v ip >/dev/null || skip "no ip command (iproute2) and it could not be installed"
command -v nft >/dev/null || skip "no nft command (nftables) and it could not be installed"
delay_tools=yes
command -v vde_switch >/dev/null && command -v wirefilter >/dev/null || delay_tools=no

if [ ! -x "$driver" ]; then
  echo "building msgpass_hostdriver in $build"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$source_dir" -B "$build" -G Ninja >/dev/null || exit 1
  fi
  cmake --build "$build" --target msgpass_hostdriver >/dev/null || exit 1
fi

# --- names of this run: every namespace and device carries the prefix ---
P="mph$$"
SW="${P}sw"
HOSTS="a b c"
declare -A NUM=([a]=1 [b]=2 [c]=3)
W=""
declare -A RUNNING=() # children not yet waited for, so their ids cannot have been reused
VDE_PIDFILE=""
WF_PID=""
GUARD_PID=""

cleanup() {
  set +e
  for pid in "${!RUNNING[@]}"; do
    kill -TERM "$pid" 2>/dev/null
  done
  [ -n "$WF_PID" ] && kill -TERM -- "-$WF_PID" 2>/dev/null
  [ -n "$GUARD_PID" ] && kill -TERM -- "-$GUARD_PID" 2>/dev/null
  if [ -n "$VDE_PIDFILE" ] && [ -s "$VDE_PIDFILE" ]; then
    local vde
    vde="$(cat "$VDE_PIDFILE")"
    [ "$(cat "/proc/$vde/comm" 2>/dev/null)" = vde_switch ] && kill -TERM "$vde"
  fi
  for pid in "${!RUNNING[@]}"; do
    wait "$pid" 2>/dev/null
  done
  [ -n "$WF_PID" ] && wait "$WF_PID" 2>/dev/null
  [ -n "$GUARD_PID" ] && wait "$GUARD_PID" 2>/dev/null
  for h in $HOSTS; do
    ip netns del "$P$h" 2>/dev/null
    rm -rf "/etc/netns/$P$h"
  done
  ip netns del "$SW" 2>/dev/null
  rmdir --ignore-fail-on-non-empty /etc/netns 2>/dev/null
  [ -n "$W" ] && [ -z "${MSGPASS_HOSTS_KEEP:-}" ] && rm -rf "$W"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

ip netns add "$SW" 2>/dev/null || skip "cannot make network namespaces"
W="$(mktemp -d /tmp/msgpass-hosts.XXXXXX)"

in_sw() { ip netns exec "$SW" "$@"; }
mac() { printf '02:77:00:00:00:%02x' "$1"; }

# --- the network ---
setup() {
  ip -n "$SW" link set lo up &&
    ip -n "$SW" link add "${P}br" type bridge &&
    ip -n "$SW" link set "${P}br" up || return 1
  local h n
  for h in $HOSTS; do
    n="${NUM[$h]}"
    ip netns add "$P$h" &&
      ip -n "$P$h" link set lo up &&
      ip -n "$SW" link add "${P}v$h" type veth peer name "${P}e$h" netns "$P$h" &&
      ip -n "$P$h" link set "${P}e$h" address "$(mac "$n")" &&
      ip -n "$SW" link set "${P}v$h" master "${P}br" up &&
      ip netns exec "$P$h" sysctl -qw net.ipv6.conf.all.accept_dad=0 \
        net.ipv6.conf.default.accept_dad=0 &&
      ip -n "$P$h" addr add "10.77.0.$n/24" dev "${P}e$h" &&
      ip -n "$P$h" addr add "fd77::$n/64" dev "${P}e$h" nodad &&
      ip -n "$P$h" link set "${P}e$h" up || return 1
    # `ip netns exec` shows /etc/netns/NAME/hosts as /etc/hosts.
    mkdir -p "/etc/netns/$P$h" || return 1
    {
      echo "127.0.0.1 localhost"
      echo "::1 localhost"
      for o in $HOSTS; do
        echo "10.77.0.${NUM[$o]} host$o"
        echo "fd77::${NUM[$o]} host${o}6"
      done
    } >"/etc/netns/$P$h/hosts"
  done
  for h in $HOSTS; do
    for o in $HOSTS; do
      [ "$h" = "$o" ] && continue
      n="${NUM[$o]}"
      ip -n "$P$h" neigh add "10.77.0.$n" lladdr "$(mac "$n")" dev "${P}e$h" nud permanent &&
        ip -n "$P$h" neigh add "fd77::$n" lladdr "$(mac "$n")" dev "${P}e$h" nud permanent ||
        return 1
    done
  done
  # Partitions and dead hosts are drops on the switch.
  in_sw nft -f - <<EOF || return 1
table bridge $P {
  chain forward { type filter hook forward priority 0; policy accept; }
}
EOF
}
setup || skip "cannot build the namespaces' network (ip or nft failed)"

drop_between() {  # host host: no packet between them, either way
  local x="${NUM[$1]}" y="${NUM[$2]}"
  in_sw nft -f - <<EOF
add rule bridge $P forward ip saddr 10.77.0.$x ip daddr 10.77.0.$y drop
add rule bridge $P forward ip saddr 10.77.0.$y ip daddr 10.77.0.$x drop
add rule bridge $P forward ip6 saddr fd77::$x ip6 daddr fd77::$y drop
add rule bridge $P forward ip6 saddr fd77::$y ip6 daddr fd77::$x drop
EOF
}
drop_from() {  # host host: no packet from the first to the second
  local x="${NUM[$1]}" y="${NUM[$2]}"
  in_sw nft -f - <<EOF
add rule bridge $P forward ip saddr 10.77.0.$x ip daddr 10.77.0.$y drop
add rule bridge $P forward ip6 saddr fd77::$x ip6 daddr fd77::$y drop
EOF
}
drop_host() {  # host: every packet to or from it
  local x="${NUM[$1]}"
  in_sw nft -f - <<EOF
add rule bridge $P forward ip saddr 10.77.0.$x drop
add rule bridge $P forward ip daddr 10.77.0.$x drop
add rule bridge $P forward ip6 saddr fd77::$x drop
add rule bridge $P forward ip6 daddr fd77::$x drop
EOF
}
heal() { in_sw nft flush chain bridge "$P" forward; }

# --- processes: each bounded by its own --timeout and by `timeout` around it ---
conf() { echo $((($1 & 255) << 8 | $1 >> 8)); } # configured port of a TCP port
next_tcp=20001
port() { # a fresh configured port, in PORT
  PORT="$(conf "$next_tcp")"
  next_tcp=$((next_tcp + 1))
}

start() { # host log seconds args...: runs the driver on host in the background, pid in PID
  local h="$1" log="$2" seconds="$3"
  shift 3
  TMPDIR="$W/tmp" ip netns exec "$P$h" timeout -k 2 "$((seconds + 5))" "$driver" "$@" \
    --timeout "$seconds" >"$log" 2>&1 &
  PID=$!
  RUNNING[$PID]=1
}
await_line() { # log text seconds: true once the log holds the text
  local i
  for ((i = 0; i < $3 * 20; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
finish() { # pid seconds: waits that long for it to end, then ends it; its status in STATUS
  local i
  for ((i = 0; i < $2 * 20; i++)); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$1" 2>/dev/null && kill -TERM "$1" 2>/dev/null
  wait "$1"
  STATUS=$?
  unset "RUNNING[$1]"
}
field() { # log key: the key's value on the log's summary line
  grep ' end=' "$1" 2>/dev/null | tail -1 | tr ' ' '\n' | sed -n "s/^$2=//p" | head -1
}
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }
fgt() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a + 0 > b + 0) }'; } # a > b, as numbers

passed=0
failed=0
skipped=0
result() { # name PASS|FAIL|SKIP details
  printf '%-16s %s  %s\n' "$1" "$2" "$3"
  case "$2" in
    PASS) passed=$((passed + 1)) ;;
    FAIL)
      failed=$((failed + 1))
      show_logs "$1"
      ;;
    *) skipped=$((skipped + 1)) ;;
  esac
}
show_logs() { # case: the last lines of its logs, for reading a failure
  local f
  for f in "$W/$1"*; do
    [ -f "$f" ] || continue
    echo "    ${f##*/}: $(tail -n 3 "$f" | grep -v '^$' | tr '\n' ' ' | cut -c1-600)"
  done
}
intact() { # log: received whole, nothing lost, doubled, reordered or broken
  [ "$(field "$1" lost)" = 0 ] && [ "$(field "$1" dup)" = 0 ] &&
    [ "$(field "$1" reordered)" = 0 ] && [ "$(field "$1" corrupt)" = 0 ] &&
    [ "$(field "$1" filebad)" = 0 ]
}
stream_counts() { # log
  echo "received=$(field "$1" received) lost=$(field "$1" lost) dup=$(field "$1" dup)" \
    "reordered=$(field "$1" reordered)"
}
# Acknowledged runs name the numbers received (seqs=, "1-20+25+27-30") and reported
# (failed_seqs=, per destination): lost without a report, and received by two listeners, are
# counted from them.
reported_seqs() { # log destination: the numbers reported for it
  field "$1" failed_seqs | tr ',' '\n' | sed -n "s|^$2/||p"
}
unseen() { # total lists...: the numbers 1..total in none of the lists
  awk -v total="$1" '
    BEGIN {
      for (i = 2; i < ARGC; i++) {
        n = split(ARGV[i], part, "+")
        for (j = 1; j <= n; j++) {
          if (split(part[j], ab, "-") == 1) ab[2] = ab[1]
          for (s = ab[1] + 0; s <= ab[2] + 0; s++) seen[s] = 1
        }
      }
      for (s = 1; s <= total; s++) if (!(s in seen)) missing++
      print missing + 0
    }' "$@"
}
in_both() { # list list: the numbers in both
  awk '
    BEGIN {
      for (i = 1; i <= 2; i++) {
        n = split(ARGV[i], part, "+")
        for (j = 1; j <= n; j++) {
          if (split(part[j], ab, "-") == 1) ab[2] = ab[1]
          for (s = ab[1] + 0; s <= ab[2] + 0; s++) seen[i, s] = 1
        }
      }
      for (k in seen) {
        split(k, key, SUBSEP)
        if (key[1] == 1 && ((2, key[2]) in seen)) both++
      }
      print both + 0
    }' "$1" "$2"
}

big="$W/send/big.bin"
mkdir -p "$W/send" "$W/tmp"
head -c $((16 << 20)) /dev/urandom >"$big"

# --- cases ---

# Messages and a 16 MiB file from a to b, both ends named by the given host texts. With
# --acknowledged (after them) every message, the file's and the end included, is acknowledged.
case_deliver() { # name a-text b-text [--acknowledged]
  local name="$1" me="$2" them="$3" log="$W/$1" ack="${4:-}"
  port
  local pb="$PORT"
  port
  local pa="$PORT"
  local t0
  t0="$(date +%s%N)"
  start b "$log.listen" 20 listen --me "$them:$pb" --save "$W/save-$name" --ends 1 $ack
  local listener="$PID"
  if ! await_line "$log.listen" "listen ready" 5; then
    finish "$listener" 0
    result "$name" FAIL "the listener did not start: $(tr '\n' ' ' <"$log.listen")"
    return
  fi
  start a "$log.send" 20 send --me "$me:$pa" --to "$them:$pb" --count 2000 --file "$big" $ack
  finish "$PID" 25
  local send_status="$STATUS"
  finish "$listener" 3
  local details acked=yes
  details="$(stream_counts "$log.listen") files=$(field "$log.listen" files)"
  details+=" failed=$(field "$log.send" failed) $(field "$log.send" failed_by)"
  if [ -n "$ack" ]; then
    details+=" acknowledged=$(field "$log.send" delivered) of 2002"
    [ "$(field "$log.send" delivered)" = 2002 ] || acked=no
  fi
  details+=" in $(ms_since "$t0") ms"
  if [ "$send_status" = 0 ] && [ "$STATUS" = 0 ] && intact "$log.listen" &&
    [ "$(field "$log.listen" received)" = 2001 ] && [ "$acked" = yes ] &&
    [ "$(field "$log.listen" bytes)" = $((16 << 20)) ]; then
    result "$name" PASS "$details"
  else
    result "$name" FAIL "$details"
  fi
}

# Streams 16,000 messages from a to b at 2000 a second and, 2 s in, cuts them apart for
# CUT_MS with the words of CUT (a drop_* call), then heals. LISTEN and SEND are more flags for
# each side. Sets SEND_STATUS, STATUS (the listener's), GAP (the longest, ms) and RESUMED (ms
# after the heal).
stream_through_cut() { # log cut cut_ms listen-flags send-flags
  local log="$1" cut_ms="$3"
  local -a cut listen send
  read -r -a cut <<<"$2"
  read -r -a listen <<<"$4"
  read -r -a send <<<"$5"
  port
  local pb="$PORT"
  port
  local pa="$PORT"
  start b "$log.listen" 40 listen --me "10.77.0.2:$pb" --ends 1 "${listen[@]}"
  local listener="$PID"
  await_line "$log.listen" "listen ready" 5
  start a "$log.send" 40 send --me "10.77.0.1:$pa" --to "10.77.0.2:$pb" --count 16000 --rate 2000 \
    "${send[@]}"
  local sender="$PID"
  sleep 2
  "${cut[@]}"
  sleep "$(printf '%d.%03d' $((cut_ms / 1000)) $((cut_ms % 1000)))"
  heal
  finish "$sender" 30
  SEND_STATUS="$STATUS"
  finish "$listener" 10
  GAP="$(field "$log.listen" gap_max_ms)"
  RESUMED="$(awk -v g="${GAP:-0}" -v c="$cut_ms" 'BEGIN { printf "%d", g - c }')"
}

# A stream from a to b at 2000 messages a second; a and b are cut off from each other for
# 2.5 s in the middle. Nothing may be lost, doubled or reordered, and the stream must go on
# within RESUME s of the heal (TCP retransmits after about 0.2, 0.6, 1.4 and 3 s).
case_partition() {
  local name=partition log="$W/partition" cut_ms=2500 resume_ms=4000
  stream_through_cut "$log" "drop_between a b" "$cut_ms" "" ""
  local details
  details="$(stream_counts "$log.listen") failed=$(field "$log.send" failed)"
  details+=" $(field "$log.send" failed_by) longest gap ${GAP} ms, resumed ${RESUMED} ms after the heal"
  if [ "$SEND_STATUS" = 0 ] && [ "$STATUS" = 0 ] && intact "$log.listen" &&
    [ "$(field "$log.listen" received)" = 16000 ] && ! fgt "$RESUMED" "$resume_ms"; then
    result "$name" PASS "$details"
  else
    result "$name" FAIL "$details"
  fi
}

# Acknowledged, a partition that outlasts the write time-out: the sender cuts the connection,
# tries again until the heal, and sends again what b had not acknowledged; b drops what it had
# taken already. Nothing may be reported, lost, doubled or reordered. One way, only b's packets
# to a are dropped: b goes on taking what a had sent while its acknowledgements (and TCP's) are
# lost, so a sends that again, and b must drop it.
case_partition_acknowledged() { # [one-way]
  local name=partition-ack log="$W/partition-ack" cut_ms=4000 write_ms=2000 resume_ms=4000
  local cut=drop_between
  if [ "${1:-}" = one-way ]; then
    name=one-way-ack log="$W/one-way-ack" cut=drop_from
  fi
  stream_through_cut "$log" "$cut b a" "$cut_ms" "--acknowledged" \
    "--write-timeout $write_ms --window 10000 --acknowledged"
  local details
  details="$(stream_counts "$log.listen") failed=$(field "$log.send" failed)"
  details+=" $(field "$log.send" failed_by) acknowledged=$(field "$log.send" delivered) of 16001,"
  details+=" connections=$(field "$log.send" connections), sent again and dropped=$(field "$log.listen" resent_dropped);"
  details+=" cut ${cut_ms} ms, write time-out ${write_ms} ms: longest gap ${GAP} ms, resumed"
  details+=" ${RESUMED} ms after the heal"
  if [ "$SEND_STATUS" = 0 ] && [ "$STATUS" = 0 ] && intact "$log.listen" &&
    [ "$(field "$log.listen" received)" = 16000 ] &&
    [ "$(field "$log.send" delivered)" = 16001 ] && ! fgt "$RESUMED" "$resume_ms"; then
    result "$name" PASS "$details"
  else
    result "$name" FAIL "$details"
  fi
}

# A stream from a to b; b is killed after 2 s and started again 2 s later on the same port. With
# the reconnect window, nothing is reported and only what was in flight at the kill is lost.
case_restart() {
  local name=restart log="$W/restart"
  port
  local pb="$PORT"
  port
  local pa="$PORT"
  start b "$log.listen1" 40 listen --me "10.77.0.2:$pb"
  local first="$PID"
  await_line "$log.listen1" "listen ready" 5
  start a "$log.send" 40 send --me "10.77.0.1:$pa" --to "10.77.0.2:$pb" --count 14000 \
    --rate 2000 --window 10000
  local sender="$PID"
  sleep 2
  finish "$first" 0 # SIGTERM: the listener ends at once, unread bytes with it, as if it crashed
  sleep 2
  start b "$log.listen2" 40 listen --me "10.77.0.2:$pb" --ends 1
  local second="$PID"
  finish "$sender" 30
  local send_status="$STATUS"
  finish "$second" 10
  local total d1 d2 last1 first2 reported lost
  total=14000
  d1="$(field "$log.listen1" received)"
  d2="$(field "$log.listen2" received)"
  last1="$(field "$log.listen1" last)"
  first2="$(field "$log.listen2" first)"
  reported="$(field "$log.send" failed)"
  lost=$((total - ${d1:-0} - ${d2:-0}))
  local details="before the kill received=${d1:-?} (up to ${last1:-?}), after the restart"
  details+=" received=${d2:-?} (from ${first2:-?}); reported=${reported:-?}"
  details+=" $(field "$log.send" failed_by) lost in flight=$((lost - ${reported:-0}))"
  details+=" window=$(sed -n 's/^send window=//p' "$log.send")"
  if [ "$send_status" = 0 ] && [ "$STATUS" = 0 ] && [ "${reported:-x}" = 0 ] &&
    [ "$(field "$log.listen1" dup)" = 0 ] && [ "$(field "$log.listen1" reordered)" = 0 ] &&
    [ "$(field "$log.listen2" dup)" = 0 ] && [ "$(field "$log.listen2" reordered)" = 0 ] &&
    [ "${first2:-0}" -gt "${last1:-0}" ] && [ "$lost" -le 2000 ]; then
    result "$name" PASS "$details"
  else
    result "$name" FAIL "$details"
  fi
}

# The restart again, acknowledged: nothing is reported or lost, nothing is doubled or reordered
# within one listener, and what the first listener took but had not acknowledged when it died
# comes again to the second (counted). An acknowledgement says a message is in the receive
# queue, so what the first one's queue held when it was killed ("unread") is lost with it: that,
# and no more, may be lost unreported. b is cut off just before the kill, so that no
# acknowledgement reaches a after the listener has told what it took; a dying process still
# reads and acknowledges for a moment after its summary.
case_restart_acknowledged() {
  local name=restart-ack log="$W/restart-ack" total=14000
  port
  local pb="$PORT"
  port
  local pa="$PORT"
  start b "$log.listen1" 40 listen --me "10.77.0.2:$pb" --acknowledged
  local first="$PID"
  await_line "$log.listen1" "listen ready" 5
  start a "$log.send" 40 send --me "10.77.0.1:$pa" --to "10.77.0.2:$pb" --count "$total" \
    --rate 2000 --window 10000 --acknowledged
  local sender="$PID"
  sleep 2
  drop_between a b
  finish "$first" 0
  heal
  sleep 2
  start b "$log.listen2" 40 listen --me "10.77.0.2:$pb" --ends 1 --acknowledged
  local second="$PID"
  finish "$sender" 30
  local send_status="$STATUS"
  finish "$second" 10
  local s1 s2 unread lost again reported
  s1="$(field "$log.listen1" seqs)"
  s2="$(field "$log.listen2" seqs)"
  unread="$(field "$log.listen1" unread)"
  reported="$(field "$log.send" failed)"
  lost="$(unseen "$total" "$s1" "$s2")"
  again="$(in_both "$s1" "$s2")"
  local details="before the kill received=$(field "$log.listen1" received) (${s1:-none}),"
  details+=" after the restart received=$(field "$log.listen2" received) (${s2:-none});"
  details+=" reported=${reported:-?} $(field "$log.send" failed_by) lost unreported=$lost"
  details+=" (unread at the kill ${unread:-?}), received again after the restart=$again,"
  details+=" acknowledged=$(field "$log.send" delivered) of $((total + 1)),"
  details+=" connections=$(field "$log.send" connections)"
  if [ "$send_status" = 0 ] && [ "$STATUS" = 0 ] && [ "${reported:-x}" = 0 ] &&
    [ "$(field "$log.listen1" dup)" = 0 ] && [ "$(field "$log.listen1" reordered)" = 0 ] &&
    [ "$(field "$log.listen2" dup)" = 0 ] && [ "$(field "$log.listen2" reordered)" = 0 ] &&
    [ -n "$s1" ] && [ "$lost" -le "${unread:-0}" ] &&
    [ "$(field "$log.send" delivered)" = $((total + 1)) ]; then
    result "$name" PASS "$details"
  else
    result "$name" FAIL "$details"
  fi
}

# a streams to b and c alike (the same Comm); after 1 s every packet of c is dropped. Leaves
# the logs at $log.*, the drop's time after the sender's start in DROP_MS, and in C_NOTE what
# became of c's messages.
stream_to_dead() { # log count rate connect-ms write-ms [--acknowledged]
  local log="$1" count="$2" rate="$3" connect_ms="$4" write_ms="$5" ack="${6:-}"
  port
  local pb="$PORT"
  port
  local pc="$PORT"
  port
  local pa="$PORT"
  start b "$log.listenb" 40 listen --me "10.77.0.2:$pb" --ends 1 $ack
  local lb="$PID"
  start c "$log.listenc" 40 listen --me "10.77.0.3:$pc" --ends 1 $ack
  local lc="$PID"
  await_line "$log.listenb" "listen ready" 5
  await_line "$log.listenc" "listen ready" 5
  local t0
  t0="$(date +%s%N)"
  # No reconnect window here: it would hold c's later messages past the time-out measured.
  start a "$log.send" 40 send --me "10.77.0.1:$pa" --to "10.77.0.2:$pb" --to "10.77.0.3:$pc" \
    --count "$count" --rate "$rate" --connect-timeout "$connect_ms" --write-timeout "$write_ms" \
    --window 1 $ack
  local sender="$PID"
  sleep 1
  drop_host c
  DROP_MS="$(ms_since "$t0")"
  finish "$sender" 35
  finish "$lb" 5
  B_STATUS="$STATUS"
  finish "$lc" 0
  heal
  local failed_c received_c first_fail
  failed_c="$(field "$log.send" failed_to | tr ',' '\n' | sed -n "s|^10.77.0.3:$pc/||p")"
  received_c="$(field "$log.listenc" received)"
  first_fail="$(field "$log.send" first_fail_s)"
  NOTICED_MS="$(awk -v f="${first_fail:-0}" -v d="$DROP_MS" 'BEGIN { printf "%d", f * 1000 - d }')"
  [ -n "$first_fail" ] && [ "$first_fail" != 0 ] || NOTICED_MS=never
  local unreported=$((count - ${received_c:-0} - ${failed_c:-0}))
  # Acknowledged, what came and was also reported (its acknowledgement did not) is not lost.
  local seqs_c failed_seqs_c
  if [ -n "$ack" ]; then
    seqs_c="$(field "$log.listenc" seqs)"
    failed_seqs_c="$(reported_seqs "$log.send" "10.77.0.3:$pc")"
    unreported="$(unseen "$count" "$seqs_c" "$failed_seqs_c")"
    C_LOST="$unreported"
  fi
  C_NOTE="c: posted $count, received ${received_c:-?} before the drop, reported ${failed_c:-0}"
  C_NOTE+=" ($(field "$log.send" failed_by)), unreported $unreported;"
  if [ "$NOTICED_MS" = never ]; then
    C_NOTE+=" none reported;"
  else
    C_NOTE+=" first report ${NOTICED_MS} ms after the drop;"
  fi
  C_NOTE+=" sender done in $(field "$log.send" elapsed_s) s"
  [ -n "$ack" ] || return 0
  C_NOTE+="; c received and also reported $(in_both "$seqs_c" "$failed_seqs_c"),"
  C_NOTE+=" acknowledged $(field "$log.send" delivered_to | tr ',' '\n' | sed -n "s|^10.77.0.3:$pc/||p");"
  B_ACKED="$(field "$log.send" delivered_to | tr ',' '\n' | sed -n "s|^10.77.0.2:$pb/||p")"
  C_NOTE+=" b acknowledged ${B_ACKED:-0} of $((count + 1))"
  [ "${B_ACKED:-0}" = $((count + 1)) ] || C_LOST="$C_LOST (and b not all acknowledged)"
  [ "$(field "$log.listenc" dup)" = 0 ] && [ "$(field "$log.listenc" reordered)" = 0 ] ||
    C_LOST="$C_LOST (and c doubled or reordered: $(stream_counts "$log.listenc"))"
}

# Under load (2000 messages a second to each): b's messages must not wait for c, none later
# than the connect time-out, and the sender must end.
case_dead_host() { # [--acknowledged]: also nothing of c lost without a report
  local ack="${1:-}" name=dead-host log="$W/dead-host" connect_ms=3000
  [ -n "$ack" ] && name=dead-host-ack log="$W/dead-host-ack"
  C_LOST=0
  stream_to_dead "$log" 8000 4000 "$connect_ms" 5000 $ack
  local lat
  lat="$(field "$log.listenb" lat_max_ms)"
  local details
  details="b: $(stream_counts "$log.listenb") latest ${lat} ms; $C_NOTE"
  if [ "$B_STATUS" = 0 ] && intact "$log.listenb" && [ "$(field "$log.listenb" received)" = 8000 ] &&
    [ -n "$lat" ] && ! fgt "$lat" "$connect_ms" && [ "$(field "$log.send" end)" = "done" ] &&
    [ "$C_LOST" = 0 ]; then
    result "$name" PASS "$details"
  else
    result "$name" FAIL "$details"
  fi
}

# A trickle (20 messages a second to each), so the kernel's send buffer never fills: c must
# still be noticed within the write time-out (+1 s) of the drop.
case_vanished_host() { # [--acknowledged]: also nothing of c lost without a report
  local ack="${1:-}" name=vanished-host log="$W/vanished-host" write_ms=3000
  [ -n "$ack" ] && name=vanished-host-ack log="$W/vanished-host-ack"
  C_LOST=0
  stream_to_dead "$log" 160 40 3000 "$write_ms" $ack
  local details
  details="b: $(stream_counts "$log.listenb"); $C_NOTE"
  # The kernel ends the connection after the write time-out (TCP_USER_TIMEOUT); the next
  # message then needs a connect, which gives up after its own time-out, and is reported.
  if [ "$B_STATUS" = 0 ] && intact "$log.listenb" && [ "$NOTICED_MS" != never ] &&
    ! fgt "$NOTICED_MS" "$((write_ms + 3000 + 1000))" && [ "$C_LOST" = 0 ]; then
    result "$name" PASS "$details"
  else
    result "$name" FAIL "$details"
  fi
}

# b listens on its IPv4 address only: a stream to that address arrives, one to b's IPv6
# address is refused and reported.
case_bound_listener() {
  local name=bound-listener log="$W/bound-listener"
  port
  local pb="$PORT"
  port
  local pa="$PORT"
  start b "$log.listen" 20 listen --me "10.77.0.2:$pb" --ends 2
  local listener="$PID"
  await_line "$log.listen" "listen ready" 5
  start a "$log.send" 25 send --me "10.77.0.1:$pa" --to "10.77.0.2:$pb" --to "hostb6:$pb" \
    --count 100 --window 1000
  finish "$PID" 30
  finish "$listener" 2
  local failed_v6 failed_v4
  failed_v6="$(field "$log.send" failed_to | tr ',' '\n' | sed -n "s|^hostb6:$pb/||p")"
  failed_v4="$(field "$log.send" failed_to | tr ',' '\n' | sed -n "s|^10.77.0.2:$pb/||p")"
  local details
  details="received=$(field "$log.listen" received) streams=$(field "$log.listen" streams)"
  details+=" (1 expected: IPv4 only); reported to IPv6 ${failed_v6:-0} of 101, to IPv4 ${failed_v4:-0}"
  if [ "$(field "$log.listen" received)" = 100 ] && [ "$(field "$log.listen" streams)" = 1 ] &&
    [ "${failed_v6:-0}" = 101 ] && [ -z "$failed_v4" ]; then
    result "$name" PASS "$details"
  else
    result "$name" FAIL "$details"
  fi
}

# Round trips and throughput from a to b, then the same to c once its link is delayed by
# DELAY ms (plus up to JITTER) each way through vde_switch and wirefilter.
measure() { # host host-address log: ping and throughput lines into log.*; false when one failed
  local h="$1" addr="$2" log="$3"
  port
  local pl="$PORT"
  port
  local pa="$PORT"
  start "$h" "$log.listen" 40 listen --me "$addr:$pl" --ends 1
  local listener="$PID"
  await_line "$log.listen" "listen ready" 5 || return 1
  start a "$log.ping" 20 ping --me "10.77.0.1:$pa" --to "$addr:$pl" --count 200
  finish "$PID" 25
  [ "$STATUS" = 0 ] || return 1
  start a "$log.tp" 30 throughput --me "10.77.0.1:$pa" --to "$addr:$pl" --seconds 2 --file "$big"
  finish "$PID" 35
  local tp_status="$STATUS"
  finish "$listener" 5
  [ "$tp_status" = 0 ] && [ "$STATUS" = 0 ] && intact "$log.listen"
}
figures() { # log
  echo "rtt median $(field "$1.ping" median_ms) p99 $(field "$1.ping" p99_ms) ms," \
    "$(field "$1.tp" msg_per_s) msg/s ($(field "$1.tp" MB_per_s) MB/s)," \
    "file $(field "$1.tp" file_MB_per_s) MB/s"
}
case_delay() {
  local name=delay delay_ms=5 jitter_ms=1
  if [ "$delay_tools" != yes ]; then
    result "$name" SKIP "vde_switch or wirefilter missing (vde-switch, vde-wirefilter)"
    return
  fi
  local base="$W/delay-base" slow="$W/delay-slow" ok=yes
  measure b 10.77.0.2 "$base" || ok=no
  # c's link leaves the network's bridge for a bridge of its own with tap A; tap B goes on the
  # network's bridge; the switch and the filter carry frames between the two taps.
  local dir="$W/vde"
  VDE_PIDFILE="$W/vde.pid"
  if ! { ip -n "$SW" link add "${P}br2" type bridge && ip -n "$SW" link set "${P}br2" up &&
    ip -n "$SW" tuntap add dev "${P}ta" mode tap && ip -n "$SW" tuntap add dev "${P}tb" mode tap &&
    ip -n "$SW" link set "${P}vc" master "${P}br2" &&
    ip -n "$SW" link set "${P}ta" master "${P}br2" up &&
    ip -n "$SW" link set "${P}tb" master "${P}br" up &&
    in_sw vde_switch --daemon --hub --tap "${P}ta" --sock "$dir" --pidfile "$VDE_PIDFILE" \
      </dev/null >"$W/vde.log" 2>&1; }; then
    result "$name" FAIL "cannot set up the delayed link: $(tr '\n' ' ' <"$W/vde.log" 2>/dev/null)"
    return
  fi
  # The daemon does not end by itself: this ends it should the run be killed before cleanup.
  setsid sh -c "sleep 170; p=\$(cat '$VDE_PIDFILE')
    [ \"\$(cat /proc/\$p/comm)\" = vde_switch ] && kill \$p" </dev/null >/dev/null 2>&1 &
  GUARD_PID=$!
  # The filter reads its console from the pipe; the sleep bounds its life.
  ip netns exec "$SW" setsid sh -c "sleep 170 | wirefilter -v $dir:tap://${P}tb -d $delay_ms+$jitter_ms" \
    </dev/null >"$W/wirefilter.log" 2>&1 &
  WF_PID=$!
  await_line "$W/wirefilter.log" "starting" 5
  measure c 10.77.0.3 "$slow" || ok=no
  local median
  median="$(field "$slow.ping" median_ms)"
  local details
  details="no delay: $(figures "$base"); ${delay_ms}+${jitter_ms} ms each way: $(figures "$slow")"
  if [ "$ok" = yes ] && fgt "${median:-0}" "$((2 * delay_ms - 2))"; then
    result "$name" PASS "$details"
  else
    result "$name" FAIL "$details"
  fi
}

began="$(date +%s%N)"
echo "simulated hosts: namespaces $P{a,b,c,sw}, driver $driver"
case_deliver ipv4 10.77.0.1 10.77.0.2
case_deliver host-name hosta hostb
case_deliver ipv6-literal "[fd77::1]" "[fd77::2]"
case_deliver ipv6-name hosta6 hostb6
case_partition
case_restart
case_dead_host
case_vanished_host
case_bound_listener
case_delay
case_deliver ipv4-ack 10.77.0.1 10.77.0.2 --acknowledged
case_partition_acknowledged
case_partition_acknowledged one-way
case_restart_acknowledged
case_dead_host --acknowledged
case_vanished_host --acknowledged
echo "simulated hosts took $(($(ms_since "$began") / 1000)) s"
echo "$passed passed, $failed failed$([ "$skipped" -gt 0 ] && echo ", $skipped skipped")"
[ "$failed" = 0 ]
