#!/usr/bin/python3
"""A scripted XMPP client-to-server endpoint on 127.0.0.1, for what a real server will not do
on purpose: leave STARTTLS out, send hostile stanzas, reset the connection mid-session.

Prints "PORT <n>" on its first line once it listens, then takes connections one after another
(each on a thread of its own) until it is killed. Every connection gets the same login: stream
header, features (STARTTLS unless the scenario leaves it out, SASL PLAIN), <proceed/> and TLS
with --cert, PLAIN accepted with <success/>, bind and session, the roster (--roster: the <item/>
elements of its result). Then the scenario's action runs:

  normal         nothing more: the session stays
  no-starttls    features without STARTTLS (and a plain <success/> if the client goes on)
  deep           one <message> with --depth <a> elements nested in it, closed again, then an
                 ordinary one
  large          one <message> whose body has --bytes of text
  endless        one <message><body> that never ends: --bytes of text, as fast as it is read,
                 then the connection is closed
  reset-on-send  the client's first <message> is answered with a TCP reset
  script         the file --stanzas as it stands
  clear-with-features, clear-after-proceed
                 the file --stanzas sent in the clear, behind the first features or behind
                 <proceed/> in the same write (then the login goes on as usual)

The log (--log) gets one line per event, "<connection> <event> [detail]": connection,
stream-header, starttls-received, tls-established, auth-received <user>, bind <jid>, session,
roster-get, stanza <xml> (every complete stanza received), action-done, sent <bytes>,
peer-gone <bytes>, reset, stream-closed, closed.
"""

import argparse
import base64
import socket
import ssl
import struct
import sys
import threading
import xml.parsers.expat
from xml.sax.saxutils import escape

STREAMS = "http://etherx.jabber.org/streams"
TLS_NS = "urn:ietf:params:xml:ns:xmpp-tls"
SASL_NS = "urn:ietf:params:xml:ns:xmpp-sasl"
BIND_NS = "urn:ietf:params:xml:ns:xmpp-bind"
SESSION_NS = "urn:ietf:params:xml:ns:xmpp-session"
ROSTER_NS = "jabber:iq:roster"
DOMAIN = "localhost"


class Log:
    def __init__(self, path):
        self.out = open(path, "a", buffering=1)
        self.lock = threading.Lock()

    def write(self, connection, event, detail=""):
        line = "%d %s%s\n" % (connection, event, " " + detail.replace("\n", " ") if detail else "")
        with self.lock:
            self.out.write(line)


class Element:
    def __init__(self, name, attrs):
        self.name, self.attrs, self.children, self.text = name, attrs, [], ""

    def child(self, name):
        return next((c for c in self.children if c.name == name), None)


class StreamReader:
    """Splits one XML stream into its header and complete top-level stanzas."""

    def __init__(self):
        self.parser = xml.parsers.expat.ParserCreate()
        self.parser.StartElementHandler = self.start
        self.parser.EndElementHandler = self.end
        self.parser.CharacterDataHandler = self.chars
        self.data = bytearray()
        self.stack = []
        self.begin = 0
        self.events = []  # ("header", attrs) | ("stanza", Element, raw) | ("end",)

    def feed(self, chunk):
        self.data += chunk
        self.parser.Parse(bytes(chunk), False)
        events, self.events = self.events, []
        return events

    def start(self, name, attrs):
        if name == "stream:stream" and not self.stack:
            self.events.append(("header", attrs))
            return
        element = Element(name, attrs)
        if len(self.stack) == 0:
            self.begin = self.parser.CurrentByteIndex
        else:
            self.stack[-1].children.append(element)
        self.stack.append(element)

    def end(self, name):
        if not self.stack:
            self.events.append(("end",))
            return
        element = self.stack.pop()
        if not self.stack:
            # An empty element ends where its start tag does.
            close = self.data.find(b">", max(self.begin, self.parser.CurrentByteIndex))
            raw = bytes(self.data[self.begin : close + 1]).decode("utf-8", "replace")
            self.events.append(("stanza", element, raw))

    def chars(self, text):
        if self.stack:
            self.stack[-1].text += text


