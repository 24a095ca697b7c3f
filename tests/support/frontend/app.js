// The demo front end: lists the games, downloads, installs and starts them
// through the client's window objects, and logs every install state change
// through "Logging" (an end-to-end run reads them from the client's log).
// "?game=<id>&action=start" downloads, installs and starts that game. An
// installed game has an Uninstall button; after a game ends, the page asks the
// publisher ("after-play") whether to press it (the whole road in tests).
(function () {
    "use strict";

    // The client's direction, which the window's own buttons follow: laid
    // out the same way, the header keeps its title clear of them.
    if (typeof Client !== "undefined" && Client.direction)
        document.documentElement.dir = Client.direction;

    var bridged = typeof InstallRepository !== "undefined" && typeof Logging !== "undefined";
    var rows = {};

    // What the user asked for a game ("install": install it once downloaded;
    // "play": install and start it), kept in the page's local storage, which
    // the client keeps across its runs: a download resumed after a restart
    // goes on to what was asked.
    var kWishPrefix = "wish:";
    var memoryWishes = {};

    function storage() {
        try {
            return window.localStorage || null;
        } catch (e) {
            return null;
        }
    }

    function wish(id) {
        var kept = storage();
        return (kept ? kept.getItem(kWishPrefix + id) : memoryWishes[id]) || "";
    }

    function setWish(id, value) {
        var kept = storage();
        if (kept && value)
            kept.setItem(kWishPrefix + id, value);
        else if (kept)
            kept.removeItem(kWishPrefix + id);
        else
            memoryWishes[id] = value;
    }

    function installWanted(id) { return wish(id) !== ""; }
    function startWanted(id) { return wish(id) === "play"; }

    function log(level, message, args) {
        if (bridged)
            Logging.log(level, message, args || []);
    }

    // The game whose error the notice shows, if any.
    var noticeGame = "";

    function notice(text, id) {
        document.getElementById("notice").textContent = text;
        noticeGame = id || "";
    }

    // A game's error stays shown until a later step of that game succeeds:
    // a download, an install, a patch or a start that ends well clears it.
    var kSucceeded = {Downloading: "Downloaded", Installing: "Installed", Patching: "Installed",
                      Starting: "Started"};

    function queryValue(name) {
        var pairs = window.location.search.replace(/^\?/, "").split("&");
        for (var i = 0; i < pairs.length; ++i) {
            var pair = pairs[i].split("=");
            if (decodeURIComponent(pair[0]) === name)
                return decodeURIComponent((pair[1] || "").replace(/\+/g, " "));
        }
        return "";
    }

    function actions(install) {
        var id = install.identifier;
        switch (install.stateName) {
        case "None":
        case "DownloadFailed":
        case "DownloadResumeFailed":
        case "InstallFailed":
            return [["Download and install", function () { downloadAndInstall(install, false); }]];
        case "Downloading":
            return [["Pause", function () { install.pauseDownload(); }]];
        case "DownloadPaused":
            return [["Resume", function () { install.resumeDownload(); }]];
        case "Downloaded":
            return [["Install", function () { install.install(); }]];
        case "PatchFound":
            return [["Update", function () { install.startPatch(); }]];
        case "Installed":
        case "StartFailed":
        case "PatchFailed":
            return [["Play", function () {
                        // A start by hand fulfils a wish to play.
                        setWish(id, "");
                        log("INFO", "Page starts %1", [id]);
                        install.requestStartGame();
                    }],
                    uninstallAction(install)];
        default:
            return [];
        }
    }

    // The client's translated text for each state, as a front end shows it;
    // a state the client has no text for shows its name. The offer ("None":
    // "download") and the running download ("downloading") read apart.
    var stateKeys = {
        None: "download",
        Downloading: "downloading",
        DownloadPaused: "paused",
        Downloaded: "install",
        DownloadFailed: "download_failed_or_aborted",
        DownloadResumeFailed: "download_failed_or_aborted",
        InstallStarted: "installing",
        Installing: "installing",
        Installed: "play_now",
        InstallFailed: "setup_failed_to_initialize_or_crashed",
        Starting: "starting",
        Started: "playing",
        StartFailed: "the_game_0s0_failed_to_start",
        Pending: "request_is_pending",
        Uninstalling: "uninstalling",
        CheckingForPatch: "patch_check",
        PatchFound: "start_patch",
        PatchStarting: "patching",
        Patching: "patching",
        PatchingPaused: "resume_patch",
        PatchFailed: "patch_failed"
    };

    function stateText(install) {
        var key = stateKeys[install.stateName];
        return key ? Client.tr(key).replace("0s0", install.name) : install.stateName;
    }

    // The Uninstall button, named so that the page can find and press it.
    function uninstallAction(install) {
        return ["Uninstall", function () {
            log("INFO", "Page uninstalls %1", [install.identifier]);
            install.uninstall();
        }, "uninstall"];
    }

    function pressUninstall(install) {
        var button = rows[install.identifier].action.querySelector("button[name=uninstall]");
        if (button)
            button.click();
        else
            log("WARN", "Page cannot uninstall %1 in state %2", [install.identifier, install.stateName]);
    }

    // Asks the publisher what follows a game's end; "uninstall" presses the
    // game's Uninstall button.
    function afterPlay(install) {
        var request = new XMLHttpRequest();
        request.open("GET", "after-play?game=" + encodeURIComponent(install.identifier));
        request.onload = function () {
            if (request.status === 200 && request.responseText === "uninstall")
                pressUninstall(install);
        };
        request.send();
    }

    function show(install, progress) {
        var row = rows[install.identifier];
        var text = stateText(install);
        if (progress !== undefined)
            row.progress.textContent = progress;
        if (row.state.textContent !== text) {
            var figure = row.progress.textContent;
            if (figure)
                log("INFO", "Install %1 shows %2 at %3", [install.identifier, text, figure]);
            else
                log("INFO", "Install %1 shows %2", [install.identifier, text]);
        }
        row.state.textContent = text;
        while (row.action.firstChild)
            row.action.removeChild(row.action.firstChild);
        actions(install).forEach(function (action) {
            var button = document.createElement("button");
            button.textContent = action[0];
            button.onclick = action[1];
            if (action[2])
                button.name = action[2];
            row.action.appendChild(button);
        });
    }

    function downloadAndInstall(install, thenStart) {
        var id = install.identifier;
        setWish(id, thenStart ? "play" : "install");
        log("INFO", "Page downloads %1", [id]);
        if (!install.startDownload())
            log("WARN", "Download of %1 did not start", [id]);
    }

    // Installs a downloaded game, applies a patch found for it, and starts it
    // once it is installed and its server answers; the install may still be
    // checking for patches or patching, so this looks again each second.
    var kAdvanceTries = 120;
    function advance(install, tries) {
        var id = install.identifier;
        var state = install.stateName;
        if (state === "Downloaded" && installWanted(id)) {
            if (!startWanted(id))
                setWish(id, "");
            install.install();
            return;
        }
        if (!startWanted(id))
            return;
        if (state === "PatchFound") {
            install.startPatch();
        } else if (state === "Installed" && install.serverAvailable()) {
            setWish(id, "");
            log("INFO", "Page starts %1", [id]);
            install.requestStartGame();
            return;
        }
        if (tries >= kAdvanceTries) {
            // Given up, the wish goes: a later change of state starts no
            // game that nobody asked for any more.
            setWish(id, "");
            log("WARN", "Page gave up starting %1 in state %2", [id, state]);
            return;
        }
        window.setTimeout(function () { advance(install, tries + 1); }, 1000);
    }

    // The states whose work has a figure: a row in any other state shows
    // none, so that a download's "100 %" does not stay beside its install.
    var kProgressStates = {Downloading: true, DownloadPaused: true, Installing: true, Patching: true,
                           PatchingPaused: true};

    function showProgress(install, value) {
        if (kProgressStates[install.stateName])
            show(install, percent(value));
    }

    function percent(value) {
        return Math.round(value <= 1 ? value * 100 : value) + " %";
    }

    function watch(install) {
        var id = install.identifier;
        install.stateChanged.connect(function (object, from, to) {
            log("INFO", "Install %1 state %2 -> %3", [id, from, to]);
            if (noticeGame === id && kSucceeded[from] === to)
                notice("");
            // A resumption passes through "Pending": the last figure stays
            // until the download brings a new one.
            var keepsFigure = kProgressStates[to] || (to === "Pending" && kProgressStates[from]);
            show(install, keepsFigure ? undefined : "");
            // A failure ends the wish: its box asks the player, and the page
            // does not try again by itself.
            if (to === "InstallFailed" || to === "DownloadFailed")
                setWish(id, "");
            // The next step waits until the install has finished this change.
            if ((to === "Downloaded" && installWanted(id)) || (to === "Installed" && startWanted(id)))
                window.setTimeout(function () { advance(install, 0); }, 0);
            if (from === "Started" && to === "Installed")
                afterPlay(install);
        });
        install.downloadProgress.connect(function (progress) { showProgress(install, progress); });
        install.installProgress.connect(function (progress) { showProgress(install, progress); });
        install.gameStarted.connect(function () { log("INFO", "Install %1 game started", [id]); });
        install.gameExited.connect(function () { log("INFO", "Install %1 game exited", [id]); });
        install.error.connect(function (text) {
            log("WARN", "Install %1 error: %2", [id, text]);
            notice(install.name + ": " + text, id);
        });
    }

    function addRow(install) {
        var id = install.identifier;
        if (rows[id])
            return;
        var tr = document.createElement("tr");
        var cells = {};
        ["name", "state", "progress", "action"].forEach(function (name) {
            cells[name] = document.createElement("td");
            tr.appendChild(cells[name]);
        });
        cells.name.textContent = install.name;
        cells.name.id = "game-" + id;
        document.querySelector("#games tbody").appendChild(tr);
        rows[id] = cells;
        watch(install);
        show(install, "");
        log("INFO", "Page lists %1 in state %2", [id, install.stateName]);
        // A download asked for in an earlier run may have ended before the
        // page was loaded.
        if (install.stateName === "Downloaded" && installWanted(id))
            window.setTimeout(function () { advance(install, 0); }, 0);
    }

    function listGames() {
        for (var i = 0; i < InstallRepository.count(); ++i) {
            var install = InstallRepository.findByIndexQ(i);
            if (install)
                addRow(install);
        }
    }

    function actOnAddress() {
        var id = queryValue("game");
        if (queryValue("action") !== "start" || !id)
            return;
        var install = InstallRepository.findByIdentifierQ(id);
        if (!install) {
            log("WARN", "Page cannot start %1: no such game", [id]);
            notice("No game " + id);
            return;
        }
        log("INFO", "Page action start %1 in state %2", [id, install.stateName]);
        if (install.isInstalled()) {
            setWish(id, "play");
            advance(install, 0);
        } else {
            downloadAndInstall(install, true);
        }
    }

    if (!bridged) {
        notice("This page runs inside the client.");
        return;
    }
    document.getElementById("version").textContent = Client.version + " " + Client.versionName;
    listGames();
    if (InstallRepository.count() === 0)
        notice("No games are listed.");
    actOnAddress();
})();
