"""Activities: those a run reached (from monkey's -v output), those the package declares (from
aapt), and their post to the service."""

import re
import shutil
import time
import urllib.error

from .client import post_form
from .device import DEVICE_STEP_TIMEOUT, run_until
from .errors import STOP, warn

ALLOWING = re.compile(r"// Allowing start of Intent \{(.*)\} in package (\S+)")
COMPONENT = re.compile(r"\bcmp=([A-Za-z0-9_.]+)/([A-Za-z0-9_.$]+)")


def full_activity_name(package, name):
    """An activity's class name as the manifest means it: ".Main" and "Main" are in the
    package."""
    if name.startswith("."):
        return package + name
    if "." not in name:
        return f"{package}.{name}"
    return name


def reached_activities(out, package):
    """The package's activities that monkey started or was allowed to start."""
    found = set()
    for line in out.splitlines():
        m = ALLOWING.search(line)
        if not m or m.group(2) != package:
            continue
        cmp = COMPONENT.search(m.group(1))
        if cmp and cmp.group(1) == package:
            found.add(full_activity_name(package, cmp.group(2)))
    return found


def manifest_activities(tree, package):
    """The activities declared in `aapt dump xmltree APK AndroidManifest.xml` output."""
    names, element, depth = [], None, -1
    for line in tree.splitlines():
        stripped = line.lstrip()
        indent = len(line) - len(stripped)
        if stripped.startswith("E: "):
            element, depth = stripped[3:].split(" ", 1)[0], indent
        elif element == "activity" and indent > depth and stripped.startswith("A: android:name"):
            m = re.search(r'="([^"]*)"', stripped)
            if m:
                names.append(full_activity_name(package, m.group(1)))
    return sorted(set(names))


def declared_activities(pkg_path, package):
    """The package file's declared activities read with Debian's aapt, or None when aapt is
    missing or cannot read the file (the denominator is then unknown)."""
    aapt = shutil.which("aapt")
    if not pkg_path or aapt is None:
        return None
    try:
        out, status = run_until([aapt, "dump", "xmltree", pkg_path, "AndroidManifest.xml"],
                                time.monotonic() + DEVICE_STEP_TIMEOUT, STOP, merge=False)
    except OSError:
        return None
    if status != 0:
        return None
    return manifest_activities(out, package)


def post_activities(settings, task_id, entries, declared):
    """One post per device: the distinct activities of the package it reached."""
    if task_id <= 0:
        return
    for d in entries:
        if not d.get("installed"):
            continue
        form = {"task_id": str(task_id), "device": d["serial"],
                "activities": "".join(a + "\n" for a in d.get("activities", []))}
        if declared is not None:
            form["declared"] = "".join(a + "\n" for a in declared)
        try:
            post_form(settings, "activities", form)
        except (ValueError, OSError, urllib.error.URLError) as e:
            warn(f"activities of task {task_id} from {d['serial']} not recorded: {e}")
