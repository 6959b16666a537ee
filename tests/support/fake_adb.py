#!/usr/bin/env python3
"""A fake adb whose monkey is deterministic in its seed, for tests of seeds, replay, evidence
and activities.

Devices: $FAKE_DEVICES, "SERIAL=MODEL/SDK" entries separated by ";" (the model may hold
blanks). Device state (the log buffers) lives under $FAKE_ADB_STATE/SERIAL/.

`adb -s S shell WORDS...` joins the words with blanks, as the real client does, and the line is
split as the device's shell would split it (shlex), so a word the runner left unquoted shows.
Device programs: getprop, logcat (-c, -d [-b crash]), am force-stop, monkey.

monkey -p PKG -s SEED --throttle T -v N: events from random.Random(SEED), so a seed gives the
same sequence. Two crashes:
- the seeded one (NullPointerException in Cart.add): at the first event whose seeded draw is
  below $FAKE_SEEDED_RATE (default 0.004); the same seed crashes at the same event index;
- the random one (IllegalStateException in Sync.run): at each event with chance
  $FAKE_RANDOM_RATE (default 0.002) from an unseeded generator, whatever the seed; the rate is
  read from the file $FAKE_RANDOM_RATE_FILE when that names one (so a test can change it).
A crash writes the app's lines and another process's lines to the device log, the stack to the
crash buffer, prints the block (pid in it) on standard error and aborts as monkey does.
Activities: some events start PKG/.ScreenK (K from the seed) and com.other.app/.Elsewhere.
"""
import os
import random
import shlex
import sys
import time

args = sys.argv[1:]
devices = {}
for entry in os.environ.get("FAKE_DEVICES", "").split(";"):
    if entry:
        serial, _, props = entry.partition("=")
        model, _, sdk = props.rpartition("/")
        devices[serial] = (model, sdk)

if args == ["devices"]:
    print("List of devices attached")
    for serial in devices:
        print(f"{serial}\tdevice")
    print()
    sys.exit(0)
if len(args) < 3 or args[0] != "-s" or args[1] not in devices:
    print(f"adb: unknown call {args!r}", file=sys.stderr)
    sys.exit(1)
serial = args[1]
if args[2] == "install":
    print("Success")
    sys.exit(0)
if args[2] != "shell":
    sys.exit(2)

words = shlex.split(" ".join(args[3:]))
state = os.path.join(os.environ["FAKE_ADB_STATE"], serial)
os.makedirs(state, exist_ok=True)
main_log = os.path.join(state, "main.log")
crash_log = os.path.join(state, "crash.log")


def stamp():
    t = time.time()
    return time.strftime("%m-%d %H:%M:%S", time.localtime(t)) + f".{int(t * 1000) % 1000:03d}"


def log(path, pid, level, tag, text):
    with open(path, "a") as f:
        for line in text.splitlines():
            f.write(f"{stamp()} {pid:5d} {pid:5d} {level} {tag}: {line}\n")


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


if words[:1] == ["getprop"]:
    model, sdk = devices[serial]
    print({"ro.product.model": model, "ro.build.version.sdk": sdk}.get(words[1], ""))
    sys.exit(0)
if words[:1] == ["logcat"]:
    if "-c" in words:
        for path in (main_log, crash_log):
            open(path, "w").close()
    elif "-b" in words and words[words.index("-b") + 1] == "crash":
        sys.stdout.write(read(crash_log))
    else:
        sys.stdout.write(read(main_log))
    sys.exit(0)
if words[:2] == ["am", "force-stop"]:
    sys.exit(0)
if words[:1] != ["monkey"]:
    print(f"/system/bin/sh: {words[0] if words else ''}: inaccessible or not found",
          file=sys.stderr)
    sys.exit(127)

package = words[words.index("-p") + 1]
seed = int(words[words.index("-s") + 1]) if "-s" in words else random.randrange(1 << 31)
count = int(words[-1])
seeded = random.Random(seed)
chance = random.SystemRandom()
seeded_rate = float(os.environ.get("FAKE_SEEDED_RATE", "0.004"))
rate_file = os.environ.get("FAKE_RANDOM_RATE_FILE")
random_rate = float(read(rate_file).strip() or "0") if rate_file else \
    float(os.environ.get("FAKE_RANDOM_RATE", "0.002"))
app_pid = 3000 + chance.randrange(20000)
other_pid = app_pid + 7
print(f":Monkey: seed={seed} count={count}")
log(main_log, other_pid, "I", "SystemUi", "a line of another process")
log(main_log, app_pid, "I", "ActivityManager", f"Start proc {app_pid}:{package}")

NPE = [f"// CRASH: {package} (pid {{pid}})",
       "// Short Msg: java.lang.NullPointerException",
       "// Long Msg: java.lang.NullPointerException: cart is null",
       "// java.lang.NullPointerException: cart is null",
       f"// \tat {package}.Cart.add(Cart.kt:12)",
       f"// \tat {package}.Shop.buy(Shop.kt:40)",
       "// "]
ISE = [f"// CRASH: {package} (pid {{pid}})",
       "// Short Msg: java.lang.IllegalStateException",
       "// Long Msg: java.lang.IllegalStateException: sync raced",
       "// java.lang.IllegalStateException: sync raced",
       f"// \tat {package}.Sync.run(Sync.kt:77)",
       "// "]


def crash(block, index):
    text = "\n".join(block).replace("{pid}", str(app_pid)) + "\n"
    stack = "\n".join(line[3:] for line in block[3:-1])
    log(main_log, app_pid, "E", "AndroidRuntime", "FATAL EXCEPTION: main\n" + stack)
    log(main_log, other_pid, "W", "SystemUi", "another process, not in the evidence")
    log(crash_log, app_pid, "E", "AndroidRuntime", f"Process: {package}, PID: {app_pid}\n" + stack)
    sys.stdout.flush()
    sys.stderr.write(text)
    sys.stderr.flush()
    print("** Monkey aborted due to error.")
    print(f"Events injected: {index}")
    sys.exit(0)


for i in range(count):
    x, y = seeded.randrange(1080), seeded.randrange(1920)
    draw, screen = seeded.random(), seeded.randrange(4)
    print(f":Sending Touch (ACTION_DOWN): 0:({x}.0,{y}.0)")
    if i % 10 == 0:
        print("    // Allowing start of Intent { act=android.intent.action.MAIN "
              f"cmp={package}/.Screen{screen} }} in package {package}")
        print("    // Allowing start of Intent { cmp=com.other.app/.Elsewhere } in package "
              "com.other.app")
    if draw < seeded_rate:
        crash(NPE, i)
    if chance.random() < random_rate:
        crash(ISE, i)
print(f"Events injected: {count}")
print("// Monkey finished")
