#!/usr/bin/env bash
# Both drivers in real firmware: boots OVMF under QEMU (TCG) once for each row of
# tests/firmware/rows/, from a FAT boot disk holding the drivers, the companion driver with the
# stand-in vendor services, the test application and a startup.nsh, and checks the serial
# console: no CPU exception, every entry's status, the protocols present and what the test
# application saw. Each row is then booted on zkemu from its scenario.yaml, and the protocols
# installed, the vendor calls made and the dialogs shown must agree.
#
# Needs the dev and efi builds (scripts/test.sh makes both). A missing tool or firmware file, a
# boot that does not end within its time limit or any disagreement fails the check; nothing is
# skipped. Logs stay in build/firmware-check/ROW/.
#
#   scripts/firmware-check.sh [ROW...]      default: every row
#   ZK_FIRMWARE_BOOT_TIMEOUT=120            seconds a boot may take
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "firmware check: $*" >&2
  exit 1
}

for tool in qemu-system-x86_64 mkfs.fat mmd mcopy jq timeout; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
ovmf_code=/usr/share/OVMF/OVMF_CODE_4M.fd
ovmf_vars=/usr/share/OVMF/OVMF_VARS_4M.fd
for file in "$ovmf_code" "$ovmf_vars"; do
  [ -f "$file" ] || fail "$file is missing (scripts/install-deps.sh installs package ovmf)"
done
images=(build/efi/RecoveryAgentDxe.efi build/efi/SetupFormsDxe.efi
        build/efi/firmware-check/ZkCheckCompanion.efi build/efi/firmware-check/ZkCheckApp.efi)
for file in "${images[@]}" build/dev/zkemu; do
  [ -f "$file" ] || fail "$file is missing (build the dev and efi presets first)"
done

