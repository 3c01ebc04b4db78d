// Records what the plug-in shows a page, in order: every page event with its arguments,
// every method call with its answer, and the page's own marks between them.
// The test driver reads window.skarvelRecord once window.skarvelDone is true; the demo
// page listens to the same entries through Skarvel.listen.
(function () {
    "use strict";

    // Every global function the plug-in may call on the page.
    var EVENTS = [
        "OnPluginReady", "OnGameExit", "OnFileXferStarted", "OnFileXferUpdate", "OnFileXferDone",
        "OnCvarChanged", "OnBindChanged", "OnInputEvent", "OnVidRestart", "OnHeartbeat",
        "OnDownloadGroup", "OnDownloadError",
        "OnEventTourneyStart", "OnEventMatchCheckin", "OnEventBoutStart",
        "OnLFGNotify", "OnLFGCancel", "OnCommNotice",
        "IM_OnConnected", "IM_OnDisconnected", "IM_OnMessage", "IM_OnPresence",
        "IM_OnSubscribeRequest", "IM_OnItemAdded", "IM_OnItemRemoved", "IM_OnItemUpdated",
        "IM_OnItemSubscribed", "IM_OnItemUnsubscribed", "IM_OnSelfPresence", "IM_OnPrivacyList",
        "IM_OnPrivacyNames", "IM_OnPrivacyChanged", "IM_OnPrivacyResult", "IM_OnKicked",
        "IM_OnConnectFail", "IM_OnRosterFilled"
    ];

    var entries = [];
    var listeners = [];
    var depth = 0;          // > 0 while a plug-in method or property access runs
    var asks = window.skarvelAsks = [];
    var lastAsk = 0;
    var waiting = {};
    // The driver calls this when it has done what the page asked for.
    window.skarvelAnswer = function (id, answer) {
        var then = waiting[id];
        delete waiting[id];
        Skarvel.mark("answered", answer);
        if (then) {
            Skarvel.later(0, function () { then(answer); });
        }
    };
    window.skarvelRecord = { entries: entries };
    window.skarvelDone = false;

    // A JavaScript value as JSON can carry it, with its type.
    function describe(value) {
        var type = value === null ? "null" : typeof value;
        if (type === "number" && !isFinite(value)) {
            return { type: type, value: String(value) };
        }
        if (type === "string" || type === "number" || type === "boolean") {
            return { type: type, value: value };
        }
        if (type === "undefined" || type === "null") {
            return { type: type };
        }
        return { type: type, value: String(value) };
    }

    function add(entry) {
        entry.seq = entries.length;
        entry.t = Date.now();
        entry.inPluginCall = depth > 0;
        entries.push(entry);
        listeners.forEach(function (listener) { listener(entry); });
        return entry;
    }

    function eventHandler(name) {
        return function () {
            var args = [];
            for (var i = 0; i < arguments.length; i++) {
                args.push(describe(arguments[i]));
            }
            add({ kind: "event", name: name, args: args });
        };
    }

    // Runs fn as one access to the plug-in, recording its answer or the exception it raised.
    function access(kind, name, args, fn) {
        var entry = { kind: kind, name: name, args: (args || []).map(describe) };
        depth++;
        try {
            entry.result = describe(fn());
        } catch (e) {
            entry.error = String(e);
        } finally {
            depth--;
        }
        // Added after the call so that the events the call delivered come first.
        return add(entry);
    }

    var Skarvel = {
        EVENTS: EVENTS,
        entries: entries,
        describe: describe,
        listen: function (listener) { listeners.push(listener); },
        mark: function (name, value) {
            var entry = { kind: "mark", name: name };
            if (arguments.length > 1) {
                entry.value = describe(value);
            }
            return add(entry);
        },
        // Removes a page function, so that the plug-in's call of it fails.
        forget: function (name) { delete window[name]; },
        // Creates the embed element; reading a property of it makes the engine build the instance.
        embed: function (parent, id) {
            var element = document.createElement("embed");
            element.setAttribute("type", "application/x-zn-skarvel");
            element.setAttribute("width", "1");
            element.setAttribute("height", "1");
            if (id) {
                element.id = id;
            }
            (parent || document.body).appendChild(element);
            return element;
        },
        call: function (plugin, method) {
            var args = Array.prototype.slice.call(arguments, 2);
            return access("call", method, args, function () {
                return plugin[method].apply(plugin, args);
            });
        },
        get: function (plugin, property) {
            return access("get", property, [], function () { return plugin[property]; });
        },
        set: function (plugin, property, value) {
            return access("set", property, [value], function () { plugin[property] = value; });
        },
        has: function (plugin, name) {
            return access("has", name, [], function () { return name in plugin; });
        },
        // Answers with what the plug-in exposes: the scriptable object's methods are not enumerable.
        typeOf: function (plugin, name) {
            return access("typeof", name, [], function () { return typeof plugin[name]; });
        },
        // Calls "NoOp" so that waiting events arrive, without recording the call itself.
        poke: function (plugin) {
            depth++;
            try {
                plugin.NoOp();
            } catch (e) {
                // No instance: nothing can arrive.
            } finally {
                depth--;
            }
        },
        done: function () {
            Skarvel.mark("done");
            window.skarvelDone = true;
        },
        // Calls fn after ms milliseconds, outside any plug-in call.
        later: function (ms, fn) {
            setTimeout(function () {
                try {
                    fn();
                } catch (e) {
                    Skarvel.mark("page error", String(e));
                    Skarvel.done();
                }
            }, ms);
        },
        // Asks the driver to act outside the page (press keys on the display: ask("key", ["a"]))
        // and calls then(answer) once it has; the driver polls for asks every 50 ms.
        ask: function (action, args, then) {
            var id = ++lastAsk;
            asks.push({ id: id, action: action, args: args || [] });
            waiting[id] = then;
            Skarvel.mark("ask " + action, (args || []).join(" "));
        },
        query: function (name) {
            var match = new RegExp("[?&]" + name + "=([^&]*)").exec(location.search);
            return match ? decodeURIComponent(match[1]) : null;
        }
    };

    EVENTS.forEach(function (name) { window[name] = eventHandler(name); });
    window.Skarvel = Skarvel;
})();
