#!/usr/bin/python3
"""The thirty script methods called once each from a real page with JavaScript values."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browsertest  # noqa: E402
from browsertest import UNDEFINED, boolean, number, string  # noqa: E402

ROOT = "browsertest"     # the developer root: also the XMPP environment, so the test one (localhost)
CRASH_REPORT = "crash in r_main.c:42\n"
# No line end at the end, a quote and non-ASCII text: the settings file keeps bytes as given.
CVARS = 'seta r_mode "3"\nseta name "Sk\u00e4rvel \u2603"'
NOTES = "written by the page\n"
CLOSED = "http://127.0.0.1:9/"   # loopback, nothing listens: the plug-in's transfers never leave the machine


def error_text(code):
    return {
        5: "Skarvel has experienced an installation error. Please try again.",
        13: "The operation can not be completed because Skarvel is not running.",
    }[code]


# (method, JavaScript arguments, the answer the page must see), in calling order.
# The order matters where methods depend on one another: the root comes first, the crash
# files are read before the bug-report methods consume them.
CALLS = [
    ("SetDeveloperRoot", [ROOT], UNDEFINED),
    ("IsPluginInstanceActive", [], boolean(True)),
    ("IsGameRunning", [], boolean(False)),
    ("GetErrorCodeString", [5], string(error_text(5))),
    ("GetHardwareCvars", [], string("")),
    ("SetHardwareCvars", [CVARS], UNDEFINED),
    ("GetHardwareCvars", [], string(CVARS)),
    ("GetCrashReport", [], string(CRASH_REPORT)),
    ("IsCrashDumpPresent", [], boolean(True)),
    ("IsPakFilePresent", ["/basekr/data01.kpk"], boolean(True)),
    ("IsPakFilePresent", ["/../outside.kpk"], boolean(False)),
    ("WriteTextFile", ["notes.txt", NOTES], UNDEFINED),
    ("WriteTextFile", ["../escaped.txt", NOTES], UNDEFINED),
    ("SendGameCommand", ["say hello"], number(13)),
    ("LaunchGameWithCmdBuffer", ["+set developer 1"], number(15)),   # no game package: extraction fails
    ("IsGameRunning", [], boolean(False)),
    ("StartDownloads", [CLOSED, CLOSED + "files/"], number(0)),
    ("StopDownloads", [], UNDEFINED),
    ("SetSession", ["session-text", "player", "secret", 1], UNDEFINED),
    # Requests are made whether or not the session is up; their outcome would come as events.
    ("IM_GetPrivacyListNames", [], boolean(True)),
    ("IM_GetPrivacyList", ["blocked"], boolean(True)),
    ("IM_RemovePrivacyList", ["blocked"], boolean(True)),
    ("IM_SetPrivacyList", ["blocked", '{"items": [{"type": "jid", "value": "pest@localhost", "action": "deny"}]}'],
     boolean(True)),
    ("IM_SetPrivacyList", ["blocked", '{"items": {"type": "jid"}}'], boolean(False)),   # items must be a list
    ("IM_ActivatePrivacyList", ["blocked"], boolean(True)),
    # No session yet (nothing answers on the test host): the empty roster's text.
    ("IM_GetRoster", [], string("null\n")),
    ("IM_SendMessage", ["friend@localhost", "hello"], boolean(True)),
    ("IM_Subscribe", ["friend"], boolean(True)),
    ("IM_Unsubscribe", ["friend@localhost"], boolean(True)),
    ("IM_AnswerSubscribeRequest", ["friend", True], boolean(True)),
    ("SubmitBugReport", [CLOSED + "upload", "it crashed"], UNDEFINED),
    ("CancelBugReport", [], UNDEFINED),
    ("IsCrashDumpPresent", [], boolean(False)),
    ("GetCrashReport", [], string("")),
    ("GetCrashDump", [], "fails"),
    ("CaptureNextInputEvent", [], UNDEFINED),
    ("NoOp", [], UNDEFINED),
]


class ThirtyMethods(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.home_dir = browsertest.temporary("skarvel-home-")
        base = os.path.join(cls.home_dir, ".skarvel", ROOT)
        cls.game_home = os.path.join(base, "home")
        os.makedirs(os.path.join(base, "basekr"))
        os.makedirs(cls.game_home)
        with open(os.path.join(base, "basekr", "data01.kpk"), "wb") as f:
            f.write(b"PK\x05\x06" + b"\0" * 18)
        with open(os.path.join(cls.game_home, "tessaro_crash.txt"), "w") as f:
            f.write(CRASH_REPORT)
        with open(os.path.join(cls.game_home, "tessaro_crash.dmp"), "wb") as f:
            f.write(b"MDMP")
        steps = [{"call": name, "args": args} for name, args, _ in CALLS]
        # The key reaches the capture thread through its grab of the display, not through the page;
        # it is pressed again until the grab has caught one.
        steps += [{"until": "OnInputEvent", "timeout": 8000, "meanwhile": {"ask": "key", "args": ["k"]}}]
        cls.page = browsertest.run_script(steps, home=cls.home_dir)

    def calls(self):
        run = self.page
        self.assertTrue(run.result.get("done"), run.describe())
        calls = [e for e in run.entries if e["kind"] == "call"]
        self.assertEqual([c["name"] for c in calls], [name for name, _, _ in CALLS], run.describe())
        return calls

    def test_every_method_answers_as_its_table_row(self):
        calls = self.calls()
        seen = set()
        for (name, args, expected), call in zip(CALLS, calls):
            seen.add(name)
            with self.subTest(method=name, args=args):
                if expected == "fails":
                    self.assertIn("error", call, self.page.describe())
                else:
                    self.assertNotIn("error", call, self.page.describe())
                    self.assertEqual(call["result"], expected, self.page.describe())
        self.assertEqual(len(seen), 30)

    def test_files_in_the_home_directory(self):
        self.calls()
        with open(os.path.join(self.game_home, "basekr", "trconfig.cfg"), "rb") as f:
            self.assertEqual(f.read(), CVARS.encode("utf-8"))
        with open(os.path.join(self.game_home, "basekr", "notes.txt"), "rb") as f:
            self.assertEqual(f.read(), NOTES.encode("utf-8"))
        self.assertFalse(os.path.exists(os.path.join(self.game_home, "escaped.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.game_home, "tessaro_crash.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.game_home, "tessaro_crash.dmp")))

    def test_the_captured_key_arrives_as_an_event(self):
        self.calls()
        keys = self.page.events("OnInputEvent")
        self.assertEqual([e["args"] for e in keys], [[string("k")]], self.page.describe())


if __name__ == "__main__":
    browsertest.main()
