#!/usr/bin/env bash
# qomm ingest end to end: a camera list of two live streams and one refused
# one, scraped over HTTP; promtool must accept the exposition, the live
# streams must count frames, the refused one must carry its reason, and no
# password may show. Exit 77 (skipped) without curl or promtool.
#   ingest_metrics_test.sh QOMM SAMPLE.h264
set -u
qomm=$1 sample=$2
command -v curl >/dev/null && command -v promtool >/dev/null || { echo "curl or promtool missing"; exit 77; }
dir=$(mktemp -d)
server=
ingest=
cleanup() {
  [ -n "$ingest" ] && kill "$ingest" 2>/dev/null && wait "$ingest" 2>/dev/null
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; cat "$dir/ingest.log" 2>/dev/null; exit 1; }

mkfifo "$dir/server.in"
"$qomm" serve "$sample" --port 0 <"$dir/server.in" >"$dir/server.log" 2>&1 &
server=$!
exec 7>"$dir/server.in"
url=
for _ in $(seq 100); do
  url=$(grep -o 'rtsp://[^ ]*' "$dir/server.log" | head -n 1) && [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || fail "the server did not start"
printf '# cameras\n%s\n\n%s\nrtsp://admin:hunter2@127.0.0.1:1/cam\n' "$url" "$url" >"$dir/cameras.txt"

# A free port is not known in advance: try a few.
for _ in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 40000))
  "$qomm" ingest "$dir/cameras.txt" --metrics "127.0.0.1:$port" --seconds 30 >"$dir/ingest.log" 2>&1 &
  ingest=$!
  for _ in $(seq 50); do
    curl -sf "http://127.0.0.1:$port/metrics" -o "$dir/m.txt" && break
    kill -0 "$ingest" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$dir/m.txt" ] && break
  kill "$ingest" 2>/dev/null; wait "$ingest" 2>/dev/null; ingest=
done
[ -s "$dir/m.txt" ] || fail "no metrics served"
frames() { awk -v s="stream=\"$1\"" 'index($0, "qomm_stream_frames_total{") == 1 && index($0, s) { print $2 }' "$dir/m.txt"; }
aged() { grep -q 'qomm_stream_median_frame_age_seconds{stream="0",[^}]*} [0-9-]' "$dir/m.txt"; }
# Frame ages need the sender's first report (RTCP, within about 5 s).
for _ in $(seq 200); do
  curl -sf "http://127.0.0.1:$port/metrics" -o "$dir/m.txt" || fail "scrape failed"
  [ "$(frames 0)" -gt 0 ] 2>/dev/null && [ "$(frames 1)" -gt 0 ] 2>/dev/null && aged && break
  sleep 0.1
done
promtool check metrics <"$dir/m.txt" || fail "promtool rejected the exposition"
[ "$(frames 0)" -gt 0 ] && [ "$(frames 1)" -gt 0 ] || fail "live streams count no frames"
[ "$(frames 2)" = 0 ] || fail "the refused stream counts frames"
grep -q 'qomm_stream_reason{stream="2",reason="[^"]*refused' "$dir/m.txt" || fail "no reason for the refused stream"
aged || fail "no frame age"
! grep -q hunter2 "$dir/m.txt" "$dir/ingest.log" || fail "the password was shown"
grep -q 'admin:\*\*\*@' "$dir/m.txt" || fail "the URL is not shown masked"
[ "$(curl -s -o /dev/null -w '%{http_code}' -X POST "http://127.0.0.1:$port/metrics")" = 405 ] || fail "POST accepted"
kill -INT "$ingest"
for _ in $(seq 300); do kill -0 "$ingest" 2>/dev/null || break; sleep 0.1; done
kill -0 "$ingest" 2>/dev/null && fail "ingest did not stop within 30 s of SIGINT"
wait "$ingest"
status=$?
ingest=
# The refused stream opened (its connection fails later), so the exit is 0.
[ "$status" = 0 ] || fail "ingest exited with $status"
echo "1 passed, 0 failed"
