#!/usr/bin/env bash
# Builds the Debian package from the build tree given, unpacks it into a
# scratch root with dpkg -x, and runs the installed programs from there alone:
# --version, then a disk created, mounted and formatted, unmounted and deleted,
# once in embedded mode and once through the installed daemon on a socket of
# this test. Every shared object of ours that a running program has mapped
# (the module, the host, the platform layer and the stand-in libraries it
# loads by name when it formats) must come from the scratch root.
set -euo pipefail

build=$1
scratch=$(mktemp -d /tmp/cryptodisk-package-XXXXXX)
daemon=""
mounter=""
cleanup() {
    for pid in $mounter $daemon; do
        kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    done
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
dpkg-deb --field "$package" Description | grep -q ';' && fail "the description is a CMake list: $(dpkg-deb --field "$package" Description)"
root=$scratch/root
dpkg -x "$package" "$root"
dpkg-deb -e "$package" "$scratch/control"
for script in postinst prerm postrm; do
    [[ -x $scratch/control/$script ]] || fail "the package has no executable $script"
    sh -n "$scratch/control/$script" || fail "$script is no valid shell script"
done

for file in usr/bin/cryptodisk usr/sbin/cryptodiskd usr/share/man/man1/cryptodisk.1.gz usr/share/man/man8/cryptodiskd.8.gz \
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

if [[ $(id -u) -ne 0 ]]; then echo "SKIPPED: mounting needs root" >&2; exit 77; fi
if [[ ! -c /dev/fuse ]]; then echo "SKIPPED: no /dev/fuse to mount a volume" >&2; exit 77; fi

# Fails when one of our shared objects in the list on standard input lies
# outside the scratch root, or one of the names given is not in it.
check_ours() {
    local what=$1 name ours
    shift
    ours=$(grep -E '/(libzel_[a-z_]+\.so|[A-Za-z0-9_]+\.dll)$' | sort -u)
    if grep -v "^$root/" <<<"$ours" | grep -q .; then
        fail "$what loaded libraries from outside the scratch root: $(grep -v "^$root/" <<<"$ours" | tr '\n' ' ')"
    fi
    for name in "$@"; do
        grep -q "/$name\$" <<<"$ours" || fail "$what has not loaded $name: $(tr '\n' ' ' <<<"$ours")"
    done
}
resident=(libzel_crypto_disk.so libzel_host.so libzel_platform.so Crypt32.dll)

mkdir -m 0755 "$scratch/run" "$scratch/disks" "$scratch/media"
export CRYPTODISK_MEDIA_DIR=$scratch/media
unset LD_LIBRARY_PATH LD_PRELOAD

# Embedded: the mount stays in the foreground until SIGTERM, then unmounts.
embedded() { "$root/usr/bin/cryptodisk" --embedded --state-dir "$scratch/state-embedded" --password-stdin "$@"; }
local_disk=$scratch/disks/local.cd
echo secret | embedded create "$local_disk" --size 8M >/dev/null || fail "embedded create"
# The loader tells every object it initialises, also those loaded and
# unloaded again (fmifs.dll while formatting).
LD_DEBUG=files LD_DEBUG_OUTPUT=$scratch/loader "$root/usr/bin/cryptodisk" --embedded \
    --state-dir "$scratch/state-embedded" --password-stdin mount "$local_disk" --letter L --format <<<secret >"$scratch/embedded.out" 2>&1 &
mounter=$!
for _ in $(seq 600); do
    grep -q "stays mounted" "$scratch/embedded.out" && break
    kill -0 "$mounter" 2>/dev/null || { cat "$scratch/embedded.out" >&2; fail "embedded mount --format"; }
    sleep 0.05
done
grep -q "its files are in" "$scratch/embedded.out" || { cat "$scratch/embedded.out" >&2; fail "embedded: no files"; }
awk '$6 ~ /^\// {print $6}' "/proc/$mounter/maps" | check_ours "the embedded mount" "${resident[@]}"
files=$(sed -n 's/.*its files are in \(.*\)\.$/\1/p' "$scratch/embedded.out" | head -1)
echo "kept on the volume" >"$files/note.txt" && [[ $(cat "$files/note.txt") == "kept on the volume" ]] ||
    fail "the embedded volume at $files does not keep a file"
kill -TERM "$mounter"
wait "$mounter" || { cat "$scratch/embedded.out" >&2; fail "the embedded mount did not end cleanly"; }
mounter=""
sed -n 's/.*calling init: //p' "$scratch"/loader.* | check_ours "the embedded mount" "${resident[@]}" fmifs.dll
grep -q "^Unmounted " "$scratch/embedded.out" || { cat "$scratch/embedded.out" >&2; fail "embedded unmount"; }
echo secret | embedded delete "$local_disk" >/dev/null || fail "embedded delete"
[[ ! -e $local_disk ]] || fail "the disk deleted in embedded mode is still there"

# Through the installed daemon.
socket=$scratch/run/cryptodiskd.sock
"$root/usr/sbin/cryptodiskd" --socket "$socket" --state-dir "$scratch/state" 2>"$scratch/daemon.log" &
daemon=$!
for _ in $(seq 100); do
    [[ -S $socket ]] && break
    kill -0 "$daemon" 2>/dev/null || { cat "$scratch/daemon.log" >&2; fail "the installed daemon did not start"; }
    sleep 0.05
done
[[ -S $socket ]] || fail "the installed daemon does not listen"

cli() { "$root/usr/bin/cryptodisk" --socket "$socket" --password-stdin "$@"; }
disk=$scratch/disks/vault.cd
echo secret | cli create "$disk" --size 8M >/dev/null || fail "create"
echo secret | cli mount "$disk" --letter K --format >"$scratch/mount.out" 2>&1 ||
    { cat "$scratch/mount.out" >&2; fail "mount --format"; }
grep -q "its files are in" "$scratch/mount.out" || { cat "$scratch/mount.out" >&2; fail "no files after the format"; }
awk '$6 ~ /^\// {print $6}' "/proc/$daemon/maps" | check_ours "the installed daemon" "${resident[@]}"
cli --json info "$disk" | grep -q '"mounted":true' || fail "info does not see the mount"
cli unmount "$disk" >/dev/null || fail "unmount"
echo secret | cli delete "$disk" >/dev/null || fail "delete"
[[ ! -e $disk ]] || fail "the deleted disk is still there"
echo "The package installs and works from its own files."
