#!/usr/bin/env bash
# Builds the Debian package from the build tree given, unpacks it into a
# scratch root with dpkg -x, and runs the installed programs from there alone:
# --version, then a disk created, mounted and formatted, unmounted and deleted
# through the installed daemon on a socket of this test.
set -euo pipefail

build=$1
scratch=$(mktemp -d /tmp/cryptodisk-package-XXXXXX)
daemon=""
cleanup() {
    [[ -n $daemon ]] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

for tool in cpack dpkg-deb readelf; do
    command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed" >&2; exit 77; }
done

(cd "$build" && cpack -G DEB -B "$scratch/package" >"$scratch/cpack.log" 2>&1) ||
    { cat "$scratch/cpack.log" >&2; fail "cpack could not build the package"; }
package=$(ls "$scratch"/package/cryptodisk_*.deb)
dpkg-deb --field "$package" Depends | grep -q ntfs-3g || fail "the package does not depend on ntfs-3g"
root=$scratch/root
dpkg -x "$package" "$root"

for file in usr/bin/cryptodisk usr/sbin/cryptodiskd usr/share/man/man1/cryptodisk.1 usr/share/man/man8/cryptodiskd.8 \
    usr/share/bash-completion/completions/cryptodisk usr/lib/systemd/system/cryptodiskd.service \
    usr/lib/systemd/system/cryptodiskd.socket usr/lib/cryptodisk/libzel_crypto_disk.so; do
    [[ -e $root/$file ]] || fail "the package lacks /$file"
done
grep -q '^ExecStart=/usr/sbin/cryptodiskd ' "$root/usr/lib/systemd/system/cryptodiskd.service" ||
    fail "the service does not start the installed daemon"
grep -q '^ListenStream=/run/cryptodisk/cryptodiskd.sock$' "$root/usr/lib/systemd/system/cryptodiskd.socket" ||
    fail "the socket unit does not listen at the default socket"
for file in "$root"/usr/bin/cryptodisk "$root"/usr/sbin/cryptodiskd "$root"/usr/lib/cryptodisk/*; do
    if readelf -d "$file" | grep -E 'R(UN)?PATH' | grep -q "$build"; then
        fail "$file still looks for libraries in the build tree"
    fi
done

"$root/usr/bin/cryptodisk" --version | grep -q '^cryptodisk [0-9]' || fail "cryptodisk --version"
"$root/usr/sbin/cryptodiskd" --version | grep -q '^cryptodiskd [0-9]' || fail "cryptodiskd --version"

if [[ $(id -u) -ne 0 ]]; then echo "SKIPPED: mounting through the daemon needs root" >&2; exit 77; fi
if [[ ! -c /dev/fuse ]]; then echo "SKIPPED: no /dev/fuse to mount a volume" >&2; exit 77; fi

mkdir -m 0755 "$scratch/run" "$scratch/disks" "$scratch/media"
export CRYPTODISK_MEDIA_DIR=$scratch/media
socket=$scratch/run/cryptodiskd.sock
"$root/usr/sbin/cryptodiskd" --socket "$socket" --state-dir "$scratch/state" 2>"$scratch/daemon.log" &
daemon=$!
for _ in $(seq 100); do
    [[ -S $socket ]] && break
    kill -0 "$daemon" 2>/dev/null || { cat "$scratch/daemon.log" >&2; fail "the installed daemon did not start"; }
    sleep 0.05
done
[[ -S $socket ]] || fail "the installed daemon does not listen"
if grep libzel "/proc/$daemon/maps" | grep -v "$root" | grep -q .; then
    fail "the installed daemon loaded libraries from outside the scratch root"
fi

cli() { "$root/usr/bin/cryptodisk" --socket "$socket" --password-stdin "$@"; }
disk=$scratch/disks/vault.cd
echo secret | cli create "$disk" --size 8M >/dev/null || fail "create"
echo secret | cli mount "$disk" --letter K --format >"$scratch/mount.out" 2>&1 ||
    { cat "$scratch/mount.out" >&2; fail "mount --format"; }
grep -q "its files are in" "$scratch/mount.out" || { cat "$scratch/mount.out" >&2; fail "no files after the format"; }
cli --json info "$disk" | grep -q '"mounted":true' || fail "info does not see the mount"
cli unmount "$disk" >/dev/null || fail "unmount"
echo secret | cli delete "$disk" >/dev/null || fail "delete"
[[ ! -e $disk ]] || fail "the deleted disk is still there"
echo "The package installs and works from its own files."
