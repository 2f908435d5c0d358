#!/usr/bin/env bash
# Fuzzes the pairing-link parser with libFuzzer for SECONDS seconds (default
# 60). Builds the target with clang from the protocol sources and common's
# service identity (the one reader of the compiled-in domain) into
# build/fuzz/, seeds it with the links of the protocol tests, and keeps the
# corpus it grows in build/fuzz/corpus between runs.
#
#   bash scripts/fuzz.sh [SECONDS]
set -euo pipefail

seconds="${1:-60}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
domain="${VRN_SERVICE_DOMAIN:-corvane.example}"
out="$here/build/fuzz"
mkdir -p "$out/seeds" "$out/corpus"

clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DVRN_SERVICE_DOMAIN="\"$domain\"" -I"$here/src" \
  "$here/fuzz/pair_url.cpp" "$here"/src/protocol/*.cpp "$here/src/common/identity.cpp" \
  -lcrypto -o "$out/pair_url"

# One seed file per test link; the corpus escapes (\t, \n, \xHH) are expanded.
n=0
while IFS= read -r line; do
  case "$line" in "# "*) continue ;; esac
  printf '%b' "${line//\{domain\}/$domain}" >"$out/seeds/link-$n"
  n=$((n + 1))
done <"$here/tests/protocol/differential/links.txt"

# The words of a pairing link, so that mutations reach the accepted paths.
{
  for word in 'vrn://pair?' 'session=' 'token=' 'host=' "$domain" "www.$domain" "api.$domain" \
    '%2B' '%0A' '%FF' '\xc3'; do
    printf '"%s"\n' "$word"
  done
} >"$out/pair_url.dict"

"$out/pair_url" -max_total_time="$seconds" -print_final_stats=1 -dict="$out/pair_url.dict" \
  "$out/corpus" "$out/seeds"
