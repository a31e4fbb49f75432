#!/bin/bash
# Files on a mounted crypto disk next to the same work elsewhere, measured in
# one run, interleaved (the order of the targets turns with every
# repetition), each workload three times:
#   A  the plain file system of the directory that holds the containers
#   B  ntfs-3g on a plain, unencrypted image file of the same size, mounted
#      with the options the warden uses
#   C  a crypto disk mounted through cryptodiskd (its own socket, its own
#      media directory), formatted with NTFS
# Workloads: 1 GiB sequential write + fdatasync, 1 GiB sequential read with
# a cold cache, random 4 KiB reads (64 MiB of them, cold cache), random
# 4 KiB writes (128 MiB of them) + fsync at the end, untar of /usr/include
# + sync. Then a full format of a 4 GiB disk against writing 4 GiB through
# the direct writer, and a mount through the daemon against one key
# derivation plus the start of ntfs-3g on the plain image.
#
# Prints per workload the median seconds of each target, C/B and C/A as
# throughput ratios (the other's time over C's), and the spread (max - min
# over the median) of each target's times.
#
#   sudo bench/volume/volume_bench.sh [BUILD_DIR [WORK_PARENT]]
#
# VOLUME_BENCH_WORKLOADS names the parts to run (default all of them):
# seq-write seq-read rand-read rand-write untar format mount. The read
# workloads read the files the writes left, so they imply seq-write.
# VOLUME_BENCH_REPETITIONS changes the three repetitions.
#
# Needs root (mounts, dropping the page cache), a build with
# -DZEL_BENCHMARKS=ON, fio, ntfs-3g and mkntfs (scripts/install-deps.sh),
# and about 8 GiB free below WORK_PARENT (default /var/tmp). Dropping the
# page cache slows the whole machine for a moment.
set -euo pipefail

build=$(realpath "${1:-build}")
parent=${2:-/var/tmp}
bin=$build/bin
repetitions=${VOLUME_BENCH_REPETITIONS:-3}
selected=" ${VOLUME_BENCH_WORKLOADS:-seq-write seq-read rand-read rand-write untar format mount} "
wanted() { [[ $selected == *" $1 "* ]]; }
if wanted seq-read || wanted rand-read; then wanted seq-write || selected+="seq-write "; fi
file_workloads=()
for workload in seq-write seq-read rand-read rand-write untar; do wanted "$workload" && file_workloads+=("$workload"); done
size=$((1024 * 1024 * 1024))
image_size=$((2 * size))
format_size=$((4 * size))
password="volume bench password"

[ "$(id -u)" = 0 ] || { echo "volume_bench.sh: needs root" >&2; exit 2; }
for tool in fio ntfs-3g mkntfs tar; do
    command -v "$tool" >/dev/null || { echo "volume_bench.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 2; }
done
for program in cryptodisk cryptodiskd volume_bench_tool; do
    [ -x "$bin/$program" ] || { echo "volume_bench.sh: $bin/$program is missing (build with -DZEL_BENCHMARKS=ON)" >&2; exit 2; }
done

work=$(mktemp -d "$parent/volume-bench-XXXXXX")
socket=$work/cryptodiskd.sock
daemon=
cleanup() {
    set +e
    mountpoint -q "$work/b/mnt" && umount "$work/b/mnt"
    [ -n "$daemon" ] && kill "$daemon" && wait "$daemon"
    rm -rf "$work"
}
trap cleanup EXIT

cli() { printf '%s\n' "$password" | "$bin/cryptodisk" --socket "$socket" --password-stdin "$@" >/dev/null; }
now() { date +%s.%N; }
calculate() { awk "BEGIN { printf \"%.6f\", $1 }"; }
elapsed() { calculate "$(now) - $1"; }
drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches; }

mkdir -p "$work"/{a,b/mnt,c,d,media}
CRYPTODISK_MEDIA_DIR=$work/media "$bin/cryptodiskd" --socket "$socket" --state-dir "$work/state" \
    2>"$work/cryptodiskd.log" &
daemon=$!
# The daemon makes its state directory itself, with the modes it wants.
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.1; done
[ -S "$socket" ] || { echo "volume_bench.sh: cryptodiskd did not start:" >&2; cat "$work/cryptodiskd.log" >&2; exit 1; }

ntfs_options=$("$bin/volume_bench_tool" ntfs-options | sed 's/no_detach,//')
truncate -s "$image_size" "$work/b/plain.img"
mkntfs -F -Q -q "$work/b/plain.img"
ntfs-3g -o "$ntfs_options" "$work/b/plain.img" "$work/b/mnt"

cli create "$work/c/vault.cd" --size "$image_size" --sparse
cli mount "$work/c/vault.cd" --letter V --format
c_root=$(findmnt -rn -o TARGET -S "$(findmnt -rn -o TARGET -t fuse.cryptodisk | grep '/V-' | head -1)/device")
[ -d "$c_root" ] || { echo "volume_bench.sh: the crypto disk's file system is not mounted" >&2; exit 1; }

