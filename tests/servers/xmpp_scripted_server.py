#!/usr/bin/python3
"""A scripted XMPP client-to-server endpoint on 127.0.0.1, for what a real server will not do
on purpose: leave STARTTLS out, send hostile stanzas, reset the connection mid-session.

Prints "PORT <n>" on its first line once it listens, then takes connections one after another
(each on a thread of its own) until it is killed. Every connection gets the same login: stream
header, features (STARTTLS unless the scenario leaves it out, SASL PLAIN), <proceed/> and TLS
with --cert, PLAIN accepted with <success/>, bind and session, the roster (--roster: the <item/>
elements of its result). Then the scenario's action runs (--first-scenario: another one for the
first connection only, so that a test sees what the client does on its next login):

  normal         nothing more: the session stays
  no-starttls    features without STARTTLS (and a plain <success/> if the client goes on)
  deep           one <message> with --depth <a> elements nested in it, closed again, then an
                 ordinary one
  large          one <message> whose body has --bytes of text
  endless        one <message><body> that never ends: --bytes of text, as fast as it is read,
                 then the connection is closed
  reset-on-send  the client's first <message> is answered with a TCP reset
  script         the file --stanzas as it stands, in one write per part between form feeds
  clear-with-features, clear-after-proceed
                 the file --stanzas sent in the clear, behind the first features or behind
                 <proceed/> in the same write (then the login goes on as usual)
  end-stream     the stream is closed (</stream:stream>, then the socket)
  flood          --messages small chat messages in one write, each "flood" and every hundredth
                 "flood <i>" (i counted from 0), so that their order shows; its
                 log line is "sent <messages> <bytes of text> <bytes written>" (before TLS)

Privacy lists (XEP-0016) are answered too: the names (one list "game", active and default) and
the list "game", which denies mallory@localhost.

--forge: every roster and privacy-list request is first answered by another account
(mallory@localhost/skarvel, to the client's full JID) with the same id, then by the server: the
forged roster holds forged@localhost, the forged list allows mallory.
--roster-error: the roster request is answered with an error (item-not-found).
--privacy-answers: the first privacy-list requests answered, in order, by the answers of the file
(each "<iq type> <what the iq holds>", ended by a form feed) instead of the lists.
--compress: zlib stream compression (XEP-0138) offered once TLS is up; both directions are
compressed from <compressed/> on, each write flushed.

The log (--log) gets one line per event, "<connection> <event> [detail]": connection,
stream-header, starttls-received, tls-established, compressed, auth-received <user>, bind <jid>,
session, roster-get, privacy-get <list or "names">, forged <id>, stanza <xml> (every complete
stanza received), action-done, sent <bytes>, peer-gone <bytes>, reset, stream-closed, closed.
"""

import argparse
import base64
import socket
import ssl
import struct
import sys
import threading
import xml.parsers.expat
import zlib
from xml.sax.saxutils import escape

