#!/usr/bin/env bash
# Smoke check of the fuzz targets: builds the fuzz preset (clang, libFuzzer, ASan/UBSan) and runs
# each target for a fixed number of inputs from its seeds, failing on any crash, sanitizer report
# or emulator fault. A fixed run count keeps it repeatable; it is not a search.
#
# Deep runs are manual, one target at a time, with a corpus that grows between runs, e.g.:
#   cmake --preset fuzz && cmake --build build/fuzz --target fuzz_all
#   build/fuzz/fuzz/fuzz_seeds build/fuzz/corpus
#   build/fuzz/fuzz/fuzz_disk_image -jobs=8 -max_total_time=3600 build/fuzz/corpus/fuzz_disk_image
# (fuzz_manifest also takes -max_len=999999, the manifest limit)
# (see fuzz/README.md for every target and its seed folders).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset fuzz >/dev/null
cmake --build build/fuzz --target fuzz_all -j "$(nproc)"

bin=build/fuzz/fuzz
work=build/fuzz/smoke
rm -rf "$work"
"$bin/fuzz_seeds" "$work"

# target, runs, max input length (0: libFuzzer's default, the largest seed or 4096), extra
# (read-only) seed folders
targets=(
  "fuzz_manifest 4000 999999 fuzz/corpus/fuzz_manifest"
  "fuzz_load_option 20000 0"
  "fuzz_disk_image 4000 0"
  "fuzz_hii_package_list 20000 0"
  "fuzz_scenario 4000 0 samples/scenarios"
  "fuzz_unicompile 4000 0 fuzz/corpus/fuzz_unicompile"
  "fuzz_vfrcompile 4000 0 fuzz/corpus/fuzz_vfrcompile"
  "fuzz_variable_store 8000 0"
  "fuzz_volume_files 500 0"
  "fuzz_boot_order 20000 0"
  "fuzz_info_log 20000 0"
  "fuzz_notification 20000 0"
  "fuzz_recovery_config 20000 0"
  "fuzz_network_address 20000 0"
  "fuzz_policy_records 20000 0"
  "fuzz_hob_list 20000 0"
  "fuzz_device_path 20000 0"
  "fuzz_cmos_image 20000 0"
  "fuzz_signing_key 20000 0 fuzz/corpus/fuzz_signing_key"
  "fuzz_pe_image 20000 0"
  "fuzz_form_varstores 20000 0"
)
for line in "${targets[@]}"; do
  read -r name runs maxlen extra <<<"$line"
  mkdir -p "$work/$name"
  echo "fuzz-smoke: $name, $runs inputs"
  limit=()
  if [ "$maxlen" != 0 ]; then
    limit=(-max_len="$maxlen")
  fi
  if ! "$bin/$name" -seed=1 -runs="$runs" "${limit[@]}" -print_final_stats=0 -artifact_prefix="$work/$name-" \
      "$work/$name" $extra >"$work/$name.log" 2>&1; then
    tail -n 60 "$work/$name.log" >&2
    echo "fuzz-smoke: $name failed; the input is in $work/$name-*" >&2
    exit 1
  fi
done
echo "fuzz-smoke: all targets ran clean"
