#!/usr/bin/env bash
# relative-paths.sh ROOT COMPILER ARGUMENT...: runs COMPILER with ROOT, wherever it stands in an
# argument, written relative to the working folder. clang 14 records its command line in the
# CodeView debug information (and so in the PDB), with no option to leave it out; CMake names
# sources, include folders and the build tree by absolute paths, so each clone's folder would be in
# the PDB and change its bytes. Relative, they are the same from any clone.
set -euo pipefail
root=${1%/}
shift
relative=$(realpath --relative-to="$PWD" "$root")
arguments=()
for argument in "$@"; do
    arguments+=("${argument//"$root"/$relative}")
done
exec "${arguments[@]}"
