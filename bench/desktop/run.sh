#!/usr/bin/env bash
# Side-by-side figures for the desktop goals, each against its anchor on the same
# screen, printed as ratios. Run inside the test desktop:
#   bash scripts/with-desktop bench/desktop/run.sh [BUILD_DIR]
# Goals: screenshot >= 5x faster than scrot + base64 with a PNG <= 1.5x scrot's;
# snapshot of a 400-node GTK window >= 5x faster than a pyatspi walk; typing 1,000
# ASCII characters >= 10x faster than xdotool type --delay 0, every character
# arriving; click's cost beyond its fixed pauses (150 ms guard + 60 ms settle) < 2 ms.
# The machines are noisy: one run's ratio is the figure that counts.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
probe="$build/bench/desktop/desktop_probe"
app="$root/tests/support/gtk_test_app.py"
[ -x "$probe" ] || { echo "run.sh: build desktop_probe first ($probe)" >&2; exit 2; }
for tool in scrot xdotool convert; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing; run scripts/setup" >&2; exit 2; }
done
[ -n "${DISPLAY:-}" ] || { echo "run.sh: no DISPLAY; run it under scripts/with-desktop" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/mc-bench-desktop.XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

now_ms() { date +%s%N | awk '{printf "%.3f", $1 / 1e6}'; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.1f", a / b; else print "inf" }'; }

# ---- a realistic screen: photo-like wallpaper, GTK windows full of text ----
convert -size 1920x1080 plasma:fractal -blur 0x2 "$work/wall.png" 2>/dev/null
/usr/bin/python3 "$here/wallpaper.py" "$work/wall.png" >"$work/wall.out" 2>/dev/null &
pids+=($!)
/usr/bin/python3 "$app" --title "Bench Rows" --rows 140 --x 60 --y 40 --quit-after 600 >"$work/app.out" 2>/dev/null &
pids+=($!)
/usr/bin/python3 "$app" --title "Bench Side" --rows 30 --x 1000 --y 120 --quit-after 600 >"$work/side.out" 2>/dev/null &
pids+=($!)
/usr/bin/python3 "$app" --title "Bench Far" --rows 20 --x 1300 --y 500 --quit-after 600 >"$work/far.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 200); do
  grep -q '^ready' "$work/app.out" && grep -q '^ready' "$work/side.out" && grep -q '^ready' "$work/far.out" &&
    grep -q '^ready' "$work/wall.out" && break
  sleep 0.05
done
grep -q '^ready' "$work/app.out" || { echo "run.sh: the test window did not start" >&2; exit 1; }
win="$(xdotool search --name '^Bench Rows$' | head -1)"
xdotool windowactivate --sync "$win" 2>/dev/null || true
sleep 0.5
sleep 0.5

echo "== screenshot (capture + PNG + base64), 1920x1080"
scrot_runs=()
for _ in 1 2 3 4 5; do
  t0=$(now_ms); scrot -o "$work/scrot.png" && base64 -w0 "$work/scrot.png" >/dev/null; t1=$(now_ms)
  scrot_runs+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')")
done
scrot_ms=$(printf '%s\n' "${scrot_runs[@]}" | median)
scrot_bytes=$(stat -c %s "$work/scrot.png")
out="$("$probe" --quiet --repeat 10 '{"type":"screenshot"}')"
ours_ms=$(awk '/^ms/{print $2}' <<<"$out")
ours_bytes=$(awk '/^png_bytes/{print $2}' <<<"$out")
echo "scrot+base64 ${scrot_ms} ms (PNG ${scrot_bytes} B) | ours ${ours_ms} ms (PNG ${ours_bytes} B)"
echo "ratio speed $(ratio "$scrot_ms" "$ours_ms")x (goal >= 5) | size $(awk -v a="$ours_bytes" -v b="$scrot_bytes" 'BEGIN{printf "%.2f", a/b}')x scrot's (goal <= 1.5)"

echo "== snapshot of the 400-node window"
xdotool windowactivate --sync "$win" 2>/dev/null || true
sleep 0.3
py="$(/usr/bin/python3 "$here/pyatspi_walk.py" 5)"
py_ms=$(awk '/^ms/{print $2}' <<<"$py")
py_nodes=$(awk '/^nodes/{print $2}' <<<"$py")
out="$("$probe" --quiet --repeat 10 '{"type":"snapshot"}')"
snap_ms=$(awk '/^ms/{print $2}' <<<"$out")
py2_ms=$(/usr/bin/python3 "$here/pyatspi_walk.py" 5 --separate | awk '/^ms/{print $2}')
echo "pyatspi walk ${py_ms} ms (${py_nodes} nodes; ${py2_ms} ms with position and size read apart) | ours ${snap_ms} ms"
echo "ratio $(ratio "$py_ms" "$snap_ms")x (goal >= 5); $(ratio "$py2_ms" "$snap_ms")x against the two-read walk"

echo "== type 1,000 ASCII characters"
text="$(/usr/bin/python3 -c "
import string
chars = string.ascii_letters + string.digits + ' .,;:-_+=/?!()[]'
print(''.join(chars[(i * 7) % len(chars)] for i in range(1000)))")"
read -r ex ey ew eh < <(awk '$1=="geometry" && $2=="entry" {print $3, $4, $5, $6; exit}' "$work/app.out")
clear_entry() {
  "$probe" --quiet '{"type":"click","target":{"point":['"$((ex + ew / 2))"','"$((ey + eh / 2))"']}}' >/dev/null
  "$probe" --quiet '{"type":"keys","keys":"ctrl+a"}' >/dev/null
  "$probe" --quiet '{"type":"press","key":"backspace"}' >/dev/null
  sleep 0.3
}
arrived() {  # the entry's last reported text equals the typed one
  sleep 1
  local last
  last="$(grep '^entry ' "$work/app.out" | tail -1)"
  [ "${last#entry }" = "$text" ] && echo yes || echo "no (${#last} characters reported)"
}
clear_entry
t0=$(now_ms); xdotool type --delay 0 "$text"; t1=$(now_ms)
xdo_ms=$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')
xdo_ok=$(arrived)
clear_entry
json_text="$(/usr/bin/python3 -c 'import json,sys; print(json.dumps({"type":"type","text":sys.argv[1]}))' "$text")"
out="$("$probe" --quiet --no-pauses "$json_text")"
type_ms=$(awk '/^ms/{print $2}' <<<"$out")
type_ok=$(arrived)
echo "xdotool type --delay 0 ${xdo_ms} ms (arrived: ${xdo_ok}) | ours ${type_ms} ms beyond the 150 ms guard (arrived: ${type_ok})"
echo "ratio $(ratio "$xdo_ms" "$type_ms")x (goal >= 10)"

echo "== click: cost beyond the fixed pauses"
out="$("$probe" --quiet --no-pauses --repeat 30 '{"type":"click","target":{"point":['"$((ex + ew / 2))"','"$((ey + eh / 2))"']}}')"
read -r _ c_med c_min c_max < <(grep '^ms' <<<"$out")
t0=$(now_ms); for _ in 1 2 3 4 5 6 7 8 9 10; do xdotool click --delay 0 1; done; t1=$(now_ms)
echo "ours median ${c_med} ms, min ${c_min} ms, max ${c_max} ms (goal < 2 ms) | xdotool click --delay 0: $(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.1f", (b-a)/10}') ms a click"
