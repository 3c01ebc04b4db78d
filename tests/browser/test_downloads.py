#!/usr/bin/python3
"""A download run in QtWebKit: the worker thread fetches a manifest and three files from a
server on 127.0.0.1 while the page waits; the next script call delivers the whole run's
events, in order."""
import os
import subprocess
import sys
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browsertest  # noqa: E402
from browsertest import number, string  # noqa: E402

ROOT = "browsertest"



class DownloadRun(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        kpktool = os.environ["SKARVEL_KPKTOOL"]
        served = browsertest.temporary("skarvel-served-")
        os.makedirs(os.path.join(served, "game"))
        os.makedirs(os.path.join(served, "files"))
        plain = os.path.join(served, "data01.zip")
        with zipfile.ZipFile(plain, "w") as z:
            z.writestr("m.txt", "minimal set")
        package = os.path.join(served, "files", "data01.kpk")
        subprocess.run([kpktool, "scramble", plain, package], check=True)
        checksum = int(subprocess.run([kpktool, "chksum", package], check=True, stdout=subprocess.PIPE).stdout)
        cls.package_size = os.path.getsize(package)
        with open(os.path.join(served, "files", "base.bin"), "wb") as f:
            f.write(b"b" * 3000)
        with open(os.path.join(served, "files", "content.bin"), "wb") as f:
            f.write(b"c" * 500)
        with open(os.path.join(served, "game", "manifest.json"), "w") as f:
            f.write("""{"files": [
                {"source": "data01.kpk", "dir": "basekr", "local": "data01.kpk", "size": %d, "chksum": %d,
                 "groups": ["zn_minset"]},
                {"source": "base.bin", "dir": "basekr", "local": "base.bin", "size": 3000, "groups": ["zn_baseset"]},
                {"source": "content.bin", "dir": "basekr", "local": "content.bin", "size": 500}
            ]}""" % (cls.package_size, checksum))
        cls.served = served

        home = browsertest.temporary("skarvel-home-")
        cls.base = os.path.join(home, ".skarvel", ROOT)
        os.makedirs(os.path.join(cls.base, "basekr"))
        with open(os.path.join(cls.base, "basekr", "old.kpk"), "w") as f:
            f.write("no longer listed")
        with open(os.path.join(cls.base, "basekr", "user.cfg"), "w") as f:
            f.write("settings stay")

        steps = [
            {"call": "SetDeveloperRoot", "args": [ROOT]},
            {"call": "StartDownloads", "args": ["{loopback}", "{loopback}files/"]},
            # The run goes on on the worker thread; its events wait for the page's next call.
            {"wait": 3000},
            {"mark": "drain"},
            {"call": "NoOp"},
            {"until": "OnDownloadGroup", "count": 4, "timeout": 10000},
        ]
        cls.page = browsertest.run_script(steps, home=home, served=served, timeout=30)

    def setUp(self):
        self.assertTrue(self.page.result.get("done"), self.page.describe())

    def test_the_whole_run_arrives_in_one_call_in_order(self):
        entries = self.page.entries
        start = self.page.first("mark", "drain")["seq"]
        self.assertEqual([e for e in self.page.events() if e["seq"] < start and e["name"] != "OnPluginReady"], [],
                         self.page.describe())
        call = next(e for e in entries[start + 1:] if e["kind"] == "call")
        delivered = []
        for e in entries[start + 1:call["seq"]]:
            self.assertTrue(e["inPluginCall"], self.page.describe())
            # Progress comes as runs of updates; each run counts once here.
            if e["name"] == "OnFileXferUpdate":
                if delivered and delivered[-1] == ("OnFileXferUpdate", "..."):
                    continue
                delivered.append(("OnFileXferUpdate", "..."))
            elif e["name"] == "OnDownloadGroup":
                # Its numbers are read from the worker when the event is raised, here after the run.
                delivered.append((e["name"], len(e["args"])))
            else:
                delivered.append((e["name"], e["args"]))
        done = ("OnFileXferDone", [number(0)])
        updates = ("OnFileXferUpdate", "...")
        group = ("OnDownloadGroup", 3)
        self.assertEqual(delivered, [
            ("OnFileXferStarted", [string("manifest.json"), number(0)]), updates,
            group, ("OnFileXferStarted", [string("data01.kpk"), number(self.package_size)]), updates, done,
            group, ("OnFileXferStarted", [string("base.bin"), number(3000)]), updates, done,
            group, ("OnFileXferStarted", [string("content.bin"), number(500)]), updates, done,
            group,
        ], self.page.describe())

    def test_the_files_are_installed_and_unlisted_ones_cleaned_away(self):
        basekr = os.path.join(self.base, "basekr")
        with open(os.path.join(basekr, "data01.kpk"), "rb") as f, \
                open(os.path.join(self.served, "files", "data01.kpk"), "rb") as g:
            self.assertEqual(f.read(), g.read())
        with open(os.path.join(basekr, "content.bin"), "rb") as f:
            self.assertEqual(f.read(), b"c" * 500)
        with open(os.path.join(basekr, "user.cfg")) as f:
            self.assertEqual(f.read(), "settings stay")
        self.assertFalse(os.path.exists(os.path.join(basekr, "old.kpk")))

    def test_the_plugin_fetched_from_loopback_directly(self):
        requests = self.page.result["requests"]
        # Requests through the browser's proxy name whole addresses; the plug-in's name paths only.
        fetched = sorted(r for r in requests if r.startswith("GET /"))
        self.assertEqual(fetched, ["GET /files/base.bin", "GET /files/content.bin", "GET /files/data01.kpk",
                                   "GET /game/manifest.json"], requests)


class FailedDownloadRun(unittest.TestCase):
    def test_a_missing_manifest_ends_the_run_with_its_page_code(self):
        served = browsertest.temporary("skarvel-served-")   # serves no manifest at all
        page = browsertest.run_script([
            {"call": "SetDeveloperRoot", "args": [ROOT]},
            {"call": "StartDownloads", "args": ["{loopback}", "{loopback}files/"]},
            {"until": "OnDownloadError", "timeout": 10000},
        ], served=served, timeout=30)
        self.assertTrue(page.result.get("done"), page.describe())
        self.assertEqual([e["args"] for e in page.events("OnDownloadError")], [[number(6)]], page.describe())
        self.assertEqual([e["name"] for e in page.events() if e["name"] != "OnFileXferUpdate"],
                         ["OnPluginReady", "OnFileXferStarted", "OnDownloadError"], page.describe())
        self.assertIn("GET /game/manifest.json", page.result["requests"])


if __name__ == "__main__":
    browsertest.main()
