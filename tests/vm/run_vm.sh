#!/usr/bin/env bash
# Boots the test VM made by make_vm.sh and leaves the scenarios' results in
# WORK/results.log and the kernel's console in WORK/console.log.
#   run_vm.sh WORK
set -euo pipefail
work=$1
accel=tcg
# A stock kernel needs the CPU's virtualization flags for KVM.
if [ -w /dev/kvm ] && grep -q -E '\b(vmx|svm)\b' /proc/cpuinfo; then accel=kvm; fi
rm -f "$work/results.log" "$work/console.log"
timeout 300 qemu-system-x86_64 -accel "$accel" -m 512 -smp 2 -nic none -no-reboot \
  -display none -monitor none \
  -kernel "$work/vmlinux" -initrd "$work/initramfs.cpio.gz" \
  -append "console=ttyS0 panic=-1 quiet rdinit=/init" \
  -serial "file:$work/console.log" -serial "file:$work/results.log"
