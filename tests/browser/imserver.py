"""The XMPP side of a run with the plug-in: skarvel_im_peers (ejabberd on 127.0.0.1, the service's
protocol component, the other player) driven by line commands, its events read as JSON lines.

The plug-in connects to the build's test host setting (SKARVEL_XMPP_TEST_HOST, "localhost" or
"localhost:PORT"); without a port that is 5222. So that no run takes that port from the machine
or from another run, private_network() moves the calling program into a network namespace of
its own (loopback only) before it starts anything, where the peers program relays the port to
ejabberd's free one.

The plug-in requires TLS and trusts its build's CA bundle (SKARVEL_XMPP_CA_FILE), the system's,
while ejabberd offers a certificate from the build's test CA (SKARVEL_TEST_CA_DIR). The same
move enters a mount namespace of its own too, where the system bundle plus the test CA
(bundle.crt there) is bind-mounted over the configured bundle: the plug-in trusts the test CA in
this run and nowhere else.
"""
import fcntl
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time

XMPP_CLIENT_PORT = 5222
_INSIDE = "SKARVEL_PRIVATE_NETWORK"


def test_host():
    """(host, port) of the plug-in's test environment as the build configured it."""
    setting = os.environ.get("SKARVEL_XMPP_TEST_HOST", "localhost")
    host, _, port = setting.rpartition(":") if setting.count(":") == 1 else (setting, "", "")
    return host, int(port) if port.isdigit() else XMPP_CLIENT_PORT


def trust_files():
    """(the CA bundle the plug-in's build trusts, the bundle that adds the test CA, the test CA)."""
    ca_file = os.environ.get("SKARVEL_XMPP_CA_FILE")
    ca_dir = os.environ.get("SKARVEL_TEST_CA_DIR")
    if not ca_file or not ca_dir:
        raise RuntimeError("SKARVEL_XMPP_CA_FILE and SKARVEL_TEST_CA_DIR are not set: run through ctest or tools/demo.sh")
    return ca_file, os.path.join(ca_dir, "bundle.crt"), os.path.join(ca_dir, "ca.crt")


def trusts_test_ca(root="/"):
    """Whether the configured bundle, seen below root (another process's /proc/PID/root, say),
    holds the test CA."""
    ca_file, _, test_ca = trust_files()
    try:
        with open(os.path.join(root, ca_file.lstrip("/")), encoding="ascii", errors="replace") as bundle, \
                open(test_ca, encoding="ascii") as ca:
            return ca.read().strip() in bundle.read()
    except OSError:
        return False


_NAMESPACES = ["unshare", "--net", "--mount", "--propagation", "private", "--"]


def in_private_network():
    """Whether private_network() has moved this program into its namespaces."""
    return os.environ.get(_INSIDE) == "1"


def private_network():
    """Runs the rest of this program in network and mount namespaces of its own, with loopback up
    and the plug-in's configured CA bundle trusting the test CA.

    Answers None once inside (or when the test host names a port of its own and the configured
    bundle trusts the test CA already, so that no namespace is needed), or the reason why the run
    cannot go on.
    """
    if test_host()[0] != "localhost":
        return "the test host setting names %s; the loopback ejabberd serves the domain localhost" % test_host()[0]
    if in_private_network():
        _loopback_up()
        return _trust_test_ca()
    try:
        probe = subprocess.run(_NAMESPACES + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        usable = probe.returncode == 0
    except OSError:
        usable = False
    if not usable:
        if test_host()[1] != XMPP_CLIENT_PORT and trusts_test_ca():
            return None
        return ("no private network and mount namespace (needs root): the plug-in requires TLS and trusts the "
                "test CA only through a bundle mounted over %s there" % trust_files()[0])
    env = dict(os.environ)
    env[_INSIDE] = "1"
    sys.stdout.flush()
    sys.stderr.flush()
    os.execvpe("unshare", _NAMESPACES + [sys.executable] + sys.argv, env)


def _trust_test_ca():
    """Mounts the bundle with the test CA over the configured one, in this mount namespace only."""
    ca_file, bundle, _ = trust_files()
    if trusts_test_ca():
        return None
    for path in (bundle, ca_file):
        if not os.path.isfile(path):
            return "no %s: the plug-in cannot be made to trust the test CA" % path
    mount = subprocess.run(["mount", "--bind", bundle, ca_file], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True)
    if mount.returncode != 0 or not trusts_test_ca():
        return "cannot mount %s over %s: %s" % (bundle, ca_file, mount.stdout.strip())
    return None


def _loopback_up():
    """Switches on "lo" (a new network namespace starts with it down), as "ip link set lo up" does."""
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH22x", b"lo", 0)   # struct ifreq: the name, then the flags
        flags = struct.unpack("16sH22x", fcntl.ioctl(s, siocgifflags, request))[1]
        if not flags & iff_up:
            fcntl.ioctl(s, siocsifflags, struct.pack("16sH22x", b"lo", flags | iff_up))


class Peers:
    """One skarvel_im_peers process. Events are dicts with at least "event"."""

    def __init__(self, program=None, listen=None):
        self.program = program or os.environ.get("SKARVEL_IM_PEERS")
        if not self.program or not os.access(self.program, os.X_OK):
            raise RuntimeError("SKARVEL_IM_PEERS does not name the peers program: run the tests through ctest")
        self.events = []
        self.reactions = []
        self.lock = threading.Condition()
        self.stderr = []
        port = test_host()[1] if listen is None else listen
        self.proc = subprocess.Popen([self.program, "--listen", str(port)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=lambda: self.stderr.extend(self.proc.stderr), daemon=True).start()
        self.ready = self.wait(lambda e: e["event"] in ("ready", "error"), timeout=90)
        if self.ready is None or self.ready["event"] != "ready":
            self.close()
            raise RuntimeError("the peers program did not start: %s %s" % (self.ready, "".join(self.stderr)))

    def _read(self):
        for line in self.proc.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                event = {"event": "output", "text": line}
            event["t"] = time.time()
            with self.lock:
                self.events.append(event)
                self.lock.notify_all()
            for when, then in list(self.reactions):
                if when(event):
                    then(event)
        with self.lock:
            self.events.append({"event": "exit", "t": time.time()})
            self.lock.notify_all()

    def send(self, line):
        """Writes one command without waiting for it (reactions run on the reading thread)."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def command(self, line, timeout=30):
        """Runs one command and answers its "done" event; raises with the reason on "error"."""
        with self.lock:
            start = len(self.events)
        self.send(line)
        name = line.split()[0]
        answer = self.wait(lambda e: e["event"] in ("done", "error", "exit") and e.get("command", name) == name,
                           timeout=timeout, start=start)
        if answer is None or answer["event"] != "done":
            raise RuntimeError("peers command %r: %s" % (line, answer))
        return answer

    def wait(self, predicate, timeout=10, start=0):
        """The first event from index start that satisfies predicate, waiting up to timeout seconds."""
        deadline = time.time() + timeout
        with self.lock:
            while True:
                for event in self.events[start:]:
                    if predicate(event):
                        return event
                left = deadline - time.time()
                if left <= 0:
                    return None
                self.lock.wait(left)

    def react(self, when, then):
        """Calls then(event) on the reading thread for every later event that satisfies when."""
        self.reactions.append((when, then))

    def of(self, kind):
        with self.lock:
            return [e for e in self.events if e["event"] == kind]

    def close(self):
        if self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.terminate()
                try:
                    self.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
