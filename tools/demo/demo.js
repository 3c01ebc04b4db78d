// The demo page of the game service: embeds the plug-in, shows what it reports and keeps
// an event log that tools/demo.sh saves. Each feature is one entry of Demo.sections,
// {id, title, column, init(plugin, box)} (column: the page column it goes into, "sections" by
// default); it may offer actions (Demo.actions) and follow page events
// (Demo.on). Demo.tour plays the features by itself, one step after the other, so that an
// unattended run shows the whole road: install the game, launch it, talk to it, quit.
(function () {
    "use strict";

    var POLL_MS = 100;
    var plugin = null;
    var startedAt = Date.now();
    var handlers = {};

    function el(tag, text, className) {
        var node = document.createElement(tag);
        if (text !== undefined) {
            node.textContent = text;
        }
        if (className) {
            node.className = className;
        }
        return node;
    }

    function clock(t) {
        var d = new Date(t);
        function pad(n, w) { return ("000" + n).slice(-w); }
        return pad(d.getHours(), 2) + ":" + pad(d.getMinutes(), 2) + ":" + pad(d.getSeconds(), 2) + "." +
            pad(d.getMilliseconds(), 3);
    }

    function show(v) {
        return v.type === "string" ? JSON.stringify(v.value) : v.type === "undefined" || v.type === "null"
            ? v.type : String(v.value);
    }

    // One line of the event log that the driver writes to out/demo/events.log.
    function log(text) {
        (window.skarvelLogLines = window.skarvelLogLines || []).push(clock(Date.now()) + " " + text);
    }

    // Calls a method, answering {value} or {error}; the demo never lets a failing call stop it.
    function call(method) {
        var entry = Skarvel.call.apply(null, [plugin, method].concat(Array.prototype.slice.call(arguments, 1)));
        return entry.error ? { error: entry.error } : { value: entry.result };
    }

    // An answer that is a page code, with its text.
    function code(answer) {
        if (answer.error) {
            return "(call failed)";
        }
        var text = call("GetErrorCodeString", answer.value.value);
        return show(answer.value) + (text.value && text.value.value ? " " + text.value.value : "");
    }

    function row(table, name, value) {
        var tr = el("tr");
        tr.appendChild(el("th", name));
        var td = el("td", value);
        tr.appendChild(td);
        table.appendChild(tr);
        return td;
    }

    // A progress bar inside cell; answers the function that sets its fraction (0 to 1).
    function bar(cell) {
        var outer = el("div", undefined, "bar");
        var inner = el("div", undefined, "fill");
        var label = el("span", "0 %");
        outer.appendChild(inner);
        cell.appendChild(outer);
        cell.appendChild(label);
        return function (fraction) {
            var percent = Math.round(Math.max(0, Math.min(1, fraction)) * 100);
            inner.style.width = percent + "%";
            label.textContent = " " + percent + " %";
        };
    }

    function buttons(box, list) {
        var p = el("p");
        list.forEach(function (b) {
            var button = el("button", b[0]);
            button.onclick = b[1];
            p.appendChild(button);
        });
        box.appendChild(p);
    }

    // A JSON file of the page's server, or null.
    function loadJson(name) {
        try {
            var request = new XMLHttpRequest();
            request.open("GET", name, false);
            request.send(null);
            return request.status === 200 ? JSON.parse(request.responseText) : null;
        } catch (e) {
            return null;
        }
    }

    var Demo = {
        actions: {},
        on: function (name, fn) { (handlers[name] = handlers[name] || []).push(fn); },
        sections: [
            {
                id: "plugin",
                title: "The plug-in",
                init: function (p, box) {
                    var table = el("table", undefined, "facts");
                    box.appendChild(table);
                    row(table, "page address", location.href);
                    row(table, "plug-in", p ? "loaded: this address is admitted"
                        : "no instance: the plug-in is not installed or this address is refused").className =
                        p ? "good" : "bad";
                    if (!p) {
                        return;
                    }
                    var ready = Skarvel.entries.filter(function (e) { return e.name === "OnPluginReady"; })[0];
                    row(table, "ready event", ready ? "OnPluginReady(" + ready.args.map(show).join(", ") + ")"
                        : "(none)");
                    var version = Skarvel.get(p, "version");
                    row(table, "version", show(version.result));
                    var active = call("IsPluginInstanceActive");
                    row(table, "instance active", active.error ? "(call failed)" : show(active.value));
                    log("version " + show(version.result));
                    // Every later file operation and launch happens below this root.
                    Skarvel.call(p, "SetDeveloperRoot", Skarvel.query("root") || "demo");
                }
            },
            {
                // A download run from the game service's file server (here a loopback server of
                // tools/demo.sh): the manifest, then the files group by group, in four passes.
                id: "downloads",
                title: "Installing the game",
                init: function (p, box) {
                    var files = Skarvel.query("files");
                    var table = el("table", undefined, "facts");
                    box.appendChild(table);
                    row(table, "file server", files || "(none given)");
                    var state = row(table, "run", "not started");
                    var group = row(table, "group", "");
                    var file = row(table, "file", "");
                    var runBar = bar(row(table, "whole run", ""));
                    var fileBar = bar(row(table, "this file", ""));
                    var run = { pass: 0, files: 0, done: 0, fetched: 0, current: "", size: 0 };

                    // A successful run ends silently: it is over once the last pass has
                    // fetched the files it announced.
                    function progress() {
                        var inPass = run.files ? Math.min(run.done / run.files, 1) : 1;
                        var whole = run.pass ? (run.pass - 1 + inPass) / 4 : 0;
                        runBar(whole);
                        if (run.pass >= 4 && run.done >= run.files && state.className !== "bad") {
                            state.textContent = "finished: " + run.fetched + " files fetched";
                            state.className = "good";
                        }
                    }
                    Demo.on("OnDownloadGroup", function (args) {
                        run.pass = args[0].value;
                        run.files = args[1].value;
                        run.done = 0;
                        group.textContent = "pass " + run.pass + " of 4: " + run.files + " files, " +
                            args[2].value + " bytes";
                        progress();
                    });
                    Demo.on("OnFileXferStarted", function (args) {
                        run.current = args[0].value;
                        run.size = args[1].value;
                        file.textContent = run.current + " (" + run.size + " bytes)";
                        fileBar(0);
                    });
                    Demo.on("OnFileXferUpdate", function (args) {
                        file.textContent = run.current + ": " + args[0].value + " of " + run.size + " bytes";
                        fileBar(run.size ? args[0].value / run.size : 1);
                    });
                    Demo.on("OnFileXferDone", function () {
                        file.textContent = run.current + ": done";
                        fileBar(1);
                        run.done++;
                        run.fetched++;
                        progress();
                    });
                    Demo.on("OnDownloadError", function (args) {
                        state.textContent = "failed: " + code({ value: args[0] });
                        state.className = "bad";
                    });
                    Demo.actions.installed = function () {
                        return state.className === "good";
                    };
                    Demo.actions.download = function () {
                        run = { pass: 0, files: 0, done: 0, fetched: 0, current: "", size: 0 };
                        var answer = call("StartDownloads", files || "", (files || "") + "files/");
                        state.textContent = "started: " + code(answer);
                        state.className = "";
                        log("download run answered " + code(answer));
                    };
                    Demo.actions.stopDownloads = function () {
                        call("StopDownloads");
                        state.textContent = "stopped";
                    };
                    buttons(box, [["Install / update", Demo.actions.download], ["Stop", Demo.actions.stopDownloads]]);
                }
            },
            {
                // The repository's stand-in game: it reports its start, answers commands and
                // posts its notices from its own thread.
                id: "game",
                title: "The game",
                init: function (p, box) {
                    var table = el("table", undefined, "facts");
                    box.appendChild(table);
                    var launch = row(table, "launch", "not yet");
                    var running = row(table, "running", "");
                    var last = row(table, "last command", "");

                    function refresh() {
                        var answer = call("IsGameRunning");
                        running.textContent = answer.error ? "(call failed)" : show(answer.value);
                    }
                    Demo.actions.launch = function () {
                        var answer = call("LaunchGameWithCmdBuffer", "+set r_fullscreen 0");
                        launch.textContent = code(answer);
                        log("launch answered " + launch.textContent);
                        refresh();
                    };
                    Demo.actions.send = function (command) {
                        var answer = call("SendGameCommand", command);
                        last.textContent = command + " \u2192 " + code(answer);
                        log("command " + JSON.stringify(command) + " answered " + code(answer));
                        setTimeout(refresh, 300);
                    };
                    Demo.on("OnGameExit", refresh);
                    buttons(box, [
                        ["Launch", Demo.actions.launch],
                        ["Echo", function () { Demo.actions.send("echo hello from the page"); }],
                        ["Heartbeat", function () { Demo.actions.send("heartbeat"); }],
                        ["Bind", function () { Demo.actions.send("bind f fire"); }],
                        ["Quit", function () { Demo.actions.send("quit"); }]
                    ]);
                    refresh();
                }
            },
            {
                // The player's XMPP session on the service's chat server (here the loopback ejabberd
                // of tools/demo/im_demo.py, which names the account in im.json): roster and presence,
                // chat with the second player, and the service's tournament announcements.
                id: "chat",
                title: "Chat",
                column: "side-sections",
                init: function (p, box) {
                    var account = loadJson("im.json");
                    if (!account) {
                        box.appendChild(el("p", "(no chat server in this run)", "hint"));
                        return;
                    }
                    var table = el("table", undefined, "facts");
                    box.appendChild(table);
                    row(table, "player", account.user + " on " + account.server);
                    var state = row(table, "session", "logging in");
                    var roster = el("table", undefined, "roster");
                    row(table, "roster", "").appendChild(roster);
                    var tourney = row(table, "tournament", "none announced");
                    var lines = el("div", undefined, "chatlog");
                    box.appendChild(lines);
                    var input = el("input");
                    input.type = "text";
                    input.placeholder = "Say something to " + account.friend;
                    var presence = {};
                    var PRESENCE = ["unknown", "online", "free to chat", "away", "busy", "away for long", "offline"];

                    function say(who, text, className) {
                        var line = el("div", undefined, className);
                        line.appendChild(el("span", clock(Date.now()).slice(0, 8) + " ", "when"));
                        line.appendChild(el("b", who + ": "));
                        line.appendChild(document.createTextNode(text));
                        lines.appendChild(line);
                        lines.scrollTop = lines.scrollHeight;
                    }
                    function parse(args) {
                        try {
                            return JSON.parse(args[args.length - 1].value);
                        } catch (e) {
                            return null;
                        }
                    }
                    function refreshRoster() {
                        var answer = call("IM_GetRoster");
                        var contacts = answer.error ? null : parse([answer.value]);
                        roster.textContent = "";
                        Object.keys(contacts || {}).forEach(function (jid) {
                            var seen = presence[jid];
                            var tr = el("tr");
                            tr.appendChild(el("td", contacts[jid].NAME || jid));
                            var online = contacts[jid].ONLINE ? "online" : "offline";
                            var word = seen ? PRESENCE[seen.presence] || "?" : online;
                            tr.appendChild(el("td", word + (seen && seen.status ? " \u2014 " + seen.status : ""),
                                word === "offline" ? "bad" : "good"));
                            roster.appendChild(tr);
                        });
                        if (!roster.firstChild) {
                            roster.appendChild(el("tr")).appendChild(el("td", "(empty)"));
                        }
                    }
                    // What the session's events say about it.
                    var STATES = {
                        IM_OnConnected: ["connected", "good"],
                        IM_OnRosterFilled: ["connected, roster received", "good"],
                        IM_OnDisconnected: ["disconnected, trying again", "bad"],
                        IM_OnConnectFail: ["gave up reconnecting", "bad"],
                        IM_OnKicked: ["logged in elsewhere", "bad"]
                    };
                    Object.keys(STATES).forEach(function (name) {
                        Demo.on(name, function () {
                            state.textContent = STATES[name][0];
                            state.className = STATES[name][1];
                            if (name === "IM_OnRosterFilled") {
                                refreshRoster();
                            }
                        });
                    });
                    Demo.on("IM_OnPresence", function (args) {
                        var update = parse(args);
                        if (update) {
                            presence[update.who] = update;
                            refreshRoster();
                        }
                    });
                    Demo.on("IM_OnMessage", function (args) {
                        var message = parse(args);
                        if (message) {
                            say(message.who.split("@")[0], message.what, "them");
                        }
                    });
                    Demo.on("OnEventTourneyStart", function (args) {
                        var cup = parse(args);
                        if (cup) {
                            tourney.textContent = cup.name + ", " + cup.starts + ", " + cup.slots + " slots, for " +
                                cup.prize;
                            tourney.className = "good";
                            say("service", "The " + cup.name + " starts at " + cup.starts + ".", "service");
                        }
                    });
                    Demo.actions.greeted = function () {
                        return Skarvel.entries.some(function (e) { return e.name === "IM_OnMessage"; });
                    };
                    Demo.actions.say = function (text) {
                        input.value = "";
                        var answer = call("IM_SendMessage", account.friend, text);
                        say("you", text + (answer.error || !answer.value.value ? " (not sent)" : ""), "me");
                    };
                    buttons(box, [["Send", function () { if (input.value) { Demo.actions.say(input.value); } }]]);
                    box.lastChild.insertBefore(input, box.lastChild.firstChild);
                    input.onkeydown = function (e) {
                        if (e.keyCode === 13 && input.value) {
                            Demo.actions.say(input.value);
                        }
                    };
                    // The password stays out of the page's record and log.
                    p.SetSession("demo", account.user, account.password, 0);
                    log("session for " + account.user + " set");
                }
            },
            {
                id: "codes",
                title: "Page codes and their texts",
                init: function (p, box) {
                    var table = el("table", undefined, "facts codes");
                    box.appendChild(table);
                    for (var n = 0; n <= 16; n++) {
                        var text = call("GetErrorCodeString", n);
                        row(table, String(n), text.error ? "(call failed)" : text.value.value || "(empty)");
                    }
                }
            }
        ],
        // Steps of the tours, each played by itself: {after: ms} waits, {until: fn, limit: ms}
        // waits for fn() to hold, {run: fn} acts.
        chatTour: [
            { until: function () { return !Demo.actions.greeted || Demo.actions.greeted(); }, limit: 8000 },
            { after: 600 },
            {
                run: function () {
                    if (Demo.actions.say) {
                        Demo.actions.say("Hi Anna! Installing the game right now.");
                    }
                }
            }
        ],
        tour: [
            { after: 300 },
            { run: function () { Demo.actions.download(); } },
            { until: function () { return Demo.actions.installed(); }, limit: 5000 },
            { after: 300 },
            { run: function () { Demo.actions.launch(); } },
            { after: 700 },
            { run: function () { Demo.actions.send("echo hello from the page"); } },
            { after: 500 },
            { run: function () { Demo.actions.send("bind f fire"); } },
            { after: 500 },
            { run: function () { Demo.actions.send("quit"); } }
        ]
    };
    window.Demo = Demo;

    function playTour(tour, name, index, since) {
        var step = tour[index];
        if (!step) {
            log(name + " finished");
            return;
        }
        var next = function () { setTimeout(function () { playTour(tour, name, index + 1, Date.now()); }, 0); };
        if (step.after !== undefined) {
            setTimeout(next, step.after);
        } else if (step.until) {
            if (step.until() || Date.now() - since > (step.limit || 5000)) {
                next();
            } else {
                setTimeout(function () { playTour(tour, name, index, since); }, 100);
            }
        } else {
            step.run();
            next();
        }
    }

    function addEventRow(entry) {
        var body = document.querySelector("#events tbody");
        var tr = el("tr");
        tr.appendChild(el("td", String(body.children.length + 1)));
        tr.appendChild(el("td", "+" + ((entry.t - startedAt) / 1000).toFixed(3) + " s"));
        tr.appendChild(el("td", entry.name, "event"));
        tr.appendChild(el("td", entry.args.map(show).join(", ")));
        body.insertBefore(tr, body.firstChild);
    }

    Skarvel.listen(function (entry) {
        if (entry.kind === "event") {
            // Progress comes often: the table and the log keep the other events only.
            if (entry.name !== "OnFileXferUpdate") {
                addEventRow(entry);
                log("event " + entry.name + "(" + entry.args.map(show).join(", ") + ")");
            }
            (handlers[entry.name] || []).forEach(function (fn) { fn(entry.args); });
        } else if (entry.kind === "call" && entry.error && entry.name !== "NoOp") {
            log("call " + entry.name + " failed: " + entry.error);
        }
    });

    window.addEventListener("load", function () {
        document.getElementById("address").textContent = location.href;
        log("page " + location.href);
        plugin = Skarvel.embed(document.getElementById("holder"), "plugin");
        // The first access builds the instance; "OnPluginReady" arrives inside it.
        var found = typeof plugin.NoOp === "function";
        log(found ? "plug-in instance created" : "no plug-in instance");
        Demo.sections.forEach(function (section) {
            var box = el("section");
            box.id = section.id + "-section";
            box.appendChild(el("h2", section.title));
            document.getElementById(section.column || "sections").appendChild(box);
            if (!found && section.id !== "plugin") {
                box.appendChild(el("p", "(no plug-in)"));
                return;
            }
            try {
                section.init(found ? plugin : null, box);
            } catch (e) {
                box.appendChild(el("p", "failed: " + e, "bad"));
                log("section " + section.id + " failed: " + e);
            }
        });
        if (!found) {
            return;
        }
        setInterval(function () {
            try {
                plugin.NoOp();
            } catch (e) {
                log("NoOp failed: " + e);
            }
        }, POLL_MS);
        if (Skarvel.query("tour") !== "0") {
            playTour(Demo.tour, "tour", 0, Date.now());
            playTour(Demo.chatTour, "chat tour", 0, Date.now());
        }
    });
})();
