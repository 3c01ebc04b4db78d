#!/usr/bin/python3
"""Loads one page into QtWebKit with the plug-in and reports what the page recorded.

The browser reaches the web only through an HTTP proxy on 127.0.0.1 (Qt's
application proxy): our own loopback server, which answers every request from a
folder of pages whatever host or scheme the address names. So the page sits at a
plain address such as http://www.<domain>/page.html that the allowed-site rules
admit, while no name is ever looked up. https addresses reach the same server
through CONNECT and a throw-away certificate.

A page tells the driver it is done by setting window.skarvelDone = true; the
driver then reads window.skarvelRecord (any JSON value) and writes
{"record", "console", "done", "url", ...} as JSON to --out (or standard output).
A demo instead runs for --duration seconds, or with --stay until its window is closed;
lines the page pushes into window.skarvelLogLines go to --log as they come.
Run it on the xcb platform under X (Xvfb): the plug-in cannot live offscreen.
"""
import argparse
import atexit
import http.server
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

CONTENT_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "application/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".png": "image/png",
    ".json": "application/json",
    ".txt": "text/plain; charset=utf-8",
}


class PageHandler(http.server.BaseHTTPRequestHandler):
    """Answers GET/HEAD from the page folder for any host; CONNECT becomes a TLS tunnel to itself."""

    protocol_version = "HTTP/1.1"
    server_version = "SkarvelTestPages/1"

    def log_message(self, fmt, *args):
        self.server.requests.append(self.command + " " + self.path)

    def do_CONNECT(self):
        context = self.server.tls_context
        if context is None:
            self.send_error(501, "no TLS here")
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        try:
            tls = context.wrap_socket(self.connection, server_side=True)
        except (ssl.SSLError, OSError):
            self.close_connection = True
            return
        # Serve the tunnelled requests on the same handler class over the TLS socket.
        self.close_connection = True
        PageHandler(tls, self.client_address, self.server)

    def do_HEAD(self):
        self.do_GET(body=False)

    def do_GET(self, body=True):
        path = urllib.parse.urlsplit(self.path).path or "/"
        if path.endswith("/"):
            path += "index.html"
        file = self.server.find(urllib.parse.unquote(path))
        if file is None:
            self.send_error(404)
            return
        with open(file, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", CONTENT_TYPES.get(os.path.splitext(file)[1], "application/octet-stream"))
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if body:
            self.wfile.write(data)


def make_tls_context(workdir):
    key = os.path.join(workdir, "key.pem")
    cert = os.path.join(workdir, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=skarvel-test-pages", "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


class PageHTTPServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def find(self, path):
        """The file for a request path: the first page folder that holds it, never outside them."""
        for folder in self.pages:
            root = os.path.realpath(folder)
            file = os.path.realpath(os.path.join(root, path.lstrip("/")))
            if file.startswith(root + os.sep) and os.path.isfile(file):
                return file
        return None


class PageServer:
    """The loopback proxy that serves the page folders; started and stopped by the driver."""

    def __init__(self, pages, tls=False):
        self.workdir = tempfile.mkdtemp(prefix="skarvel-pages-")
        self.httpd = PageHTTPServer(("127.0.0.1", 0), PageHandler)
        self.httpd.pages = pages
        self.httpd.requests = []
        self.httpd.tls_context = make_tls_context(self.workdir) if tls else None
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        shutil.rmtree(self.workdir, ignore_errors=True)


def press_keys(keys):
    """Presses and releases each named key on our X display, as a person at the keyboard would."""
    proc = subprocess.run(["xdotool", "key", "--delay", "30"] + list(keys),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return "pressed" if proc.returncode == 0 else "xdotool failed: " + proc.stdout.decode(errors="replace")


# What a page may ask the driver to do outside the page (Skarvel.ask in recorder.js).
ACTIONS = {
    "key": press_keys,
}


def display_reachable():
    """True when $DISPLAY names an X server that accepts us."""
    if not os.environ.get("DISPLAY"):
        return False
    import ctypes
    import ctypes.util
    name = ctypes.util.find_library("X11")
    if not name:
        return False
    xlib = ctypes.cdll.LoadLibrary(name)
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = xlib.XOpenDisplay(None)
    if not display:
        return False
    xlib.XCloseDisplay(display)
    return True


def run(args):
    # The engine reads its plug-in folder when it first builds the plug-in database.
    if args.plugin_dir:
        os.environ["QTWEBKIT_PLUGIN_PATH"] = os.path.abspath(args.plugin_dir)
    os.environ["QT_QPA_PLATFORM"] = "xcb"
    if not os.environ.get("XDG_RUNTIME_DIR"):
        os.environ["XDG_RUNTIME_DIR"] = tempfile.mkdtemp(prefix="skarvel-xdg-")
        atexit.register(shutil.rmtree, os.environ["XDG_RUNTIME_DIR"], True)

    from PyQt5.QtCore import QTimer, QUrl
    from PyQt5.QtNetwork import QNetworkProxy
    from PyQt5.QtWidgets import QApplication
    from PyQt5.QtWebKit import QWebSettings
    from PyQt5.QtWebKitWidgets import QWebPage, QWebView

    scheme = urllib.parse.urlsplit(args.url).scheme.lower()
    server = PageServer(args.pages, tls=(scheme == "https"))
    # The plug-in's own transfers bypass the proxy: a page learns the server's loopback
    # address through "{port}" in its URL (http://127.0.0.1:{port}/ serves the same folders).
    args.url = args.url.replace("{port}", str(server.port))
    console = []
    log_lines = []
    result = {"url": args.url, "done": False, "record": None, "console": console, "requests": server.httpd.requests}

    class Page(QWebPage):
        def javaScriptConsoleMessage(self, message, line, source):
            console.append({"message": message, "line": line, "source": source})

        def javaScriptAlert(self, frame, message):
            console.append({"message": "alert: " + message, "line": 0, "source": ""})

    app = QApplication([sys.argv[0]])
    QNetworkProxy.setApplicationProxy(QNetworkProxy(QNetworkProxy.HttpProxy, "127.0.0.1", server.port))
    settings = QWebSettings.globalSettings()
    settings.setAttribute(QWebSettings.PluginsEnabled, True)
    settings.setAttribute(QWebSettings.JavascriptEnabled, True)

    view = QWebView()
    page = Page(view)
    view.setPage(page)
    page.networkAccessManager().sslErrors.connect(lambda reply, errors: reply.ignoreSslErrors())
    view.resize(args.width, args.height)
    view.setWindowTitle(args.title)
    view.show()

    frame = page.mainFrame()
    started = time.monotonic()
    log_file = open(args.log, "a", encoding="utf-8") if args.log else None

    def evaluate_json(expression):
        text = frame.evaluateJavaScript("(function(){try{return JSON.stringify(%s);}catch(e){return null;}})()"
                                        % expression)
        return json.loads(text) if isinstance(text, str) else None

    def drain_log():
        # Pages that keep a live event log push lines into window.skarvelLogLines.
        lines = evaluate_json("(window.skarvelLogLines||[]).splice(0)") or []
        for line in lines:
            log_lines.append(line)
            if log_file:
                log_file.write(line + "\n")
                log_file.flush()

    def screenshot():
        shot = app.primaryScreen().grabWindow(view.winId())
        if shot.isNull():
            shot = view.grab()
        shot.save(args.screenshot, "PNG")

    def read_record():
        result["done"] = bool(evaluate_json("window.skarvelDone === true"))
        result["record"] = evaluate_json("window.skarvelRecord === undefined ? null : window.skarvelRecord")
        result["elapsed"] = round(time.monotonic() - started, 3)

    def finish():
        drain_log()
        read_record()
        if args.screenshot:
            screenshot()
        view.close()

    state = {"shot": False}

    def serve_asks():
        for ask in evaluate_json("(window.skarvelAsks||[]).splice(0)") or []:
            action = ACTIONS.get(ask.get("action"))
            answer = action(ask.get("args", [])) if action else "unknown action"
            frame.evaluateJavaScript("window.skarvelAnswer(%d, %s)" % (ask["id"], json.dumps(answer)))

    def poll():
        drain_log()
        serve_asks()
        elapsed = time.monotonic() - started
        if args.stay:
            # A person watches: keep going until the window is closed, take the picture once.
            if args.screenshot and not state["shot"] and elapsed >= args.duration:
                state["shot"] = True
                screenshot()
            read_record()
            return
        if args.duration:
            ended = elapsed >= args.duration
        else:
            ended = evaluate_json("window.skarvelDone === true") or elapsed >= args.timeout
        if ended:
            timer.stop()
            QTimer.singleShot(args.settle_ms, finish)

    timer = QTimer()
    timer.timeout.connect(poll)
    timer.start(50)
    # Ctrl+C or a TERM ends a watched run like closing its window (the poll timer lets Python see it).
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, lambda *_: QTimer.singleShot(0, finish))
    view.load(QUrl(args.url))
    app.exec_()

    server.close()
    if log_file:
        log_file.close()
    result["log"] = log_lines
    text = json.dumps(result, indent=1)
    if args.out:
        with open(args.out, "w", encoding="utf-8") as f:
            f.write(text)
    else:
        sys.stdout.write(text + "\n")
    return 0 if (result["done"] or args.stay or args.duration) else 3


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url", required=True,
                        help="address the browser sees, e.g. http://www.skarvel.test/basic.html; "
                             "{port} becomes the page server's port on 127.0.0.1")
    parser.add_argument("--pages", required=True, action="append",
                        help="folder the loopback server serves for every host (repeat: the first that has a file wins)")
    parser.add_argument("--plugin-dir", help="folder holding libnpskarvel.so (QTWEBKIT_PLUGIN_PATH)")
    parser.add_argument("--out", help="write the JSON result here instead of standard output")
    parser.add_argument("--timeout", type=float, default=20.0, help="seconds to wait for window.skarvelDone")
    parser.add_argument("--settle-ms", type=int, default=0, help="wait this long after done before reading")
    parser.add_argument("--screenshot", help="save a PNG of the window at the end")
    parser.add_argument("--log", help="append the page's live log lines (window.skarvelLogLines) to this file")
    parser.add_argument("--duration", type=float, default=0,
                        help="run this many seconds whatever the page does (a demo), then read and screenshot")
    parser.add_argument("--stay", action="store_true",
                        help="keep the window until it is closed; the screenshot is taken after --duration seconds")
    parser.add_argument("--width", type=int, default=1000)
    parser.add_argument("--height", type=int, default=720)
    parser.add_argument("--title", default="Skarvel")
    parser.add_argument("--check-display", action="store_true", help="only answer whether $DISPLAY is reachable")
    if "--check-display" in sys.argv[1:]:
        sys.exit(0 if display_reachable() else 1)
    sys.exit(run(parser.parse_args()))


if __name__ == "__main__":
    main()
