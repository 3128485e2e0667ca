#!/usr/bin/env bash
# Boots the test VM made by make_vm.sh and leaves the scenarios' results in
# WORK/results-SUITE.log and the kernel's console in WORK/console-SUITE.log.
#   run_vm.sh WORK [SUITE]
# SUITE "alsa" (the default) runs guest_tests.sh; "windows" shares the host's
# root file system read-only over 9p and runs guest_windows.sh on it, with
# WORK/windows.conf naming what to run; "timing" runs guest_timing.sh.
# PLINKOTONE_VM_APPEND adds to the guest kernel's command line.
set -euo pipefail
work=$1 suite=${2:-alsa}
accel=tcg
# A stock kernel needs the CPU's virtualization flags for KVM.
if [ -w /dev/kvm ] && grep -q -E '\b(vmx|svm)\b' /proc/cpuinfo; then accel=kvm; fi
extra=() cpu=() memory=512 least=256
if [ "$suite" = windows ]; then
  extra=(-virtfs "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap")
  # With SMAP, Wine's start-up faults in the emulated kernel.
  cpu=(-cpu max,-smap)
  # Wine, and a writable layer in memory over the host's files.
  memory=2048 least=1280
fi
# The guest fits its host: two vCPUs (one for the player, one for the probe
# and the rest), never more than the cores this process may run on (nproc
# honours taskset), since each emulated CPU is a host thread; and at most
# three quarters of the memory the host has free.
cpus=$(nproc)
[ "$cpus" -gt 2 ] && cpus=2
# The timing suite's guest has one vCPU. A write to a queue lets the kernel
# deliver that queue's due events in the writer's system call; while it does,
# the timer's interrupt on another vCPU leaves that queue alone. A host that
# holds the writer's vCPU up there holds up that queue alone, and so one
# moment of the program's: the reference's ticks, queued before it starts,
# would not show it. With one vCPU the host holds up the whole guest, every
# queue alike, which the ticks show.
[ "$suite" = timing ] && cpus=1
free_mib=$(awk '/^MemAvailable:/ {print int($2 / 1024)}' /proc/meminfo)
if [ -n "$free_mib" ] && [ $((free_mib * 3 / 4)) -lt "$memory" ]; then memory=$((free_mib * 3 / 4)); fi
if [ "$memory" -lt "$least" ]; then
  echo "run_vm: the $suite guest needs $least MiB, and the host has $free_mib MiB free" >&2
  exit 1
fi
echo "run_vm: $suite guest with $cpus vCPU(s) and $memory MiB ($accel)" >&2
# The timing suite's guest never halts its vCPUs: waking a halted vCPU
# under emulation takes milliseconds, which is the emulator's, not the
# sequencer's.
idle=""
[ "$suite" = timing ] && idle=idle=poll
rm -f "$work/results-$suite.log" "$work/console-$suite.log"
timeout 900 qemu-system-x86_64 -accel "$accel" "${cpu[@]}" -m "$memory" -smp "$cpus" -nic none -no-reboot \
  -display none -monitor none "${extra[@]}" \
  -kernel "$work/vmlinux" -initrd "$work/initramfs.cpio.gz" \
  -append "console=ttyS0 panic=-1 quiet rdinit=/init plinkotone.suite=$suite plinkotone.work=$work ${idle:-} ${PLINKOTONE_VM_APPEND:-}" \
  -serial "file:$work/console-$suite.log" -serial "file:$work/results-$suite.log"