class Connection:
    def __init__(self, server, sock, number):
        self.server, self.sock, self.number = server, sock, number
        self.options = server.options
        self.reader = StreamReader()
        self.stage = "tls" if self.options.scenario != "no-starttls" else "auth"
        self.user = "user"
        self.jid = ""

    def log(self, event, detail=""):
        self.server.log.write(self.number, event, detail)

    def send(self, text):
        self.sock.sendall(text.encode() if isinstance(text, str) else text)

    def run(self):
        self.log("connection")
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                for event in self.reader.feed(chunk):
                    if not self.handle(event):
                        return
        except (OSError, ssl.SSLError, xml.parsers.expat.ExpatError) as error:
            self.log("closed", type(error).__name__)
            return
        self.log("closed")
        self.sock.close()

    # Returns False once the connection is over.
    def handle(self, event):
        if event[0] == "header":
            self.log("stream-header")
            self.send_header()
            return True
        if event[0] == "end":
            self.log("stream-closed")
            self.send("</stream:stream>")
            return True
        _, stanza, raw = event
        self.log("stanza", raw)
        return self.dispatch(stanza)

    def send_header(self):
        features = ""
        if self.stage == "tls":
            features = "<starttls xmlns='%s'><required/></starttls>" % TLS_NS
        if self.stage in ("tls", "auth"):
            features += "<mechanisms xmlns='%s'><mechanism>PLAIN</mechanism></mechanisms>" % SASL_NS
        if self.stage == "bound":
            features = "<bind xmlns='%s'/><session xmlns='%s'/>" % (BIND_NS, SESSION_NS)
        clear = self.options.script if self.stage == "tls" and self.options.scenario == "clear-with-features" else ""
        self.send(
            "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='%s' id='s%d' from='%s' "
            "version='1.0' xml:lang='en'><stream:features>%s</stream:features>%s"
            % (STREAMS, self.number, DOMAIN, features, clear)
        )

    def dispatch(self, stanza):
        if stanza.name == "starttls" and self.stage == "tls":
            self.log("starttls-received")
            clear = self.options.script if self.options.scenario == "clear-after-proceed" else ""
            self.send("<proceed xmlns='%s'/>%s" % (TLS_NS, clear))
            self.sock = self.server.tls.wrap_socket(self.sock, server_side=True)
            self.log("tls-established")
            self.restart("auth")
        elif stanza.name == "auth":
            fields = base64.b64decode(stanza.text or "=").split(b"\0")
            if len(fields) >= 2 and fields[1]:
                self.user = fields[1].decode("utf-8", "replace")
            self.log("auth-received", self.user)
            self.send("<success xmlns='%s'/>" % SASL_NS)
            self.restart("bound")
        elif stanza.name == "iq":
            return self.answer_iq(stanza)
        elif stanza.name == "message" and self.options.scenario == "reset-on-send":
            # Linger 0: close sends a reset instead of a FIN, and no TLS close_notify goes first.
            self.log("reset")
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.sock.close()
            return False
        return True

    def restart(self, stage):
        self.stage = stage
        self.reader = StreamReader()

    def answer_iq(self, iq):
        ident = iq.attrs.get("id", "")
        bind, session, query = iq.child("bind"), iq.child("session"), iq.child("query")
        if bind is not None:
            resource = bind.child("resource")
            self.jid = "%s@%s/%s" % (self.user, DOMAIN, resource.text if resource is not None else "scripted")
            self.log("bind", self.jid)
            self.send("<iq type='result' id='%s'><bind xmlns='%s'><jid>%s</jid></bind></iq>"
                      % (escape(ident), BIND_NS, escape(self.jid)))
        elif session is not None:
            self.log("session")
            self.send("<iq type='result' id='%s'/>" % escape(ident))
        elif query is not None and query.attrs.get("xmlns") == ROSTER_NS and iq.attrs.get("type") == "get":
            self.log("roster-get")
            self.send("<iq type='result' id='%s' to='%s'><query xmlns='%s'>%s</query></iq>"
                      % (escape(ident), escape(self.jid), ROSTER_NS, self.options.roster_items))
            return self.act()
        return True

    def act(self):
        action = ACTIONS.get(self.options.scenario)
        if action is None:
            return True
        try:
            keep = action(self)
        except OSError as error:
            self.log("closed", type(error).__name__)
            return False
        self.log("action-done")
        if not keep:
            self.sock.close()
            self.log("closed")
        return keep

    def message_head(self):
        return "<message from='peer@%s/scripted' to='%s' type='chat'>" % (DOMAIN, escape(self.jid))

    def send_deep(self):
        depth = self.options.depth
        self.send(self.message_head() + "<body>deep</body>" + "<a>" * depth + "</a>" * depth + "</message>"
                  + self.message_head() + "<body>after</body></message>")
        self.log("sent", str(depth))
        return True

    def send_large(self):
        self.send_text()
        self.send("</body></message>")
        return True

    # A client that took all of it hears the end of the stream once it has read everything.
    def send_endless(self):
        self.send_text()
        return False

    def send_text(self):
        self.send(self.message_head() + "<body>")
        block = b"x" * 65536
        sent = 0
        try:
            while sent < self.options.bytes:
                part = block[: min(len(block), self.options.bytes - sent)]
                self.send(part)
                sent += len(part)
        except OSError:
            self.log("peer-gone", str(sent))
            raise
        self.log("sent", str(sent))

    def send_script(self):
        self.send(self.options.script)
        return True


ACTIONS = {
    "deep": Connection.send_deep,
    "large": Connection.send_large,
    "endless": Connection.send_endless,
    "script": Connection.send_script,
}
SCENARIOS = {"normal", "no-starttls", "reset-on-send", "clear-with-features", "clear-after-proceed"} | set(ACTIONS)


class Server:
    def __init__(self, options):
        self.options = options
        self.log = Log(options.log)
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(options.cert)

    def serve(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        sys.stdout.write("PORT %d\n" % listener.getsockname()[1])
        sys.stdout.flush()
        number = 0
        while True:
            sock, _ = listener.accept()
            number += 1
            threading.Thread(target=Connection(self, sock, number).run, daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenario", choices=sorted(SCENARIOS), default="normal")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--depth", type=int, default=50)
    parser.add_argument("--bytes", type=int, default=64 << 20)
    parser.add_argument("--stanzas", help="file of the stanzas the script scenario sends")
    parser.add_argument("--roster", help="file of the roster's <item/> elements")
    options = parser.parse_args()
    options.script = open(options.stanzas, encoding="utf-8").read() if options.stanzas else ""
    options.roster_items = open(options.roster, encoding="utf-8").read() if options.roster else ""
    Server(options).serve()


if __name__ == "__main__":
    main()
