#!/usr/bin/env bash
# Fails when emulator code includes a folder of emulator/ that its target does not depend on
# (a layer above it, or a service it did not declare), or anything from tests/, and when the
# emulator or its tests cast down with dynamic_cast.
# MAP lists, per folder: its target, its layer and the folders it may include (written by
# cmake/EmulatorLayers.cmake from the targets' dependencies).
set -euo pipefail
map=$1
root=${2:-$(dirname "$0")/..}
cd "$root"

declare -A target layer allowed
while IFS=$'\t' read -r folder t l a; do
  target[$folder]=$t
  layer[$folder]=$l
  allowed[$folder]=" $a "
done <"$map"

status=0
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  included=$(sed -E 's/.*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"${rest#*:}")
  folder=$(cut -d/ -f2 <<<"$file")
  if [ -z "${target[$folder]:-}" ]; then
    echo "$file:$line: error: emulator/$folder/ belongs to no emulator target (add it in emulator/CMakeLists.txt)" >&2
    status=1
    continue
  fi
  case $included in
    tests/*)
      echo "$file:$line: error: includes \"$included\": emulator code may not use tests/" >&2
      status=1
      ;;
    emulator/*)
      wanted=$(cut -d/ -f2 <<<"$included")
      if [[ ${allowed[$folder]} != *" $wanted "* ]]; then
        echo "$file:$line: error: includes \"$included\", but ${target[$folder]} (layer ${layer[$folder]})" \
          "may include only emulator/{$(xargs <<<"${allowed[$folder]}" | tr ' ' ',')}" >&2
        status=1
      fi
      ;;
  esac
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"(emulator|tests)/' emulator \
           --include='*.h' --include='*.cpp' || true)
# Services reach the machine through the Machine interface, and services are found by name
# with ServiceAs: a cast down to a concrete class would tie a layer to one implementation.
if casts=$(grep -rnE 'dynamic_cast<' emulator tests --include='*.h' --include='*.cpp'); then
  echo "$casts" | sed 's/$/: error: no dynamic_cast in the emulator or its tests (widen Machine, or use ServiceAs)/' >&2
  status=1
fi
exit $status
