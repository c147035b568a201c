#!/usr/bin/env bash
# sbom_schema.sh ZIP WORK: the zip's SBOM.cdx.json checked against the CycloneDX schema of its
# specVersion, strictly, by the CycloneDX library (tests/release/sbom, installed from its lock by
# `./dev deps`: npm ci, which this test never runs, so it needs no network). A copy with a hash
# of a wrong algorithm name and a field the schema does not know must be refused: the check is
# live.
set -uo pipefail
zip=$1 work=$2
here=$(dirname "$(readlink -f "$0")")/sbom
passed=0 failed=0
if [ ! -d "$here/node_modules/@cyclonedx/cyclonedx-library" ] || [ ! -d "$here/node_modules/ajv-formats" ]; then
    echo "FAILED: $here/node_modules lacks the CycloneDX library or its validator's peers: run ./dev deps (npm ci there, from package-lock.json)"
    echo "0 passed, 1 failed"
    exit 1
fi
rm -rf "$work"
mkdir -p "$work"
python3 -c 'import sys, zipfile
open(sys.argv[2], "wb").write(zipfile.ZipFile(sys.argv[1]).read("SBOM.cdx.json"))' "$zip" "$work/SBOM.cdx.json" || exit 1
python3 -c 'import json, sys
bom = json.load(open(sys.argv[1]))
bom["components"][0]["hashes"][0]["alg"] = "SHA256"
bom["madeUp"] = True
json.dump(bom, open(sys.argv[2], "w"))' "$work/SBOM.cdx.json" "$work/broken.cdx.json" || exit 1

if said=$(cd "$here" && timeout 120 node validate.mjs "$work/SBOM.cdx.json" 2>&1); then
    echo "ok: SBOM.cdx.json is valid CycloneDX ($said)"
    passed=$((passed + 1))
else
    echo "FAILED: SBOM.cdx.json against the CycloneDX schema:"
    echo "$said" | sed 's/^/  /'
    failed=$((failed + 1))
fi
if said=$(cd "$here" && timeout 120 node validate.mjs "$work/broken.cdx.json" 2>&1); then
    echo "FAILED: a bill of materials with an unknown field and hash algorithm passed the schema"
    failed=$((failed + 1))
elif grep -q 'additional properties' <<<"$said"; then
    echo "ok: a bill of materials with an unknown field is refused"
    passed=$((passed + 1))
else
    echo "FAILED: the broken bill of materials was refused for another reason:"
    echo "$said" | sed 's/^/  /'
    failed=$((failed + 1))
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
