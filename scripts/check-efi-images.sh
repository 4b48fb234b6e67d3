#!/usr/bin/env bash
# Checks that each image is a PE32+ x86-64 EFI boot-service driver that imports nothing.
set -euo pipefail
readobj=$(command -v llvm-readobj || command -v llvm-readobj-14)
status=0
for image in "$@"; do
  headers=$("$readobj" --file-headers "$image")
  check() {
    if ! grep -qE "$1" <<<"$headers"; then
      echo "$image: expected '$2'" >&2
      status=1
    fi
  }
  check 'Format: COFF-x86-64' 'COFF x86-64 format'
  check 'Machine: IMAGE_FILE_MACHINE_AMD64' 'machine AMD64'
  check 'Magic: 0x20B' 'PE32+ optional header'
  check 'Subsystem: IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER \(0xB\)' 'subsystem EFI boot service driver (11)'
  if "$readobj" --coff-imports "$image" | grep -q 'Import {'; then
    echo "$image: imports symbols from another image" >&2
    status=1
  fi
done
exit $status
