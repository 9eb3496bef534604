#!/usr/bin/env bash
# System calls and wake-ups of the relay per media message and destination:
# the lagwell program relays a 20 Mbit/s stream, published by ffmpeg in real
# time, to N destinations on one nginx-rtmp while strace counts its calls for
# a fixed stretch of the stream. One destination: the program's -target
# option gives one per input (the relay benchmark's wake-up figures cover
# four).
#
#   bench/syscalls.sh BUILD_DIR [SECONDS] [DELAY]
#
# DELAY "on" turns the delay on before publishing (held packets, 30 s delay).
set -euo pipefail
build=${1:?build folder}
dests=1
secs=${2:-10}
delay=${3:-off}
lagwell=$(realpath "$build/lagwell")
work=$(mktemp -d)
pids=()
cleanup() {
  [[ -n ${KEEP:-} ]] && cp "$work/lagwell.out" "$work/strace.txt" "$work/config/Lagwell/lagwell.log" /tmp/ 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
dport=$(free_port)
rport=$(free_port)
hport=$(free_port)
windows=$((${PROFILE:+1} + 2))  # stretches of secs: wake-ups, calls, the profile

apps=""
apps+="application d1 { live on; } "
targets=(-target "main=rtmp://127.0.0.1:$dport/d1")
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off; master_process off; pid $work/nginx/nginx.pid; error_log $work/nginx/error.log;
events { worker_connections 64; }
rtmp { server { listen 127.0.0.1:$dport; chunk_size 4096; $apps } }
EOF
nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
pids+=($!)

# The sample: the start, secs counting wake-ups, secs under strace, and spare.
ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i anoisesrc=sample_rate=48000 \
  -t $((windows * secs + 20)) -c:v libx264 -preset ultrafast -b:v 20M -minrate 20M -maxrate 20M -bufsize 20M -g 60 -c:a aac \
  -f flv "$work/in.flv"

XDG_CONFIG_HOME="$work/config" "$lagwell" -test -noopen -rtmp "127.0.0.1:$rport" -http "127.0.0.1:$hport" \
  "${targets[@]}" >"$work/lagwell.out" 2>&1 &
lw=$!
pids+=($lw)
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$hport/" && break
  sleep 0.1
done
# The program renders its delay screen with a browser when it first starts:
# wait until it is idle, or that work lands in the counts.
ticks() { awk '{print $14 + $15}' /proc/$lw/stat; }
last=-1
for _ in $(seq 60); do
  now=$(ticks)
  [[ $now == "$last" && -z $(pgrep -P "$lw") ]] && break
  last=$now
  sleep 1
done
token=$(cat "$work/config/Lagwell/token")
if [[ $delay == on ]]; then
  curl -sf "http://127.0.0.1:$hport/$token/on" >/dev/null
fi

ffmpeg -nostdin -loglevel error -re -i "$work/in.flv" -c copy -f flv "rtmp://127.0.0.1:$rport/main/k" &
ff=$!
pids+=($ff)
# Wake-ups first, untraced (tracing stops every call), then the calls.
switches() { cat /proc/$lw/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ {s+=$2} END {print s}'; }
per_thread() { for t in /proc/$lw/task/*; do echo "${t##*/} $(awk '/^voluntary_ctxt_switches/ {print $2}' $t/status 2>/dev/null)"; done; }
# The first seconds of a stream are sampled for the delay screen's clip
# (child processes): let that finish too.
sleep 3
for _ in $(seq 30); do
  [[ -z $(pgrep -P "$lw") ]] && break
  sleep 0.5
done
vol0=$(switches)
per_thread >"$work/threads0"
sleep "$secs"
vol1=$(switches)
per_thread >"$work/threads1"
# The busiest threads: the ingest's and each sender's.
busiest=$(join <(sort "$work/threads0") <(sort "$work/threads1") | awk '{print $3 - $2}' | sort -rn | head -4 | tr '\n' ' ')
strace -q -c -f -p "$lw" -o "$work/strace.txt" &
st=$!
sleep "$secs"
kill -INT "$st"
wait "$st" || true
if [[ -n ${PROFILE:-} ]]; then
  # Where the CPU goes, for the same stretch: a call-graph profile in $PROFILE.
  perf record -q -F 2000 -g -p "$lw" -o "$PROFILE" -- sleep "$secs" >/dev/null 2>&1 || true
fi
wait "$ff" || true

# Messages per second of the input: the tags of the sample over its length.
msgs=$(ffprobe -v error -show_entries packet=stream_index -of csv=p=0 "$work/in.flv" | wc -l)
per_s=$(python3 -c "print($msgs / ($windows * $secs + 20))")
python3 - "$work/strace.txt" "$per_s" "$secs" "$dests" "$((vol1 - vol0))" <<'EOF'
import sys
path, per_s, secs, dests, vol = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
msgs = per_s * secs
calls = {}
for line in open(path):
    f = line.split()
    if len(f) >= 5 and f[0][0].isdigit() and not line.startswith("100.00"):
        calls[f[-1]] = int(f[3])
print(f"about {msgs:.0f} messages in {secs:.0f} s, {dests} destination(s)")
for name in sorted(calls, key=lambda n: -calls[n])[:12]:
    print(f"  {name:16} {calls[name]:7d}  {calls[name] / msgs / dests:6.2f} per message per destination")
sends = sum(calls.get(n, 0) for n in ("sendto", "sendmsg", "write", "writev"))
recvs = sum(calls.get(n, 0) for n in ("recvfrom", "recvmsg", "read"))
print(f"sends {sends / msgs / dests:.2f}, receives {recvs / msgs:.2f} per message, futex {calls.get('futex', 0) / msgs / dests:.2f}, "
      f"wake-ups (voluntary switches, untraced) {vol / msgs / dests:.2f} per message per destination")
EOF
python3 -c "import sys; m=float(sys.argv[1])*float(sys.argv[2]); print('busiest threads, wake-ups per message:', ' '.join(f'{int(v)/m:.2f}' for v in sys.argv[3:]))" "$per_s" "$secs" $busiest
