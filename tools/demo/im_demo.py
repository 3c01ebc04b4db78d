#!/usr/bin/python3
"""The chat side of the demo: runs skarvel_im_peers (ejabberd on 127.0.0.1, the service's protocol
component, a second player) around one browser run.

    im_demo.py PEERS SERVED -- COMMAND...

Registers the demo player and Anna, puts them on each other's roster and logs Anna in; she greets
the demo player when he comes online and answers what he types. Once his session has announced
itself to the component, the component announces a tournament. Writes SERVED/im.json (who the
page logs in as, with a fresh password) for the page, runs COMMAND, and stops the peers after it.
Like the browser tests it runs in network and mount namespaces of its own when it can
(tests/browser/imserver.py), since the plug-in's test host setting names port 5222 unless the build
set another, and the plug-in trusts ejabberd's certificate (from the build's test CA) only where the
bundle with the test CA covers its configured CA file (SKARVEL_XMPP_CA_FILE, SKARVEL_TEST_CA_DIR).
"""
import json
import os
import secrets
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "browser"))
import imserver  # noqa: E402

PLAYER, FRIEND = "rookie", "anna"
TOURNAMENT = {"name": "Skarvel Spring Cup", "starts": "20:00 UTC", "slots": 16, "prize": "a golden oar"}


def main():
    if len(sys.argv) < 5 or sys.argv[3] != "--":
        sys.exit("usage: im_demo.py PEERS SERVED -- COMMAND...")
    program, served, command = sys.argv[1], sys.argv[2], sys.argv[4:]
    reason = imserver.private_network()
    if reason:
        # The demo goes on without its chat rather than take the machine's XMPP port.
        print("demo: no chat server in this run: " + reason, flush=True)
        sys.exit(subprocess.call(command))

    peers = imserver.Peers(program)
    try:
        password = secrets.token_hex(12)
        peers.command("register %s %s %s" % (password, PLAYER, FRIEND))
        peers.command("befriend %s %s %s" % (password, PLAYER, FRIEND))
        peers.command("player %s %s" % (FRIEND, password))
        host = peers.ready["host"]

        def announce(_event):
            threading.Timer(2.0, lambda: peers.send(
                "packet %s tourney start %s" % (PLAYER, json.dumps(TOURNAMENT)))).start()

        def warm_up(_event):
            threading.Timer(1.0, lambda: peers.send("presence away Warming up for the cup")).start()

        peers.react(lambda e: e["event"] == "packet" and e["command"] == "ipdiscovery", announce)
        peers.react(lambda e: e["event"] == "replied", warm_up)
        with open(os.path.join(served, "im.json"), "w", encoding="utf-8") as f:
            json.dump({"user": PLAYER, "password": password, "friend": FRIEND + "@" + host,
                       "server": "127.0.0.1:%d" % peers.ready["client_port"]}, f)
        print("demo: ejabberd on 127.0.0.1:%d, %s and %s@%s are on each other's roster"
              % (peers.ready["client_port"], PLAYER, FRIEND, host), flush=True)
        return subprocess.call(command)
    finally:
        peers.close()
        try:
            os.remove(os.path.join(served, "im.json"))
        except OSError:
            pass


if __name__ == "__main__":
    sys.exit(main())
