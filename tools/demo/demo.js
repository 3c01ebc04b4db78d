// The demo page of the game service: embeds the plug-in, shows what it reports and keeps
// an event log that tools/demo.sh saves. Each feature is one entry of Demo.sections:
// {id, title, init(plugin, box)}; a later feature adds its own entry (downloads, launch,
// messaging) without touching the rest.
(function () {
    "use strict";

    var POLL_MS = 100;
    var plugin = null;
    var startedAt = Date.now();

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

    function row(table, name, value) {
        var tr = el("tr");
        tr.appendChild(el("th", name));
        var td = el("td", value);
        tr.appendChild(td);
        table.appendChild(tr);
        return td;
    }

    var Demo = {
        call: call,
        log: log,
        el: el,
        row: row,
        sections: [
            {
                id: "plugin",
                title: "The plug-in",
                init: function (p, box) {
                    var table = el("table", undefined, "facts");
                    box.appendChild(table);
                    row(table, "page address", location.href);
                    var found = p && typeof p.NoOp === "function";
                    row(table, "plug-in", found ? "loaded: this address is admitted"
                        : "no instance: the plug-in is not installed or this address is refused").className =
                        found ? "good" : "bad";
                    if (!found) {
                        return;
                    }
                    var ready = Skarvel.entries.filter(function (e) { return e.name === "OnPluginReady"; })[0];
                    row(table, "ready event", ready ? "OnPluginReady(" + ready.args.map(show).join(", ") + ")"
                        : "(none)");
                    var version = Skarvel.get(p, "version");
                    row(table, "version", show(version.result));
                    var active = call("IsPluginInstanceActive");
                    row(table, "instance active", active.error ? "(call failed)"
                        : show(active.value));
                    log("version " + show(version.result));
                }
            },
            {
                // The stand-in game of this repository (tools/demo.sh installs its package):
                // it reports its start, answers commands and posts its notices from its own thread.
                id: "game",
                title: "The game",
                init: function (p, box) {
                    if (!p) {
                        box.appendChild(el("p", "(no plug-in)"));
                        return;
                    }
                    var root = Skarvel.query("root") || "demo";
                    var table = el("table", undefined, "facts");
                    box.appendChild(table);
                    row(table, "developer root", root);
                    var launch = row(table, "launch", "not yet");
                    var running = row(table, "running", "");
                    var last = row(table, "last command", "");
                    Skarvel.call(p, "SetDeveloperRoot", root);

                    function refresh() {
                        var answer = call("IsGameRunning");
                        running.textContent = answer.error ? "(call failed)" : show(answer.value);
                    }
                    function code(answer) {
                        if (answer.error) {
                            return "(call failed)";
                        }
                        var text = call("GetErrorCodeString", answer.value.value);
                        return show(answer.value) + (text.value && text.value.value ? " " + text.value.value : "");
                    }
                    function start() {
                        var answer = call("LaunchGameWithCmdBuffer", "+set r_fullscreen 0");
                        launch.textContent = code(answer);
                        log("launch answered " + launch.textContent);
                        refresh();
                    }
                    function send(command) {
                        var answer = call("SendGameCommand", command);
                        last.textContent = command + " \u2192 " + code(answer);
                        log("command " + JSON.stringify(command) + " answered " + code(answer));
                        setTimeout(refresh, 300);
                    }
                    var buttons = el("p");
                    [["Launch", start], ["Echo", function () { send("echo hello from the page"); }],
                        ["Heartbeat", function () { send("heartbeat"); }],
                        ["Bind", function () { send("bind f fire"); }],
                        ["Quit", function () { send("quit"); }]].forEach(function (b) {
                        var button = el("button", b[0]);
                        button.onclick = b[1];
                        buttons.appendChild(button);
                    });
                    box.appendChild(buttons);
                    refresh();
                    // A short tour that runs by itself, so that an unattended run shows a whole game.
                    if (Skarvel.query("tour") !== "0") {
                        setTimeout(start, 400);
                        setTimeout(function () { send("echo hello from the page"); }, 1200);
                        setTimeout(function () { send("bind f fire"); }, 1800);
                        setTimeout(function () { send("quit"); }, 2600);
                    }
                }
            },
            {
                id: "codes",
                title: "Page codes and their texts",
                init: function (p, box) {
                    if (!p || typeof p.NoOp !== "function") {
                        box.appendChild(el("p", "(no plug-in)"));
                        return;
                    }
                    var table = el("table", undefined, "facts codes");
                    box.appendChild(table);
                    for (var code = 0; code <= 16; code++) {
                        var text = call("GetErrorCodeString", code);
                        row(table, String(code), text.error ? "(" + text.error + ")" : text.value.value || "(empty)");
                    }
                }
            }
        ]
    };
    window.Demo = Demo;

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
            addEventRow(entry);
            log("event " + entry.name + "(" + entry.args.map(show).join(", ") + ")");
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
        var holder = document.getElementById("sections");
        Demo.sections.forEach(function (section) {
            var box = el("section");
            box.id = section.id + "-section";
            box.appendChild(el("h2", section.title));
            holder.appendChild(box);
            try {
                section.init(found ? plugin : null, box);
            } catch (e) {
                box.appendChild(el("p", "failed: " + e, "bad"));
                log("section " + section.id + " failed: " + e);
            }
        });
        if (found) {
            setInterval(function () {
                try {
                    plugin.NoOp();
                } catch (e) {
                    log("NoOp failed: " + e);
                }
            }, POLL_MS);
        }
    });
})();
