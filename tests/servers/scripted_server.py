#!/usr/bin/python3
"""A small HTTP/1.1 server on 127.0.0.1 for what the tests need beyond plain files.

Prints "PORT <n>" on its first line once it listens, then serves until it is killed.

  GET  /status/<code>[/...]    that status (302 carries a Location) with a short body
  GET  /stall/<n>[/...]        announces 1 MiB, sends n bytes, then sends nothing more
  GET  /cut/<n>[/...]          announces 2n bytes, sends n, then drops the connection
  GET  /files/<path>           a file below --files (404 when missing), like a web server
  POST /upload[/<code>]        records a multipart/form-data upload, answers <code> (200)
  anything else                404

Every request is appended to <record>/requests.log as "METHOD PATH". Each upload is
recorded as the directory <record>/upload-NNNN holding "request" (method, path, user agent
and content type, one "key: value" line each) and one file per part, "part-KK", whose first
lines are "name: ..", "filename: ..", "content-type: .." and an empty line, then the content.
"""

import argparse
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REASONS = {200: "OK", 302: "Found", 404: "Not Found", 500: "Internal Server Error"}


class Recorder:
    def __init__(self, directory):
        self.directory = directory
        self.lock = threading.Lock()
        self.uploads = 0
        os.makedirs(directory, exist_ok=True)

    def request(self, method, path):
        with self.lock, open(os.path.join(self.directory, "requests.log"), "a") as log:
            log.write("%s %s\n" % (method, path))

    def upload(self, headers, path, parts):
        with self.lock:
            self.uploads += 1
            target = os.path.join(self.directory, "upload-%04d" % self.uploads)
            # Written under another name first: a reader never sees half an upload.
            partial = target + ".partial"
            os.makedirs(partial)
            with open(os.path.join(partial, "request"), "w") as out:
                out.write("method: POST\npath: %s\nuser-agent: %s\ncontent-type: %s\n" % (
                    path, headers.get("User-Agent", ""), headers.get("Content-Type", "")))
            for index, (part_headers, content) in enumerate(parts):
                with open(os.path.join(partial, "part-%02d" % index), "wb") as out:
                    out.write(b"name: %s\nfilename: %s\ncontent-type: %s\n\n" % (
                        part_headers.get("name", b""), part_headers.get("filename", b""),
                        part_headers.get("content-type", b"")))
                    out.write(content)
            os.rename(partial, target)


def parse_disposition(value):
    fields = {}
    for item in value.split(b";")[1:]:
        key, _, text = item.strip().partition(b"=")
        if text.startswith(b'"') and text.endswith(b'"'):
            text = text[1:-1]
        fields[key.lower().decode()] = text
    return fields


def parse_multipart(content_type, body):
    boundary = None
    for item in content_type.split(";")[1:]:
        key, _, value = item.strip().partition("=")
        if key.lower() == "boundary":
            boundary = value.strip('"').encode()
    if not boundary:
        return None
    parts = []
    delimiter = b"--" + boundary
    for chunk in body.split(delimiter)[1:]:
        if chunk.startswith(b"--"):
            break
        chunk = chunk[2:] if chunk.startswith(b"\r\n") else chunk
        head, _, content = chunk.partition(b"\r\n\r\n")
        if content.endswith(b"\r\n"):
            content = content[:-2]
        part_headers = {}
        for line in head.split(b"\r\n"):
            key, _, value = line.partition(b":")
            key = key.strip().lower()
            if key == b"content-disposition":
                part_headers.update(parse_disposition(value.strip()))
            elif key == b"content-type":
                part_headers["content-type"] = value.strip()
        parts.append((part_headers, content))
    return parts


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, body=b"", extra=()):
        self.send_response(code, REASONS.get(code))
        self.send_header("Content-Length", str(len(body)))
        for key, value in extra:
            self.send_header(key, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.server.recorder.request("GET", self.path)
        parts = self.path.split("?")[0].strip("/").split("/", 1)
        route, argument = parts[0], parts[1] if len(parts) > 1 else ""
        # /status/<n>/anything and the like act as /status/<n>, so that a base URL can
        # point at them.
        if route in ("stall", "cut", "status"):
            argument = argument.split("/")[0]
        if route == "status" and argument.isdigit():
            code = int(argument)
            extra = [("Location", "/files/moved")] if 300 <= code < 400 else []
            self.answer(code, b"status %d\n" % code, extra)
        elif route == "stall" and argument.isdigit():
            self.send_response(200)
            self.send_header("Content-Length", str(1 << 20))
            self.end_headers()
            self.wfile.write(b"s" * int(argument))
            self.wfile.flush()
            while not self.server.stopping:
                time.sleep(0.05)
            self.close_connection = True
        elif route == "cut" and argument.isdigit():
            count = int(argument)
            self.send_response(200)
            self.send_header("Content-Length", str(2 * count))
            self.end_headers()
            self.wfile.write(b"c" * count)
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
        elif route == "files" and self.server.files:
            path = os.path.realpath(os.path.join(self.server.files, argument))
            if not path.startswith(os.path.realpath(self.server.files) + os.sep) or not os.path.isfile(path):
                self.answer(404, b"not found\n")
            else:
                with open(path, "rb") as data:
                    self.answer(200, data.read())
        else:
            self.answer(404, b"not found\n")

    def do_POST(self):
        self.server.recorder.request("POST", self.path)
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        parts = self.path.strip("/").split("/")
        if parts[0] != "upload":
            self.answer(404, b"not found\n")
            return
        multipart = parse_multipart(self.headers.get("Content-Type", ""), body)
        if multipart is None:
            self.answer(400, b"not multipart\n")
            return
        self.server.recorder.upload(self.headers, self.path, multipart)
        code = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 200
        self.answer(code, b"recorded\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--files")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.recorder = Recorder(args.record)
    server.files = args.files
    server.stopping = False
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    try:
        server.serve_forever()
    finally:
        server.stopping = True


if __name__ == "__main__":
    main()
