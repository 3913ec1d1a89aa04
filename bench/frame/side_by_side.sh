#!/usr/bin/env bash
# One recording frame of a 2880x1800 screen: ours (XShm capture, triangle resize to
# 1280 wide, JPEG q60 4:4:4, base64, in process) beside the tools a user would script
# for the same picture. Starts its own Xvfb at that size on a free display number and
# ends it afterwards.
#
#   bench/frame/side_by_side.sh BUILD_DIR [RUNS]
#
# Needs Xvfb and ImageMagick; ffmpeg and vips are measured when installed. Pin it to
# one core for the one-core comparison: taskset -c 2 bench/frame/side_by_side.sh ...
set -euo pipefail

build=${1:?usage: side_by_side.sh BUILD_DIR [RUNS]}
runs=${2:-7}
once="$build/bench/frame/bench_frame_once"
[ -x "$once" ] || { echo "side_by_side: $once not built (target bench_frame_once)" >&2; exit 2; }

work=$(mktemp -d)
xpid=""
dpid=""
# Runs at every exit, with errexit off: a process that is already gone, or the
# status of one ended by its signal, must not stop the clean-up half way.
cleanup() {
  set +e
  local pid
  for pid in $dpid $xpid; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

num=""
for n in $(seq 90 140); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then num=$n; break; fi
done
[ -n "$num" ] || { echo "side_by_side: no free display number" >&2; exit 2; }
Xvfb ":$num" -screen 0 2880x1800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xpid=$!
export DISPLAY=":$num"
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done

# Screen-like content on the root window: a photo-like plasma with text panels.
convert -size 2880x1800 plasma:fractal -fill '#f4f4f4' -draw 'rectangle 200,150 1900,1300' \
  -fill '#202020' -pointsize 22 -annotate +240+220 "$(printf 'Quarterly report draft %.0s' $(seq 12))" \
  "$work/bg.png"
# A borderless window over the whole screen (there is no window manager).
display -geometry +0+0 -borderwidth 0 "$work/bg.png" >/dev/null 2>&1 &
dpid=$!
sleep 1.5

# Median of RUNS wall-clock timings of a command, in milliseconds.
median_ms() {
  local times=()
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    times+=($(( (t1 - t0) / 1000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.1f", a[int((NR+1)/2)]/1000}'
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
ours_line=$("$once" 30 "$work/ours.jpg")
ours=$(sed -E 's/.*frame median ([0-9.]+) ms.*/\1/' <<<"$ours_line")
echo "ours (in process):       $ours ms   [$ours_line]"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f", a / b}'; }

if command -v ffmpeg >/dev/null; then
  ff=$(median_ms ffmpeg -loglevel error -y -f x11grab -video_size 2880x1800 -i "$DISPLAY" -frames:v 1 \
         -vf scale=1280:-1 -q:v 8 -f mjpeg "$work/ffmpeg.jpg")
  echo "ffmpeg x11grab+scale:    $ff ms   (ours is $(ratio "$ff" "$ours")x faster)"
fi
im=$(median_ms import -window root -filter Triangle -resize 1280x -quality 60 "$work/import.jpg")
echo "ImageMagick import:      $im ms   (ours is $(ratio "$im" "$ours")x faster)"
if command -v vips >/dev/null; then
  import -window root "$work/shot.png"
  vp=$(median_ms vips resize "$work/shot.png" "$work/vips.jpg[Q=60]" 0.4444444)
  echo "vips resize (file only): $vp ms   (ours is $(ratio "$vp" "$ours")x faster; capture not counted)"
fi
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"