STREAMS = "http://etherx.jabber.org/streams"
TLS_NS = "urn:ietf:params:xml:ns:xmpp-tls"
SASL_NS = "urn:ietf:params:xml:ns:xmpp-sasl"
BIND_NS = "urn:ietf:params:xml:ns:xmpp-bind"
SESSION_NS = "urn:ietf:params:xml:ns:xmpp-session"
ROSTER_NS = "jabber:iq:roster"
PRIVACY_NS = "jabber:iq:privacy"
COMPRESS_FEATURE_NS = "http://jabber.org/features/compress"
COMPRESS_NS = "http://jabber.org/protocol/compress"
DOMAIN = "localhost"
FORGER = "mallory@%s/skarvel" % DOMAIN
FORGED_ROSTER = "<item jid='forged@%s' subscription='both'/>" % DOMAIN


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
        first = number == 1 and self.options.first_scenario
        self.scenario = self.options.first_scenario if first else self.options.scenario
        self.reader = StreamReader()
        self.stage = "tls" if self.scenario != "no-starttls" else "auth"
        self.user = "user"
        self.jid = ""
        self.compressor = self.decompressor = None

    def log(self, event, detail=""):
        self.server.log.write(self.number, event, detail)

    def send(self, text):
        data = text.encode() if isinstance(text, str) else text
        if self.compressor:
            data = self.compressor.compress(data) + self.compressor.flush(zlib.Z_SYNC_FLUSH)
        self.sock.sendall(data)
        return len(data)

    def run(self):
        self.log("connection")
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                if self.decompressor:
                    chunk = self.decompressor.decompress(chunk)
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
        if self.stage == "auth" and self.options.compress and not self.compressor:
            features += "<compression xmlns='%s'><method>zlib</method></compression>" % COMPRESS_FEATURE_NS
        if self.stage in ("tls", "auth"):
            features += "<mechanisms xmlns='%s'><mechanism>PLAIN</mechanism></mechanisms>" % SASL_NS
        if self.stage == "bound":
            features = "<bind xmlns='%s'/><session xmlns='%s'/>" % (BIND_NS, SESSION_NS)
        clear = self.options.script if self.stage == "tls" and self.scenario == "clear-with-features" else ""
        self.send(
            "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='%s' id='s%d' from='%s' "
            "version='1.0' xml:lang='en'><stream:features>%s</stream:features>%s"
            % (STREAMS, self.number, DOMAIN, features, clear)
        )

    def dispatch(self, stanza):
        if stanza.name == "starttls" and self.stage == "tls":
            self.log("starttls-received")
            clear = self.options.script if self.scenario == "clear-after-proceed" else ""
            self.send("<proceed xmlns='%s'/>%s" % (TLS_NS, clear))
            self.sock = self.server.tls.wrap_socket(self.sock, server_side=True)
            self.log("tls-established")
            self.restart("auth")
        elif stanza.name == "compress" and self.options.compress and not self.compressor:
            self.send("<compressed xmlns='%s'/>" % COMPRESS_NS)
            self.compressor, self.decompressor = zlib.compressobj(), zlib.decompressobj()
            self.log("compressed")
            self.restart(self.stage)
        elif stanza.name == "auth":
            fields = base64.b64decode(stanza.text or "=").split(b"\0")
            if len(fields) >= 2 and fields[1]:
                self.user = fields[1].decode("utf-8", "replace")
            self.log("auth-received", self.user)
            self.send("<success xmlns='%s'/>" % SASL_NS)
            self.restart("bound")
        elif stanza.name == "iq":
            return self.answer_iq(stanza)
        elif stanza.name == "message" and self.scenario == "reset-on-send":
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
            if self.options.roster_error:
                self.send("<iq type='error' id='%s'><query xmlns='%s'/><error type='cancel'><item-not-found "
                          "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>" % (escape(ident), ROSTER_NS))
                return self.act()
            self.answer(ident, "<query xmlns='%s'>%s</query>" % (ROSTER_NS, self.options.roster_items),
                        "<query xmlns='%s'>%s</query>" % (ROSTER_NS, FORGED_ROSTER))
            return self.act()
        elif query is not None and query.attrs.get("xmlns") == PRIVACY_NS and iq.attrs.get("type") == "get":
            wanted = query.child("list")
            self.log("privacy-get", wanted.attrs.get("name", "") if wanted is not None else "names")
            if self.server.privacy_answers:
                kind, _, body = self.server.privacy_answers.pop(0).partition(" ")
                self.send("<iq type='%s' id='%s'>%s</iq>" % (kind, escape(ident), body))
                return True
            if wanted is None:
                names = "<active name='game'/><default name='game'/><list name='game'/>"
                self.answer(ident, "<query xmlns='%s'>%s</query>" % (PRIVACY_NS, names),
                            "<query xmlns='%s'>%s</query>" % (PRIVACY_NS, names))
            else:
                self.answer(ident, self.privacy_list("deny"), self.privacy_list("allow"))
        return True

    # The real answer, behind a forged one with the same id when the server forges.
    def answer(self, ident, payload, forged):
        if self.options.forge:
            self.log("forged", ident)
            self.send("<iq type='result' id='%s' from='%s' to='%s'>%s</iq>"
                      % (escape(ident), FORGER, escape(self.jid), forged))
        self.send("<iq type='result' id='%s' to='%s'>%s</iq>" % (escape(ident), escape(self.jid), payload))

    @staticmethod
    def privacy_list(action):
        return ("<query xmlns='%s'><list name='game'><item type='jid' value='mallory@%s' action='%s' order='1'/>"
                "</list></query>" % (PRIVACY_NS, DOMAIN, action))

    def act(self):
        action = ACTIONS.get(self.scenario)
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

    # A form feed (which no XML holds) ends one write: the client reads what follows as a later
    # piece, so a test can place where a piece ends.
    def send_script(self):
        for part in self.options.script.split("\f"):
            self.send(part)
        return True

    def end_stream(self):
        self.send("</stream:stream>")
        # A socket closed with input unread is reset, and the client may lose what came before
        # the reset: take what it still writes first.
        self.sock.settimeout(0.3)
        try:
            while self.sock.recv(65536):
                pass
        except (OSError, ssl.SSLError):
            pass
        return False

    # One write, so that a compressed stream hands the client much text for little wire (about
    # 300 to 1): the bodies are alike but for every hundredth, which carries its number.
    def send_flood(self):
        head = "<message from='peer@%s/scripted' to='%s' type='chat'><body>flood" % (DOMAIN, escape(self.jid))
        text = "".join("%s%s</body></message>" % (head, " %d" % i if i % 100 == 0 else "")
                       for i in range(self.options.messages))
        wire = self.send(text)
        self.log("sent", "%d %d %d" % (self.options.messages, len(text), wire))
        return True


ACTIONS = {
    "deep": Connection.send_deep,
    "large": Connection.send_large,
    "endless": Connection.send_endless,
    "script": Connection.send_script,
    "end-stream": Connection.end_stream,
    "flood": Connection.send_flood,
}
SCENARIOS = {"normal", "no-starttls", "reset-on-send", "clear-with-features", "clear-after-proceed"} | set(ACTIONS)


class Server:
    def __init__(self, options):
        self.options = options
        self.log = Log(options.log)
        self.privacy_answers = list(options.privacy_answers)  # taken by the connections in turn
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
    parser.add_argument("--first-scenario", choices=sorted(SCENARIOS), help="the first connection's scenario")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--depth", type=int, default=50)
    parser.add_argument("--bytes", type=int, default=64 << 20)
    parser.add_argument("--stanzas", help="file of the stanzas the script scenario sends")
    parser.add_argument("--roster", help="file of the roster's <item/> elements")
    parser.add_argument("--messages", type=int, default=1000, help="the flood's messages")
    parser.add_argument("--forge", action="store_true", help="forged answers ahead of the real ones")
    parser.add_argument("--compress", action="store_true", help="offer zlib stream compression")
    parser.add_argument("--roster-error", action="store_true", help="answer the roster request with an error")
    parser.add_argument("--privacy-answers", help="file of the first privacy-list requests' answers")
    options = parser.parse_args()
    options.script = open(options.stanzas, encoding="utf-8").read() if options.stanzas else ""
    options.roster_items = open(options.roster, encoding="utf-8").read() if options.roster else ""
    answers = open(options.privacy_answers, encoding="utf-8").read() if options.privacy_answers else ""
    options.privacy_answers = [a for a in answers.split("\f") if a]
    Server(options).serve()


if __name__ == "__main__":
    main()
