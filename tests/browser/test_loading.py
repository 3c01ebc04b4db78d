#!/usr/bin/python3
"""The plug-in in QtWebKit: admitted pages get their instance, refused pages get nothing."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browsertest  # noqa: E402
from browsertest import PLUGIN_VERSION, UNDEFINED, string  # noqa: E402

ERROR_TEXTS = {
    0: "",
    2: "Skarvel has experienced a failure. Please restart your browser and try again.",
    13: "The operation can not be completed because Skarvel is not running.",
}



class AdmittedPage(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        domains = browsertest.allowed_domains()
        cls.url = "http://www.%s/loading.html" % domains[0]
        # Every configured domain admits its subdomains, deeper ones too.
        cls.others = ["http://a.b.%s/loading.html" % d for d in domains[1:]]
        cls.runs = browsertest.load_pages([cls.url] + cls.others)
        cls.page = cls.runs[cls.url]

    def setUp(self):
        for run in self.runs.values():
            self.assertTrue(run.result.get("done"), run.describe())

    def test_ready_arrives_while_the_engine_builds_the_instance(self):
        run = self.page
        ready = run.events("OnPluginReady")
        self.assertEqual(len(ready), 1, run.describe())
        self.assertEqual(ready[0]["args"], [string(PLUGIN_VERSION)], run.describe())
        # The first access to the element builds the instance; the event comes inside it,
        # before that access answers, so NPP_New raised it itself rather than queueing it.
        appended = run.first("mark", "appended")
        first_read = run.accesses("version", "get")[0]
        self.assertTrue(appended["seq"] < ready[0]["seq"] < first_read["seq"], run.describe())
        self.assertTrue(ready[0]["inPluginCall"], run.describe())
        self.assertEqual(run.events(), ready, run.describe())

    def test_every_configured_domain_admits_its_subdomains(self):
        for url in self.others:
            run = self.runs[url]
            self.assertEqual([e["args"] for e in run.events("OnPluginReady")], [[string(PLUGIN_VERSION)]],
                             run.describe())
            self.assertEqual(run.accesses("version", "get")[0]["result"], string(PLUGIN_VERSION), run.describe())

    def test_version_reads_and_cannot_be_set(self):
        run = self.page
        reads = run.accesses("version", "get")
        self.assertEqual([r["result"] for r in reads], [string(PLUGIN_VERSION)] * 2, run.describe())
        self.assertEqual(run.accesses("version", "has")[0]["result"], {"type": "boolean", "value": True})
        written = run.accesses("version", "set")[0]
        self.assertLess(written["seq"], reads[1]["seq"])

    def test_noop_answers_undefined_and_codes_read_as_texts(self):
        run = self.page
        self.assertEqual(run.accesses("NoOp", "typeof")[0]["result"], string("function"), run.describe())
        for call in run.accesses("NoOp", "call"):
            self.assertNotIn("error", call, run.describe())
            self.assertEqual(call["result"], UNDEFINED, run.describe())
        answers = [(c["args"][0]["value"], c.get("result"), c.get("error"))
                   for c in run.accesses("GetErrorCodeString", "call")]
        self.assertEqual(answers, [
            (13, string(ERROR_TEXTS[13]), None),
            (13.9, string(ERROR_TEXTS[13]), None),   # a Double is cut toward zero
            (0, string(ERROR_TEXTS[0]), None),
            (17, string(ERROR_TEXTS[2]), None),
            (-1, string(ERROR_TEXTS[2]), None),
        ], run.describe())

    def test_unknown_names_and_the_crash_dump_fail_in_the_page(self):
        run = self.page
        self.assertEqual(run.accesses("NoOp", "call")[0]["result"], UNDEFINED, run.describe())
        self.assertIn("TypeError", run.accesses("noop", "call")[0].get("error", ""), run.describe())
        self.assertIn("error", run.accesses("GetCrashDump", "call")[0], run.describe())


class PageWithoutReadyFunction(unittest.TestCase):
    def test_the_failed_event_is_reported_and_the_instance_still_works(self):
        run = browsertest.run_script([{"call": "NoOp"}], forget=["OnPluginReady"])
        self.assertTrue(run.result.get("done"), run.describe())
        self.assertEqual(run.events(), [], run.describe())
        self.assertEqual(run.accesses("NoOp", "call")[0].get("result"), UNDEFINED, run.describe())
        self.assertEqual(run.stderr.count("Event Failure : OnPluginReady\n"), 1, run.describe())


class SeveralInstances(unittest.TestCase):
    """Each element is an instance of its own; removing one ends it and leaves the others working."""

    @classmethod
    def setUpClass(cls):
        cls.page = browsertest.load_page("http://www.%s/instances.html" % browsertest.allowed_domains()[0])

    def test_instances_come_and_go_independently(self):
        run = self.page
        # Done and a result at all: the browser survived every teardown, the last one at its exit.
        self.assertTrue(run.result.get("done"), run.describe())
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual([e["args"] for e in run.events("OnPluginReady")], [[string(PLUGIN_VERSION)]] * 3,
                         run.describe())
        self.assertEqual([r.get("result") for r in run.accesses("version", "get")], [string(PLUGIN_VERSION)] * 3,
                         run.describe())
        removed = run.first("mark", "remove first")["seq"]
        after = [c for c in run.accesses("NoOp", "call") if c["seq"] > removed]
        self.assertEqual([c.get("result") for c in after], [UNDEFINED] * 2, run.describe())


class RefusedPages(unittest.TestCase):
    """Pages the allowed-site rules refuse: the element stays empty and no event ever comes."""

    @classmethod
    def setUpClass(cls):
        domain = browsertest.allowed_domains()[0]
        cls.urls = [
            "https://www.%s/loading.html" % domain,                   # another scheme
            "file://%s" % os.path.join(browsertest.PAGES, "loading.html"),
            "http://%s/loading.html" % domain,                        # the bare domain
            "http://www%s/loading.html" % domain,                     # no dot before the domain
            "http://www.%s:8080/loading.html" % domain,               # a port stays in the host
            "http://www.%s.example.test/loading.html" % domain,       # the domain not at the end
        ]
        cls.runs = browsertest.load_pages(cls.urls)

    def test_no_instance_and_no_event(self):
        for url in self.urls:
            with self.subTest(url=url):
                run = self.runs[url]
                self.assertTrue(run.result.get("done"), run.describe())
                # The page really ran at that address.
                self.assertEqual(run.first("mark", "start")["value"], string(url), run.describe())
                self.assertEqual(run.events(), [], run.describe())
                self.assertEqual(run.accesses("version", "get")[0]["result"], UNDEFINED,
                                 run.describe())
                self.assertEqual(run.accesses("NoOp", "typeof")[0]["result"], string("undefined"),
                                 run.describe())
                for call in run.accesses("NoOp", "call"):
                    self.assertIn("TypeError", call.get("error", ""), run.describe())


if __name__ == "__main__":
    browsertest.main()
