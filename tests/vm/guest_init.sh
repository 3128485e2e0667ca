#!/bin/busybox sh
# The test VM's first process: sound modules, the scenarios, power off.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /tmp
# snd-dummy comes last: the raw MIDI tests expect the virtual raw MIDI card as card 0.
for module in snd-hrtimer snd-seq-dummy snd-virmidi snd-dummy; do modprobe $module || echo "modprobe $module failed"; done
i=0
while [ ! -e /dev/snd/seq ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
stty -F /dev/ttyS1 raw -echo 2>/dev/null
sh /guest_tests.sh > /dev/ttyS1 2>&1
echo "guest-exit $?" > /dev/ttyS1
sync
poweroff -f
