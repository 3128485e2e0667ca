#!/usr/bin/env bash
# Prepares the test VM in WORK: a Debian kernel (downloaded with apt-get, not
# installed), and an initramfs with busybox, the sound modules, the program
# the probe client, the real-time probe and FluidSynth with their libraries,
# and a SoundFont.
#   make_vm.sh WORK PROGRAM PROBE REALTIME_PROBE
set -euo pipefail
work=$1 program=$2 probe=$3 realtime_probe=$4
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work/kernel"

kernel_package() { apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}'; }
package=$(kernel_package)
if [ -z "$package" ] && [ "$(id -u)" -eq 0 ]; then
  apt-get update -qq >&2
  package=$(kernel_package)
fi
if [ -z "$package" ]; then
  echo "make_vm: apt-cache does not know linux-image-amd64; run apt-get update" >&2
  exit 1
fi
version=${package#linux-image-}
kroot=$work/kernel/$package
if [ ! -d "$kroot/boot" ]; then
  (cd "$work/kernel" && apt-get download -q "$package" >/dev/null 2>&1)
  dpkg-deb -x "$work/kernel/${package}"_*.deb "$kroot"
fi
# Debian 13's kernel package has its modules under /usr/lib (merged /usr);
# the tools below look under /lib, as a merged system's link leads them.
[ -e "$kroot/lib" ] || [ ! -d "$kroot/usr/lib/modules" ] || ln -s usr/lib "$kroot/lib"
# The package leaves the module index to the installation; make it here.
[ -f "$kroot/lib/modules/$version/modules.dep" ] || depmod -b "$kroot" "$version"

# The uncompressed ELF boots about 4 s sooner under emulation.
if [ ! -s "$work/vmlinux" ]; then
  vmlinuz=$kroot/boot/vmlinuz-$version
  offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$vmlinuz" | head -n 1 | cut -d: -f1 || true)
  if [ -n "$offset" ]; then tail -c +$((offset + 1)) "$vmlinuz" | xz -dc > "$work/vmlinux" 2>/dev/null || true; fi
  if [ "$(head -c 4 "$work/vmlinux" 2>/dev/null | od -An -tx1 | tr -d ' ')" != "7f454c46" ]; then
    cp "$vmlinuz" "$work/vmlinux"
  fi
fi

root=$work/root
rm -rf "$root"
mkdir -p "$root"/{bin,proc,sys,dev,tmp,usr/share,lib/modules/"$version"}
cp /bin/busybox "$root/bin/busybox"
install -m 755 "$here/guest_init.sh" "$root/init"
cp "$here/guest_tests.sh" "$root/guest_tests.sh"
cp "$here/guest_windows.sh" "$root/guest_windows.sh"
cp "$here/guest_timing.sh" "$root/guest_timing.sh"
cp "$program" "$root/bin/plinkotone"
cp "$probe" "$root/bin/seq_probe"
cp "$realtime_probe" "$root/bin/realtime_probe"
cp /usr/bin/nohup "$root/bin/nohup"  # busybox has none
cp /usr/bin/fluidsynth "$root/bin/fluidsynth"  # a real synthesizer server for the default to find
cp -r /usr/share/alsa "$root/usr/share/alsa"
cp /usr/share/sounds/sf2/TimGM6mb.sf2 "$root/TimGM6mb.sf2"
printf '%s' 'Ch2E 2B 2Ch2E 2B 2Ch2E 2B 2Ch2E 2B 2Ch2E 2B 2F#2G 2C 3Ch2E 2B 2Ch2E 2B 2Ch2E 2B 2Ch2E 2B 2Ch2E 2B 2F#2G 2C 3' > "$root/riff.txt"

# Libraries, at the paths the dynamic loader looks for them.
for binary in "$program" "$probe" "$realtime_probe" /usr/bin/nohup /usr/bin/fluidsynth; do
  ldd "$binary" | awk '{for (i = 1; i <= NF; i++) if ($i ~ /^\//) print $i}' | while read -r lib; do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
done

# The modules and everything they depend on.
declare -A seen=()
add_module() {
  local name=$1
  [ -n "${seen[$name]:-}" ] && return
  seen[$name]=1
  local file
  file=$(modinfo -b "$kroot" -k "$version" -F filename "$name")
  case "$file" in /*) ;; *) return ;; esac  # built into the kernel
  # Where the guest looks, from /lib or /usr/lib alike, and uncompressed for
  # busybox's modprobe (Debian 13's modules are .ko.xz).
  local inside="/lib/modules/$version/${file#*/modules/"$version"/}"
  mkdir -p "$root$(dirname "$inside")"
  case "$file" in
    *.ko.xz) xz -dc "$file" > "$root${inside%.xz}" ;;
    *) cp "$file" "$root$inside" ;;
  esac
  local deps
  deps=$(modinfo -b "$kroot" -k "$version" -F depends "$name")
  for dep in ${deps//,/ }; do add_module "$dep"; done
}
# The sound modules; and for the Windows scenarios, the host's files over 9p
# with a writable overlay on them.
for module in snd-hrtimer snd-seq-dummy snd-virmidi snd-dummy virtio_pci 9pnet_virtio 9p overlay; do
  add_module "$module"
done
cp "$kroot/lib/modules/$version/modules.order" "$kroot/lib/modules/$version/modules.builtin"* "$root/lib/modules/$version/" 2>/dev/null || true
depmod -b "$root" "$version"

(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initramfs.cpio.gz"
