#!/usr/bin/env bash
# The setup signed the way authors are told to: made by mksetup, then signed with osslsigncode
# (a throwaway code-signing certificate made here with openssl). The signature must verify, and
# the signed program must do the whole job under Wine: e2e.sh's first run, on the signed file.
# Run by CTest after e2e.sh's "prefix" case, with the same E2E_* variables.
set -euo pipefail

dir="$E2E_WORK/signed"
rm -rf "$dir"
mkdir -p "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Brannock test signer" \
  -addext extendedKeyUsage=codeSigning -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
osslsigncode sign -certs "$dir/cert.pem" -key "$dir/key.pem" -n Brannock \
  -in "$E2E_SETUP" -out "$dir/BrannockSetup.exe" >/dev/null
verified=$(osslsigncode verify -CAfile "$dir/cert.pem" -in "$dir/BrannockSetup.exe" 2>&1) || {
  echo "FAIL (signed): osslsigncode verify: $verified" >&2
  exit 1
}
grep -q "Signature verification: ok" <<<"$verified" || {
  echo "FAIL (signed): $verified" >&2
  exit 1
}
echo "-- signed and verified: $dir/BrannockSetup.exe"
E2E_SETUP="$dir/BrannockSetup.exe" exec bash "$(dirname "${BASH_SOURCE[0]}")/e2e.sh" first_run
