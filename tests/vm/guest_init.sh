#!/bin/busybox sh
# The test VM's first process: modules, the scenarios of the suite that the
# kernel's command line names, power off.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
# As on any Linux system (the JACK library keeps its metadata there).
mkdir -p /tmp /dev/shm
mount -t tmpfs shm /dev/shm
suite=$(sed -n 's/.*plinkotone\.suite=\([^ ]*\).*/\1/p' /proc/cmdline)
work=$(sed -n 's/.*plinkotone\.work=\([^ ]*\).*/\1/p' /proc/cmdline)
stty -F /dev/ttyS1 raw -echo 2>/dev/null
if [ "$suite" = windows ]; then
  # Only Midi Through: Wine's MIDI mapper sends to the first MIDI device.
  for module in snd-hrtimer snd-seq-dummy virtio_pci 9pnet_virtio 9p overlay; do
    modprobe $module || echo "modprobe $module failed"
  done
  # The host's files, read-only, with a writable layer in memory on top.
  mkdir -p /host /layer /merged
  mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=524288 hostroot /host
  mount -t tmpfs -o size=1g layer /layer
  mkdir -p /layer/upper /layer/work
  mount -t overlay overlay -o lowerdir=/host,upperdir=/layer/upper,workdir=/layer/work /merged
  mount -t proc proc /merged/proc
  mount -t sysfs sys /merged/sys
  mount -t devtmpfs dev /merged/dev
  mkdir -p /merged/dev/pts /merged/dev/shm
  mount -t devpts devpts /merged/dev/pts
  mount -t tmpfs shm /merged/dev/shm
  # /tmp stays the host's (through the writable layer): the build may live there.
  cp /guest_windows.sh /merged/tmp/guest_windows.sh
  # The host's own shell, Wine and libraries from here on.
  chroot /merged /bin/sh /tmp/guest_windows.sh "$work" > /dev/ttyS1 2>&1
else
  # snd-dummy comes last: the raw MIDI tests expect the virtual raw MIDI card as card 0.
  for module in snd-hrtimer snd-seq-dummy snd-virmidi snd-dummy; do modprobe $module || echo "modprobe $module failed"; done
  i=0
  while [ ! -e /dev/snd/seq ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
  script=/guest_tests.sh
  [ "$suite" = timing ] && script=/guest_timing.sh
  sh $script > /dev/ttyS1 2>&1
fi
echo "guest-exit $?" > /dev/ttyS1
sync
poweroff -f
