"""Helpers for the QtWebKit tests: load test pages through driver.py and read their records.

CTest runs each test file under xvfb-run and passes the build's settings in the environment:
SKARVEL_PLUGIN_DIR (folder holding the built libnpskarvel.so), SKARVEL_ALLOWED_DOMAINS
(the configured allowed web domains, comma-separated), SKARVEL_STANDIN_PACKAGES (the
repository's stand-in game packages) and SKARVEL_KPKTOOL (the package tool).
"""
import atexit
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "driver.py")
PAGES = os.path.join(HERE, "pages")
PYTHON = "/usr/bin/python3"     # the python3 that has PyQt5, whatever PATH says

PLUGIN_VERSION = "0.1.0.277"


# JavaScript values as the page records them (recorder.js describe()).
UNDEFINED = {"type": "undefined"}


def string(text):
    return {"type": "string", "value": text}


def number(value):
    return {"type": "number", "value": value}


def boolean(value):
    return {"type": "boolean", "value": value}


_made = []


def temporary(prefix):
    """A fresh folder that goes when the test program ends (SKARVEL_KEEP_TEMP=1 keeps them)."""
    folder = tempfile.mkdtemp(prefix=prefix)
    _made.append(folder)
    return folder


@atexit.register
def _remove_temporaries():
    if os.environ.get("SKARVEL_KEEP_TEMP") != "1":
        for folder in _made:
            shutil.rmtree(folder, ignore_errors=True)


def allowed_domains():
    domains = [d for d in os.environ.get("SKARVEL_ALLOWED_DOMAINS", "").split(",") if d]
    if not domains:
        raise RuntimeError("SKARVEL_ALLOWED_DOMAINS is not set: run the browser tests through ctest")
    return domains


def plugin_dir():
    folder = os.environ.get("SKARVEL_PLUGIN_DIR")
    if not folder or not os.path.isfile(os.path.join(folder, "libnpskarvel.so")):
        raise RuntimeError("SKARVEL_PLUGIN_DIR does not hold libnpskarvel.so: run the browser tests through ctest")
    return folder


class PageRun:
    """What one driver run of one page left: the page's record, the browser's output, the home folder."""

    def __init__(self, url, result, returncode, stdout, stderr, home):
        self.url = url
        self.result = result or {}
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.home = home
        record = self.result.get("record") or {}
        self.entries = record.get("entries", [])

    def describe(self):
        entries = "\n".join("  " + json.dumps({k: v for k, v in e.items() if k != "t"}) for e in self.entries)
        return "page %s (exit %s)\nrecord:\n%s\nconsole: %s\nstderr:\n%s" % (
            self.url, self.returncode, entries, json.dumps(self.result.get("console")), self.stderr[-4000:])

    def events(self, name=None):
        return [e for e in self.entries if e["kind"] == "event" and (name is None or e["name"] == name)]

    def accesses(self, name, kind=None):
        return [e for e in self.entries
                if e["kind"] in ("call", "get", "set", "has", "typeof") and e["name"] == name
                and (kind is None or e["kind"] == kind)]

    def first(self, kind, name):
        for e in self.entries:
            if e["kind"] == kind and e["name"] == name:
                return e
        raise AssertionError("no %s %r in %s" % (kind, name, self.describe()))


def load_page(url, timeout=20, home=None, pages=(PAGES,), extra_env=None):
    """Runs the driver on one address in a process of its own (a crash ends only that run)."""
    home = home or temporary("skarvel-home-")
    out = os.path.join(temporary("skarvel-run-"), "result.json")
    env = dict(os.environ)
    env["HOME"] = home
    env.setdefault("XDG_RUNTIME_DIR", temporary("skarvel-xdg-"))
    env.update(extra_env or {})
    command = [PYTHON, DRIVER, "--url", url, "--plugin-dir", plugin_dir(), "--out", out, "--timeout", str(timeout)]
    for folder in pages:
        command += ["--pages", folder]
    proc = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout + 30)
    result = None
    if os.path.exists(out):
        with open(out, encoding="utf-8") as f:
            result = json.load(f)
    return PageRun(url, result, proc.returncode, proc.stdout.decode(errors="replace"),
                   proc.stderr.decode(errors="replace"), home)


def run_script(steps, host=None, forget=(), served=None, **kwargs):
    """Runs a list of steps (see pages/script.js) in a page at http://HOST/ (www.<first domain>)
    that lacks the page functions named in forget. Files of the folder served are there too,
    also for the plug-in at "{loopback}" (http://127.0.0.1:PORT/)."""
    folder = served or temporary("skarvel-script-")
    with open(os.path.join(folder, "steps.json"), "w", encoding="utf-8") as f:
        json.dump(steps, f)
    url = "http://%s/script.html?script=steps.json&loopback=http://127.0.0.1:{port}/" % (
        host or "www." + allowed_domains()[0])
    if forget:
        url += "&forget=" + ",".join(forget)
    return load_page(url, pages=(folder, PAGES), **kwargs)


def load_pages(urls, **kwargs):
    """Loads several addresses at once, each in its own browser process; answers {url: PageRun}."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, len(urls))) as pool:
        runs = list(pool.map(lambda u: load_page(u, **kwargs), urls))
    return dict(zip(urls, runs))


# The exit status CTest counts as a skip (SKIP_RETURN_CODE in tests/browser/CMakeLists.txt).
SKIPPED = 77


def main():
    """Runs the file's tests. A run that skipped a test and failed none ends with SKIPPED, so that
    CTest reports the skip instead of a pass (unittest's own status says "OK" either way)."""
    import unittest
    run = unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:], exit=False).result
    if not run.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIPPED if run.skipped else 0)
