// Runs the steps of a test against the plug-in: script.html?script=NAME loads the JSON list
// NAME from the page server and runs it in order, recording everything (recorder.js);
// &forget=A,B removes those page functions first; "{loopback}" in a text argument becomes
// the value of &loopback=.
// A step is one of
//   {"call": method, "args": [...]}       a script method with JavaScript values
//   {"get": property} / {"set": property, "value": v}
//   {"ask": action, "args": [...]}        the driver acts outside the page (keys on the display)
//   {"wait": ms}                          lets time pass without calling the plug-in
//   {"until": event, "count": n, "timeout": ms, "meanwhile": {"ask": ...}, "every": ms}
//                                         calls "NoOp" every 50 ms until n events of that name
//                                         have arrived in all (default 1), or the time is up;
//                                         asks the driver for "meanwhile" every 500 ms (or "every")
//   {"mark": name}
(function () {
    "use strict";

    function load(name) {
        var request = new XMLHttpRequest();
        request.open("GET", name, false);
        request.send(null);
        if (request.status !== 200 && request.status !== 0) {
            throw new Error("cannot load " + name + ": " + request.status);
        }
        return JSON.parse(request.responseText);
    }

    // "{loopback}" in a text argument becomes the page server's own address on 127.0.0.1
    // (?loopback=...), where the plug-in's transfers find the test's files.
    function expand(value) {
        return typeof value === "string" ? value.split("{loopback}").join(Skarvel.query("loopback") || "") : value;
    }

    function count(name) {
        return Skarvel.entries.filter(function (e) { return e.kind === "event" && e.name === name; }).length;
    }

    function run(plugin, steps, index) {
        for (; index < steps.length; index++) {
            var step = steps[index];
            var next = index + 1;
            if ("call" in step) {
                Skarvel.call.apply(null, [plugin, step.call].concat((step.args || []).map(expand)));
            } else if ("get" in step) {
                Skarvel.get(plugin, step.get);
            } else if ("set" in step) {
                Skarvel.set(plugin, step.set, step.value);
            } else if ("mark" in step) {
                Skarvel.mark(step.mark);
            } else if ("wait" in step) {
                Skarvel.later(step.wait, function () { run(plugin, steps, next); });
                return;
            } else if ("ask" in step) {
                Skarvel.ask(step.ask, step.args, function () { run(plugin, steps, next); });
                return;
            } else if ("until" in step) {
                var deadline = Date.now() + (step.timeout || 5000);
                var wanted = step.count || 1;
                var nextAsk = Date.now();
                var poll = function () {
                    if (step.meanwhile && Date.now() >= nextAsk) {
                        nextAsk = Date.now() + (step.every || 500);
                        Skarvel.ask(step.meanwhile.ask, step.meanwhile.args);
                    }
                    Skarvel.poke(plugin);
                    if (count(step.until) >= wanted || Date.now() > deadline) {
                        Skarvel.mark("until " + step.until, count(step.until));
                        run(plugin, steps, next);
                    } else {
                        Skarvel.later(50, poll);
                    }
                };
                Skarvel.later(0, poll);
                return;
            } else {
                Skarvel.mark("unknown step", JSON.stringify(step));
            }
        }
        Skarvel.done();
    }

    window.addEventListener("load", function () {
        var steps;
        try {
            steps = load(Skarvel.query("script"));
        } catch (e) {
            Skarvel.mark("page error", String(e));
            Skarvel.done();
            return;
        }
        Skarvel.mark("start", location.href);
        // ?forget=A,B: page functions this page lacks, so that the plug-in's calls of them fail.
        (Skarvel.query("forget") || "").split(",").filter(Boolean).forEach(Skarvel.forget);
        var plugin = Skarvel.embed(document.getElementById("holder"), "plugin");
        Skarvel.mark("appended");
        Skarvel.get(plugin, "version");
        run(plugin, steps, 0);
    });
})();
