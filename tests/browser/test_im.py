#!/usr/bin/python3
"""The XMPP session through a real page: "SetSession" logs a player in on a loopback ejabberd,
the other player's presence and chat reach the page and the page's chat reaches him, the service's
component packets become their page events, and "IM_GetRoster" gives the roster text."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import imserver  # noqa: E402

_NO_NETWORK = imserver.private_network()

import browsertest  # noqa: E402
from browsertest import number, string  # noqa: E402

ROOT = "imtest"          # no environment of the service's: the test environment
PASSWORD = "pw-of-the-test"
ME, FRIEND = "newcomer", "anna"
HOST = imserver.test_host()[0]
FRIEND_JID = FRIEND + "@" + HOST
TYPED = 'Hello Anna, ready for the "cup"?'


def compact(value):
    """An IM event's text: jsoncpp's compact writer (keys in byte order, no blanks) and a line feed."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False) + "\n"


def styled(value):
    """A packet event's text for a flat object: jsoncpp's styled writer."""
    members = ['   %s : %s' % (json.dumps(k), json.dumps(value[k])) for k in sorted(value)]
    return "{\n" + ",\n".join(members) + "\n}\n"


# The component's packets once the other player has answered the page's chat: (component,
# command, payload, the page event and the arguments it must bring).
TOURNEY = {"name": "Skarvel Spring Cup", "slots": 16}
LFG = {"map": "harbour", "mode": "duel"}
PACKETS = [
    ("tourney", "start", TOURNEY, "OnEventTourneyStart", [number(0), string(styled(TOURNEY))]),
    ("lfgame", "gamenotification", LFG, "OnLFGNotify", [number(0), string(styled(LFG))]),
    # A packet for a group carries no text.
    ("comm", "sendmessage", {"GR": "team:7", "text": "gg"}, "OnCommNotice", [number(2), string(" ")]),
]

STEPS = [
    {"call": "SetDeveloperRoot", "args": [ROOT]},
    {"call": "IM_GetRoster"},
    {"call": "SetSession", "args": ["session-text", ME, PASSWORD, 0]},
    {"until": "IM_OnRosterFilled", "timeout": 20000},
    {"until": "IM_OnMessage", "timeout": 8000},            # the greeting
    {"call": "IM_GetRoster"},
    {"call": "IM_SendMessage", "args": [FRIEND_JID, TYPED]},
    {"until": "IM_OnMessage", "count": 2, "timeout": 8000},  # the answer
    {"until": "IM_OnPresence", "count": 3, "timeout": 8000},  # he is away, then gone
] + [{"until": event, "timeout": 8000} for _, _, _, event, _ in PACKETS]


@unittest.skipIf(_NO_NETWORK, _NO_NETWORK)
class SessionInThePage(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.peers = peers = imserver.Peers()
        try:
            peers.command("register %s %s %s" % (PASSWORD, ME, FRIEND))
            peers.command("befriend %s %s %s" % (PASSWORD, ME, FRIEND))
            peers.command("player %s %s" % (FRIEND, PASSWORD))

            def after_the_answer(event):
                peers.send("presence away In a match")
                for component, command, payload, _, _ in PACKETS:
                    peers.send("packet %s %s %s %s" % (ME, component, command, json.dumps(payload)))
                peers.send("packet %s userevent ping" % ME)
                peers.send("presence unavailable Off to the cup")

            peers.react(lambda e: e["event"] == "replied", after_the_answer)
            cls.page = browsertest.run_script(STEPS, timeout=90)
            # The plug-in's answer to the service's ping may reach the component after the page is done.
            peers.wait(lambda e: e["event"] == "packet" and e["command"] == "pong", timeout=5)
        finally:
            peers.close()

    def setUp(self):
        self.assertTrue(self.page.result.get("done"), self.page.describe())

    def args(self, event):
        return [e["args"] for e in self.page.events(event)]

    def test_the_test_ca_is_trusted_in_this_run_only(self):
        self.assertTrue(imserver.trusts_test_ca())
        if not imserver.in_private_network():
            self.skipTest("the configured bundle trusts the test CA itself: no namespaces in this run")
        # The program that started this one stays outside its namespaces.
        outside = "/proc/%d/root" % os.getppid()
        self.assertTrue(os.path.isfile(os.path.join(outside, imserver.trust_files()[0].lstrip("/"))))
        self.assertFalse(imserver.trusts_test_ca(outside))

    def test_the_session_comes_up_before_its_roster(self):
        names = [e["name"] for e in self.page.events() if e["name"].startswith("IM_")]
        self.assertEqual(names[:2], ["IM_OnConnected", "IM_OnRosterFilled"], self.page.describe())
        self.assertNotIn("IM_OnDisconnected", names)

    def test_chat_both_ways(self):
        greeting = "Welcome, %s! Fancy a match later?" % ME
        answer = 'You said "%s". Good luck in the next match!' % TYPED
        self.assertEqual(self.args("IM_OnMessage"), [
            [string(compact({"who": FRIEND_JID, "what": greeting}))],
            [string(compact({"who": FRIEND_JID, "what": answer}))],
        ], self.page.describe())
        heard = [(e["jid"], e["text"]) for e in self.peers.of("message")]
        self.assertEqual(heard, [(ME + "@" + HOST + "/skarvel", TYPED)])
        send = self.page.accesses("IM_SendMessage")[0]
        self.assertEqual(send["result"], {"type": "boolean", "value": True})

    def test_presence_of_the_other_player(self):
        self.assertEqual(self.args("IM_OnPresence"), [
            [string(compact({"who": FRIEND_JID, "presence": 1, "status": ""}))],
            [string(compact({"who": FRIEND_JID, "presence": 3, "status": "In a match"}))],
            [string(compact({"who": FRIEND_JID, "presence": 6, "status": "Off to the cup"}))],
        ], self.page.describe())
        # He saw the page's player come online from the session's resource.
        seen = [e["jid"] for e in self.peers.of("presence") if e["text"] == "available"]
        self.assertIn(ME + "@" + HOST + "/skarvel", seen)

    def test_the_roster_text(self):
        before, after = [c["result"] for c in self.page.accesses("IM_GetRoster")]
        self.assertEqual(before, string("null\n"))
        self.assertEqual(after, string(compact({FRIEND_JID: {"NAME": "Anna", "ONLINE": True, "SUBSCRIPTION": 8}})))

    def test_component_packets_raise_their_page_events(self):
        for component, command, _, event, expected in PACKETS:
            with self.subTest(component=component, command=command):
                self.assertEqual(self.args(event), [expected], self.page.describe())

    def test_the_session_announces_itself_and_answers_the_service(self):
        me = ME + "@" + HOST + "/skarvel"
        packets = [(e["from"], e["type"], e["component"], e["command"], e["data"]) for e in self.peers.of("packet")]
        self.assertEqual(packets, [
            (me, "set", "pub", "getid", compact({"player_nick": ME})),
            (me, "set", "servertools", "ipdiscovery", ""),
            # No instance was set: no "instance_ready" comes first.
            (me, "set", "userevent", "pong", compact({"recipients": self.peers.ready["component"]})),
        ])


if __name__ == "__main__":
    browsertest.main()