rows_dir=tests/firmware/rows
out=build/firmware-check
timeout_s=${ZK_FIRMWARE_BOOT_TIMEOUT:-120}
if [ $# -gt 0 ]; then
  rows=("$@")
else
  rows=()
  for dir in "$rows_dir"/*/; do rows+=("$(basename "$dir")"); done
fi
for row in "${rows[@]}"; do
  [ -f "$rows_dir/$row/row.nsh" ] || fail "no row named $row in $rows_dir"
done

# The serial console as plain lines: no terminal escapes, no carriage returns.
plain() { sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g' "$1" | tr -d '\r'; }
# UCS-2 and UTF-8 text compared as ASCII with '?' for every other character.
ascii() { LC_ALL=C sed 's/[\xC0-\xFF][\x80-\xBF]*/?/g'; }

# One OVMF boot of a row; its own disk, variable store and log. Ends the boot early at the
# first exception report (firmware then hangs) or once the script has shut the machine down.
boot_ovmf() {
  local row=$1 dir=$out/$1
  rm -rf "$dir" && mkdir -p "$dir"
  {
    echo 'echo -off'
    echo 'fs0:'
    echo 'load fs0:\zkcheck\ZkCheckCompanion.efi'
    cat "$rows_dir/$row/row.nsh"
    echo 'fs0:\zkcheck\ZkCheckApp.efi'
    echo 'echo "zk-shell done"'
    echo 'reset -s'
  } >"$dir/startup.nsh"
  local config=$rows_dir/$row/companion.cfg
  [ -f "$config" ] || config=$rows_dir/companion.cfg
  mkfs.fat -C -n ZKCHECK "$dir/disk.img" 16384 >/dev/null
  mmd -i "$dir/disk.img" ::/zkcheck
  mcopy -i "$dir/disk.img" build/efi/RecoveryAgentDxe.efi build/efi/SetupFormsDxe.efi "$dir/startup.nsh" ::/
  mcopy -i "$dir/disk.img" build/efi/firmware-check/ZkCheckCompanion.efi build/efi/firmware-check/ZkCheckApp.efi ::/zkcheck/
  mcopy -i "$dir/disk.img" "$config" ::/zkcheck/companion.cfg
  cp "$ovmf_vars" "$dir/vars.fd"

  local started=$SECONDS
  timeout "$timeout_s" qemu-system-x86_64 -machine q35,accel=tcg -cpu qemu64 -m 256 -smp 1 \
    -nographic -no-reboot -net none -monitor none -serial "file:$dir/serial.log" \
    -drive if=pflash,format=raw,unit=0,readonly=on,file="$ovmf_code" \
    -drive if=pflash,format=raw,unit=1,file="$dir/vars.fd" \
    -drive format=raw,file="$dir/disk.img",if=virtio </dev/null >"$dir/qemu.log" 2>&1 &
  local qemu=$!
  while kill -0 "$qemu" 2>/dev/null; do
    if grep -qa '!!!! ' "$dir/serial.log" 2>/dev/null; then
      sleep 1  # the rest of the register dump
      kill "$qemu" 2>/dev/null || true
      break
    fi
    sleep 0.5
  done
  local status=0
  wait "$qemu" || status=$?
  echo "$status $((SECONDS - started))" >"$dir/boot-status"
}

# What a row's boot showed, in the form both platforms are compared in.
ovmf_facts() {
  local dir=$out/$1
  plain "$dir/serial.log" >"$dir/serial.txt"
  grep -a '^zk-protocol ' "$dir/serial.txt" | sed 's/^zk-protocol //' | sort >"$dir/ovmf.protocols" || true
  grep -a '^zk-call ' "$dir/serial.txt" | sed -E 's/^zk-call ([^:]+): ([^: ]+).*/\1: \2/' | sort >"$dir/ovmf.calls" || true
  grep -a '^zk-dialog ' "$dir/serial.txt" | sed 's/^zk-dialog //; s/ *$//' >"$dir/ovmf.dialogs" || true
}

emulator_facts() {
  local row=$1 dir=$out/$1
  local status=0
  build/dev/zkemu boot "$rows_dir/$row/scenario.yaml" --json --quiet --drivers build/dev/drivers \
    >"$dir/zkemu.json" 2>"$dir/zkemu.err" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "zkemu exit $status: $(head -c 300 "$dir/zkemu.err")" >"$dir/zkemu.problem"
  fi
  # Counted as the test application counts them: the protocols it watches, by handle.
  jq -r '.boots[0].protocols[].protocol | sub("Protocol$"; "")' "$dir/zkemu.json" |
    grep -xE 'RecoveryRequest|RecoveryPendingMarker|FormSetHandle|InfoItemLookup' |
    sort | uniq -c | awk '{print $2, $1}' >"$dir/zkemu.protocols" || true
  jq -r '.boots[0].calls[] | .service + ": " + (.summary | split(" ")[0] | rtrimstr(":"))' "$dir/zkemu.json" |
    sort >"$dir/zkemu.calls"
  jq -r '.boots[0].dialogs[] | "title: " + .title, "text: " + (.drawn | split("\n")[1] | ltrimstr("| "))' \
    "$dir/zkemu.json" | ascii | awk '/^text: / {$0 = substr($0, 1, 46)} {sub(/ +$/, ""); print}' >"$dir/zkemu.dialogs"
}

# Checks one row after its boot; prints its problems, one a line.
check_row() {
  local row=$1 dir=$out/$1
  local status seconds
  read -r status seconds <"$dir/boot-status"
  if grep -qa '!!!! ' "$dir/serial.txt"; then
    echo "CPU exception: $(grep -a -m1 '!!!! ' "$dir/serial.txt")"
  elif [ "$status" -eq 124 ]; then
    echo "no end within ${timeout_s}s (last line: $(tail -n1 "$dir/serial.txt"))"
  elif [ "$status" -ne 0 ]; then
    echo "qemu exited with $status: $(head -c 200 "$dir/qemu.log")"
  fi
  local loads started
  loads=$(grep -c '^load ' "$rows_dir/$row/row.nsh" || true)
  loads=$((loads + 1))  # the companion
  started=$(grep -ac "^Image '.*' loaded at .* - Success" "$dir/serial.txt" || true)
  [ "$started" -eq "$loads" ] || echo "$started of $loads entry points returned EFI_SUCCESS"
  grep -a -E '^zk-(fault|companion error|app error|hii error)' "$dir/serial.txt" || true
  grep -qa '^zk-app done' "$dir/serial.txt" || echo "the test application did not finish"
  grep -qa '^zk-hii recovery-strings languages 15' "$dir/serial.txt" ||
    echo "the recovery strings are not registered in 15 languages"
  while IFS= read -r line; do
    case "$line" in '#'* | '') continue ;; esac
    grep -qaxF "$line" "$dir/serial.txt" || echo "missing on the console: $line"
  done <"$rows_dir/$row/expect"
  [ ! -f "$dir/zkemu.problem" ] || cat "$dir/zkemu.problem"
  local what
  for what in protocols calls dialogs; do
    if ! diff -q "$dir/ovmf.$what" "$dir/zkemu.$what" >/dev/null; then
      echo "$what differ between OVMF (<) and zkemu (>):"
      diff "$dir/ovmf.$what" "$dir/zkemu.$what" | sed -n 's/^\([<>]\)/  \1/p' || true
    fi
  done
}

# One cell of the side-by-side table.
summary() {
  local dir=$1 side=$2
  local protocols calls dialogs
  protocols=$(awk '{printf "%s%s %s", sep, $1, $2; sep=", "}' "$dir/$side.protocols")
  calls=$(wc -l <"$dir/$side.calls")
  dialogs=$(grep -c '^title: ' "$dir/$side.dialogs" || true)
  echo "${protocols:-no protocol}; $calls calls; $dialogs dialogs"
}

echo "firmware check: ${#rows[@]} rows in OVMF ($(basename "$ovmf_code")) and on zkemu"
started=$SECONDS
for row in "${rows[@]}"; do boot_ovmf "$row" & done
wait
failed=0
printf '%-16s %-7s %-52s %s\n' row boot OVMF zkemu
for row in "${rows[@]}"; do
  ovmf_facts "$row"
  emulator_facts "$row"
  problems=$(check_row "$row")
  read -r _ seconds <"$out/$row/boot-status"
  ovmf=$(summary "$out/$row" ovmf)
  emu=$(summary "$out/$row" zkemu)
  [ "$ovmf" != "$emu" ] || emu="(the same)"
  printf '%-16s %-7s %-52s %s\n' "$row" "${seconds}s" "$ovmf" "$emu"
  if [ -n "$problems" ]; then
    failed=1
    sed "s/^/  $row: /" <<<"$problems" >&2
    echo "  $row: log in $out/$row/serial.txt" >&2
  fi
done
echo "firmware check: $((SECONDS - started))s in all"
[ "$failed" -eq 0 ] || fail "some rows failed"
echo "firmware check passed"
