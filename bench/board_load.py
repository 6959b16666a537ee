#!/usr/bin/env python3
"""Board-like load for bench/scale.sh: VIEWERS clients, each refreshing every PERIOD seconds as the
board does (one re-read of the ids on show through task/recent?ids=...), their refreshes spread
evenly over the period, each on a keep-alive connection of its own. Prints one line:
RESULT requests=N errors=N p50_us=N p99_us=N max_us=N idle_pct=X steal_pct=X
where idle_pct is the machine's idle share during the run (steal left out of the total).

    board_load.py URL_BASE SECONDS "IDS_TOP" "IDS_DEEP" [VIEWERS] [PERIOD]

Half of the viewers show the newest page (IDS_TOP), half a page deep in the table (IDS_DEEP)."""

import http.client
import sys
import threading
import time
import urllib.parse


def cpu():
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    idle = v[3] + v[4]
    steal = v[7] if len(v) > 7 else 0
    return idle, sum(v[:8]) - steal, steal, sum(v[:8])


def main():
    base, seconds, top, deep = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
    viewers = int(sys.argv[5]) if len(sys.argv) > 5 else 50
    period = float(sys.argv[6]) if len(sys.argv) > 6 else 3.0
    url = urllib.parse.urlsplit(base)
    lat, errors, lock = [], [0], threading.Lock()
    start = time.monotonic() + 0.5
    end = start + seconds

    def viewer(i):
        path = "/api/monkey/v1/task/recent?ids=" + (top if i % 2 == 0 else deep)
        conn = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
        at = start + period * i / viewers
        while True:
            now = time.monotonic()
            if at > now:
                time.sleep(at - now)
            if at >= end:
                break
            t0 = time.perf_counter()
            ok = False
            try:
                conn.request("GET", path)
                r = conn.getresponse()
                body = r.read()
                ok = r.status == 200 and body.startswith(b'{"code":200')
            except (OSError, http.client.HTTPException):
                conn.close()
                conn = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
            us = int((time.perf_counter() - t0) * 1e6)
            with lock:
                lat.append(us)
                if not ok:
                    errors[0] += 1
            at += period
        conn.close()

    c0 = cpu()
    threads = [threading.Thread(target=viewer, args=(i,)) for i in range(viewers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    c1 = cpu()
    lat.sort()
    pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] if lat else 0
    busy_total = c1[1] - c0[1]
    idle = 100.0 * (c1[0] - c0[0]) / busy_total if busy_total else 0
    steal = 100.0 * (c1[2] - c0[2]) / (c1[3] - c0[3]) if c1[3] != c0[3] else 0
    print(f"RESULT requests={len(lat)} errors={errors[0]} p50_us={pick(0.50)} p99_us={pick(0.99)} "
          f"max_us={lat[-1] if lat else 0} idle_pct={idle:.1f} steal_pct={steal:.1f}")


if __name__ == "__main__":
    main()
