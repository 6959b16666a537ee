#!/usr/bin/env bash
# Builds the retrace fixtures into OUT with Debian's JDK and ProGuard: the Java program of
# tests/retrace/java/ compiled as it is (plain.jar) and obfuscated twice, with ProGuard's own
# names (a.jar) and with names from a word list (b.jar); runs each so that it
# throws, keeping its stack (plain.txt, a.txt, b.txt), and has ProGuard's ReTrace retrace the
# two obfuscated stacks with their mappings (retrace-a.txt, retrace-b.txt).
#   tests/retrace/build_fixtures.sh OUT
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: build_fixtures.sh OUT}
proguard_jar=/usr/share/java/proguard.jar
retrace_jar=/usr/share/java/retrace.jar
for tool in javac jar java; do
  command -v "$tool" >/dev/null || { echo "build_fixtures: $tool missing (scripts/install-deps.sh)" >&2; exit 1; }
done
[[ -e $proguard_jar && -e $retrace_jar ]] ||
  { echo "build_fixtures: ProGuard missing (scripts/install-deps.sh)" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out/classes"
# Class files of Java 8: ProGuard 6 reads no later format.
mapfile -t sources < <(find "$here/java" -name '*.java' | sort)
javac -nowarn --release 8 -d "$out/classes" "${sources[@]}" 2>/dev/null
jar cf "$out/plain.jar" -C "$out/classes" .

# b: ProGuard's names taken from a word list instead of its own a, b, c.
printf '%s\n' zeta yak xi wren vole ulm tern swan rook quail >"$out/words.txt"

common='
-keep public class com.example.app.Main { public static void main(java.lang.String[]); }
-keepattributes SourceFile,LineNumberTable
-renamesourcefileattribute SourceFile
-optimizationpasses 3
-dontwarn java.**
-ignorewarnings
'
# No library jars: ProGuard 6 cannot read the class files of this JDK's modules.
cat >"$out/a.pro" <<PRO
-injars $out/plain.jar
-outjars $out/a.jar
-printmapping $out/a.map
$common
PRO
cat >"$out/b.pro" <<PRO
-injars $out/plain.jar
-outjars $out/b.jar
-printmapping $out/b.map
-obfuscationdictionary $out/words.txt
-classobfuscationdictionary $out/words.txt
-packageobfuscationdictionary $out/words.txt
$common
PRO
for v in a b; do
  java -jar "$proguard_jar" @"$out/$v.pro" >"$out/proguard-$v.log" 2>&1 ||
    { cat "$out/proguard-$v.log" >&2; exit 1; }
done

# Each run ends in the program's exception: exit status 1 and its stack on stderr.
for v in plain a b; do
  if java -cp "$out/$v.jar" com.example.app.Main 2>"$out/$v.txt"; then
    echo "build_fixtures: $v.jar did not throw" >&2
    exit 1
  fi
done
for v in a b; do
  java -cp "$retrace_jar:$proguard_jar" proguard.retrace.ReTrace "$out/$v.map" "$out/$v.txt" \
    >"$out/retrace-$v.txt"
done
