#!/bin/sh
# Runs a 32-bit test program. Some kernels (IA-32 emulation off) cannot
# execute it; then it runs under user-mode emulation when that is installed,
# else the test reports a skip (77), never a pass.
"$@"
rc=$?
[ $rc -ne 126 ] && exit $rc
if command -v qemu-i386 >/dev/null 2>&1; then
  echo "note: this kernel cannot execute 32-bit x86 programs; running under qemu-i386"
  exec qemu-i386 -L / "$@"
fi
echo "SKIPPED: this kernel cannot execute 32-bit x86 programs (no qemu-i386)"
exit 77
