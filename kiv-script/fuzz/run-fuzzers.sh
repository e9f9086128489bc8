#!/bin/sh
# Builds the libFuzzer targets of the JSON reader, the request reader and the PNG reader
# with clang (ASan + UBSan) and runs each for a short time (FUZZ_SECONDS, default 60).
# Needs clang-16 and libclang-rt-16-dev; not part of CI.
#   kiv-script/fuzz/run-fuzzers.sh [out-dir]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-"$root/build-fuzz"}
seconds=${FUZZ_SECONDS:-60}
cxx=${CXX_FUZZ:-clang++-16}
mkdir -p "$out"
# libstdc++ 12 offers std::expected only to compilers announcing C++20 concepts in full;
# clang 16 implements what <expected> needs but still announces the older value.
flags="-std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -D__cpp_concepts=202002L -Wno-macro-redefined"
inc="-I$root/kiv-base/include -I$root/kiv-json/include -I$root/kiv-script-protocol/include -I$root/kiv-script/include"
base="$root/kiv-base/src/number_text.cpp $root/kiv-base/src/panic.cpp"
json="$root/kiv-json/src/reader.cpp $root/kiv-json/src/read.cpp $root/kiv-json/src/writer.cpp"
proto=$(ls "$root"/kiv-script-protocol/src/*.cpp)

$cxx $flags $inc -o "$out/json-fuzz" "$root/kiv-json/fuzz/json_fuzz.cpp" $json $base
$cxx $flags $inc -o "$out/request-fuzz" "$root/kiv-script-protocol/fuzz/request_fuzz.cpp" $proto $json $base
$cxx $flags $inc -o "$out/png-fuzz" "$root/kiv-script/fuzz/png_fuzz.cpp" "$root/kiv-script/src/png.cpp" \
    "$root/kiv-script/src/base64.cpp"

# Seeds: the PNG fixtures and a few request lines.
mkdir -p "$out/corpus-png" "$out/corpus-request" "$out/corpus-json"
cp "$root"/kiv-script/tests/fixtures/*.png "$out/corpus-png/"
printf '%s' '{"token":"t","step":{"op":"tap","id":"a:b%20c","at":[1,2.5]}}' >"$out/corpus-request/tap"
printf '%s' '["t",["run_tests",["x"],{"always":null},1.5]]' >"$out/corpus-request/run"
printf '%s' '{"token":"t","step":{"op":"input","id":"i","args":{"k":[1,-2,3e9,"\u00e9"]}}}' >"$out/corpus-request/input"
cp "$out"/corpus-request/* "$out/corpus-json/"

for target in json request png; do
    echo "== $target-fuzz for ${seconds}s"
    "$out/$target-fuzz" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 "$out/corpus-$target"
done