tar -cf "$work/include.tar" -C /usr include
declare -A root=([A]=$work/a [B]=$work/b/mnt [C]=$c_root)
declare -A times

fio_run() { fio --output=/dev/null --ioengine=psync --filename="$1/bench.dat" --size=1G "${@:2}"; }

run_workload() {
    local workload=$1 target=$2 directory=${root[$2]} start
    case $workload in
        seq-read | rand-read) drop_caches ;;
        untar) rm -rf "$directory/untar"; mkdir "$directory/untar"; sync ;;
    esac
    start=$(now)
    case $workload in
        seq-write) fio_run "$directory" --name=w --rw=write --bs=1M --end_fsync=1 ;;
        seq-read) fio_run "$directory" --name=r --rw=read --bs=1M ;;
        rand-read) fio_run "$directory" --name=rr --rw=randread --bs=4k --io_size=64M --randrepeat=1 ;;
        rand-write) fio_run "$directory" --name=rw --rw=randwrite --bs=4k --io_size=128M --end_fsync=1 ;;
        untar) tar -xf "$work/include.tar" -C "$directory/untar" && sync ;;
    esac
    times[$workload,$target]+="$(elapsed "$start") "
}

# The median, and the spread over the median, of the numbers given.
statistics() {
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%.3f %.2f\n", m, (v[NR] - v[1]) / m }'
}

orders=("A B C" "B C A" "C A B")
for workload in "${file_workloads[@]}"; do
    for repetition in $(seq "$repetitions"); do
        for target in ${orders[$(((repetition - 1) % 3))]}; do run_workload "$workload" "$target"; done
    done
done

# Full format of a 4 GiB disk against 4 GiB through the direct writer.
wanted format && for repetition in $(seq "$repetitions"); do
    rm -f "$work/d/direct.cd"
    times[direct-write,D]+="$("$bin/volume_bench_tool" direct-write "$work/d/direct.cd" "$format_size") "
    rm -f "$work/d/direct.cd"
    cli create "$work/d/format.cd" --size "$format_size" --sparse
    cli mount "$work/d/format.cd" --letter F
    start=$(now)
    cli format "$work/d/format.cd"
    times[format,F]+="$(elapsed "$start") "
    cli unmount "$work/d/format.cd"
    cli delete "$work/d/format.cd"
done

# A mount through the daemon against one key derivation plus ntfs-3g's start.
umount "$work/b/mnt"
cli unmount "$work/c/vault.cd"
wanted mount && for repetition in $(seq "$repetitions"); do
    start=$(now)
    cli mount "$work/c/vault.cd" --letter V
    times[mount,M]+="$(elapsed "$start") "
    cli unmount "$work/c/vault.cd"
    derive=$("$bin/volume_bench_tool" derive)
    start=$(now)
    ntfs-3g -o "$ntfs_options" "$work/b/plain.img" "$work/b/mnt"
    times[derive-ntfs,N]+="$(calculate "$derive + $(elapsed "$start")") "
    umount "$work/b/mnt"
done

echo "load: $(uptime)"
printf '%-11s %9s %9s %9s %6s %6s  %s\n' workload "A s" "B s" "C s" C/B C/A "spread A B C"
for workload in "${file_workloads[@]}"; do
    read -r a spread_a <<<"$(statistics ${times[$workload,A]})"
    read -r b spread_b <<<"$(statistics ${times[$workload,B]})"
    read -r c spread_c <<<"$(statistics ${times[$workload,C]})"
    printf '%-11s %9.3f %9.3f %9.3f %6.2f %6.2f  %s %s %s\n' "$workload" "$a" "$b" "$c" \
        "$(calculate "$b / $c")" "$(calculate "$a / $c")" "$spread_a" "$spread_b" "$spread_c"
done
if wanted format; then
    read -r format spread_format <<<"$(statistics ${times[format,F]})"
    read -r direct spread_direct <<<"$(statistics ${times[direct-write,D]})"
    printf 'full format of 4 GiB: %.3f s, direct writer 4 GiB: %.3f s, format/direct %.2f (goal <= 1.5; spread %s %s)\n' \
        "$format" "$direct" "$(calculate "$format / $direct")" "$spread_format" "$spread_direct"
fi
if wanted mount; then
    read -r mount spread_mount <<<"$(statistics ${times[mount,M]})"
    read -r baseline spread_baseline <<<"$(statistics ${times[derive-ntfs,N]})"
    printf 'mount through the daemon: %.3f s, derivation + ntfs-3g start: %.3f s, ratio %.2f (goal <= 1.5; spread %s %s)\n' \
        "$mount" "$baseline" "$(calculate "$mount / $baseline")" "$spread_mount" "$spread_baseline"
fi
