#!/usr/bin/env python3
"""Serves the files of one directory over HTTP on a free loopback port, for the demo road.

    package-server.py DIR PORT_FILE WATCH_PID

Writes the chosen port to PORT_FILE once it listens and ends by itself when the process
WATCH_PID is gone, so that a demo that is killed leaves no server behind. Requests are logged to
standard error.
"""

import functools
import http.server
import os
import sys
import threading
import time


def main():
    directory, port_file, watch_pid = sys.argv[1], sys.argv[2], int(sys.argv[3])
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=directory)
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    tmp = f"{port_file}.{os.getpid()}.tmp"
    with open(tmp, "w") as f:
        f.write(f"{httpd.server_address[1]}\n")
    os.replace(tmp, port_file)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    while True:
        try:
            os.kill(watch_pid, 0)
        except ProcessLookupError:
            break
        except PermissionError:
            pass  # alive, owned by someone else
        time.sleep(0.5)
    httpd.shutdown()


if __name__ == "__main__":
    main()
