#!/usr/bin/python3
"""A game in QtWebKit: the stand-in game core posts from its own thread, the page receives the
events during its next script call, all of them and in the order they were posted."""
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browsertest  # noqa: E402
from browsertest import boolean, number, string  # noqa: E402

ROOT = "browsertest"



def event(name, *args):
    return (name, list(args))


STEPS = [
    {"call": "SetDeveloperRoot", "args": [ROOT]},
    # The gate holds the core's first command request until the page writes basekr/standin.go.
    {"call": "LaunchGameWithCmdBuffer", "args": ["+set standin_gate 1"]},
    # The core posts its start-up notices now; none may reach the page before it calls in.
    {"wait": 1000},
    {"mark": "first drain"},
    {"call": "NoOp"},
    # Every script call delivers what waits: the commands queue up behind the gate, so that
    # all their answers wait for the one call after the quiet time.
    {"call": "SendGameCommand", "args": ["echo one"]},
    {"call": "SendGameCommand", "args": ["echo two"]},
    {"call": "SendGameCommand", "args": ["heartbeat"]},
    {"call": "SendGameCommand", "args": ["call 7"]},
    {"call": "SendGameCommand", "args": ["vid 1"]},        # a restart with the flag set: no event
    {"call": "SendGameCommand", "args": ["bind k jump"]},
    {"call": "WriteTextFile", "args": ["standin.go", ""]},
    {"wait": 1000},
    {"mark": "second drain"},
    {"call": "NoOp"},
    {"call": "IsGameRunning"},
    {"call": "SendGameCommand", "args": ["quit"]},
    {"until": "OnGameExit", "timeout": 5000},
    {"call": "IsGameRunning"},
    {"call": "SendGameCommand", "args": ["echo too late"]},
    # A second launch after the first game ended replaces it.
    {"call": "LaunchGameWithCmdBuffer", "args": ["+set r_fullscreen 0"]},
    {"call": "SendGameCommand", "args": ["quit"]},
    {"until": "OnGameExit", "count": 2, "timeout": 5000},
]


class StandinGame(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        packages = os.environ.get("SKARVEL_STANDIN_PACKAGES", "")
        home = browsertest.temporary("skarvel-home-")
        base = os.path.join(home, ".skarvel", ROOT)
        os.makedirs(os.path.join(base, "basekr"))
        shutil.copy(os.path.join(packages, "bin.kpk"), os.path.join(base, "basekr", "bin.kpk"))
        cls.game_home = os.path.join(base, "home")
        cls.page = browsertest.run_script(STEPS, home=home, timeout=30)

    def setUp(self):
        self.assertTrue(self.page.result.get("done"), self.page.describe())

    def drained_by(self, mark):
        """The events delivered by the first call after the mark, and that call."""
        entries = self.page.entries
        start = self.page.first("mark", mark)["seq"]
        call = next(e for e in entries[start + 1:] if e["kind"] == "call")
        delivered = [e for e in entries[start + 1:call["seq"]] if e["kind"] == "event"]
        for e in delivered:
            self.assertTrue(e["inPluginCall"], self.page.describe())
        self.assertEqual(call["name"], "NoOp")
        return [(e["name"], e["args"]) for e in delivered]

    def answers(self, method):
        return [c.get("result", c.get("error")) for c in self.page.accesses(method, "call")]

    def test_start_up_notices_wait_for_the_next_call_and_keep_their_order(self):
        first = self.page.first("mark", "first drain")["seq"]
        self.assertEqual([e["name"] for e in self.page.events() if e["seq"] < first], ["OnPluginReady"],
                         self.page.describe())
        delivered = self.drained_by("first drain")
        self.assertEqual([name for name, _ in delivered],
                         ["OnCvarChanged", "OnCvarChanged", "OnHeartbeat", "OnBindChanged", "OnVidRestart"],
                         self.page.describe())
        argv, block = delivered[0][1], delivered[1][1]
        self.assertEqual(argv[0], string("standin_argv"))
        self.assertEqual(argv[2]["type"], "number")
        self.assertEqual(block[0], string("standin_block"))
        # The stand-in checks the core block it was given and names what it found wrong.
        self.assertIn("faults=none", block[1]["value"], self.page.describe())
        self.assertEqual(delivered[3], event("OnBindChanged", string("standin"), string("ready")))
        self.assertEqual(delivered[4], event("OnVidRestart"))

    def test_answers_to_commands_arrive_in_order_and_calls_run_on_the_browser_thread(self):
        self.assertEqual(self.drained_by("second drain"), [
            event("OnCvarChanged", string("echo"), string("one"), number(1)),
            event("OnCvarChanged", string("echo"), string("two"), number(2)),
            event("OnHeartbeat"),
            event("OnBindChanged", string("k"), string("jump")),
            # Posted by the function the core had called on the browser thread, during the same drain.
            event("OnCvarChanged", string("call"), string("browser thread"), number(7)),
        ], self.page.describe())

    def test_launch_run_quit_and_launch_again(self):
        self.assertEqual(self.answers("LaunchGameWithCmdBuffer"), [number(0), number(0)], self.page.describe())
        self.assertEqual(self.answers("IsGameRunning"), [boolean(True), boolean(False)], self.page.describe())
        self.assertEqual(self.answers("SendGameCommand"), [number(0)] * 7 + [number(13), number(0)],
                         self.page.describe())
        self.assertEqual([e["args"] for e in self.page.events("OnGameExit")], [[number(0)]] * 2,
                         self.page.describe())
        with open(os.path.join(self.game_home, "standin_exit.txt")) as f:
            self.assertEqual(f.read(), "quit command\n")


if __name__ == "__main__":
    browsertest.main()
