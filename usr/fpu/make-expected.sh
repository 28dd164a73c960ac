#!/bin/sh
# Regenerates expected-24kf.txt: the test program's output on a MIPS32 CPU
# with a hardware FPU, as qemu-mipsel emulates it.
#   usr/fpu/make-expected.sh [program]
# The program is built by the host build (build/host/fputest) or by hand:
#   mipsel-linux-gnu-gcc <flags of fputest.cmake> -o fputest start.S fputest.c
set -eu
dir=$(cd "$(dirname "$0")" && pwd)
prog=${1:-$dir/../../build/host/fputest}
qemu-mipsel -cpu 24Kf "$prog" > "$dir/expected-24kf.txt"
