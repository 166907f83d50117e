#!/usr/bin/env bash
# Runs sabletint-encode on a small generated picture and on bad input.
#   tool_test.sh TOOL WORKDIR
set -u
tool=$1
dir=$2
rm -rf "$dir" && mkdir -p "$dir" && cd "$dir" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# 64 x 48 RGBA: 12288 bytes.
head -c 12288 /dev/urandom > pic.rgba

# A 64 texture with 7 levels holds 16*(256+64+16+4+1+1+1) = 5488 bytes after the 128-byte header.
if "$tool" --raw 64x48 --size 64 --mips 7 pic.rgba out.dds 2> err.txt; then
  [ "$(stat -c %s out.dds)" = 5616 ] || fail "raw: out.dds has $(stat -c %s out.dds) bytes"
  [ "$(head -c 4 out.dds)" = "DDS " ] || fail "raw: no DDS magic"
  [ "$(dd if=out.dds bs=1 skip=84 count=4 2>/dev/null)" = DXT5 ] || fail "raw: no DXT5 FourCC"
else
  fail "raw encode failed: $(cat err.txt)"
fi
# sRGB goes into a DX10 header of 20 more bytes.
"$tool" --raw 64x48 --size 64 --mips 7 --format 78 pic.rgba srgb.dds 2> err.txt &&
  [ "$(stat -c %s srgb.dds)" = 5636 ] || fail "format 78: $(cat err.txt)"

# --quality best: the same layout and header, other blocks (random pixels leave room to do better).
if "$tool" --raw 64x48 --size 64 --mips 7 --quality best pic.rgba best.dds 2> err.txt; then
  cmp -s <(head -c 128 best.dds) <(head -c 128 out.dds) || fail "quality best: another header"
  [ "$(stat -c %s best.dds)" = 5616 ] || fail "quality best: best.dds has $(stat -c %s best.dds) bytes"
  cmp -s best.dds out.dds && fail "quality best: the exact encoder's bytes"
  "$tool" --raw 64x48 --size 64 --mips 7 --quality exact pic.rgba exact.dds 2> err.txt &&
    cmp -s exact.dds out.dds || fail "quality exact: not the default's bytes"
else
  fail "quality best encode failed: $(cat err.txt)"
fi

# Decoding gives a PNG, which encodes again; the default is the 1536, 11-level render.
"$tool" --decode out.dds look.png 2> err.txt || fail "decode failed: $(cat err.txt)"
[ "$(head -c 4 look.png | tail -c 3)" = PNG ] || fail "decode: not a PNG"
"$tool" look.png big.dds 2> err.txt || fail "png encode failed: $(cat err.txt)"
[ "$(stat -c %s big.dds 2>/dev/null)" = $((128 + 2359296 + 589824 + 147456 + 36864 + 9216 + 2304 + 576 + 144 + 64 + 16 + 16)) ] ||
  fail "png encode: big.dds has $(stat -c %s big.dds 2>/dev/null) bytes"

# A picture that is not square: stretched with a note by default; fill is the middle square cut out,
# fit the picture between transparent rows, each exactly as an encode of that square picture.
"$tool" --raw 64x48 --size 64 --mips 7 pic.rgba out.dds 2> err.txt
grep -q 'the 64x48 picture is stretched to the square 64x64' err.txt || fail "stretch: no note ($(cat err.txt))"
for r in $(seq 0 47); do dd if=pic.rgba bs=32 skip=$((r * 8 + 1)) count=6 2>/dev/null; done > middle.rgba
"$tool" --raw 48x48 --size 64 --mips 7 middle.rgba want.dds 2> err.txt &&
  "$tool" --raw 64x48 --size 64 --mips 7 --place fill pic.rgba fill.dds 2> err.txt && [ ! -s err.txt ] &&
  cmp -s want.dds fill.dds || fail "fill: not the middle square ($(cat err.txt))"
{ head -c 2048 /dev/zero; cat pic.rgba; head -c 2048 /dev/zero; } > framed.rgba
"$tool" --raw 64x64 --size 64 --mips 7 framed.rgba want.dds 2> err.txt &&
  "$tool" --raw 64x48 --size 64 --mips 7 --place fit pic.rgba fit.dds 2> err.txt &&
  cmp -s want.dds fit.dds || fail "fit: not the picture between transparent rows ($(cat err.txt))"

# Bad input: one line on stderr, non-zero exit, no output.
bad() {
  local what=$1
  shift
  rm -f bad.dds bad.dds.partial
  if "$tool" "$@" 2> err.txt; then fail "$what: exit 0"; fi
  [ "$(wc -l < err.txt)" = 1 ] || fail "$what: stderr has $(wc -l < err.txt) lines"
  [ -e bad.dds ] && fail "$what: output written"
  [ -e bad.dds.partial ] && fail "$what: partial output left"
  return 0
}
bad "missing file" missing.png bad.dds
bad "not a picture" --size 64 err.txt bad.dds
bad "raw length" --raw 64x47 pic.rgba bad.dds
bad "raw size text" --raw 64by48 pic.rgba bad.dds
bad "raw too big" --raw 9000x1 pic.rgba bad.dds
bad "size zero" --size 0 pic.rgba bad.dds
bad "size too big" --size 20000 pic.rgba bad.dds
bad "too many mips" --raw 64x48 --size 64 --mips 8 pic.rgba bad.dds
bad "format" --format 71 pic.rgba bad.dds
bad "quality" --raw 64x48 --quality high pic.rgba bad.dds
bad "place" --place crop pic.rgba bad.dds
bad "decode non-dds" --decode pic.rgba bad.dds
echo "$failures failure(s)"
[ "$failures" = 0 ]
