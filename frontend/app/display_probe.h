// Whether the dialog's toolkit will find a display, found out without the toolkit: it ends the
// process (an abort) when none of the platforms it tries can start, so the program tries them
// first, the same way and in the same order, and reports code 3 instead.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace merva {

struct DisplayProbe {
    bool ok = false;
    std::string why;  // when not ok: what each platform tried said, for the detail line
};

using EnvLookup = std::function<const char*(const char*)>;

struct DisplayProbeOptions {
    EnvLookup env;                          // empty: the process's environment
    std::vector<std::string> pluginDirs;    // where platform plugins are; empty: the toolkit's
    int timeoutMs = 5000;                   // for the display server's answer
};

// The platforms the toolkit tries, first to last: QT_QPA_PLATFORM's list (";" between names,
// ":" before a name's arguments), else wayland (with WAYLAND_DISPLAY) and xcb. One of them must
// have its plugin and, for xcb and wayland, a display server that accepts the connection: for X
// the whole connection set-up, with the cookie from XAUTHORITY (or ~/.Xauthority), so a stale
// DISPLAY after ssh -X, sudo or an X restart counts as no display.
DisplayProbe ProbeDisplay(const DisplayProbeOptions& options = {});

}  // namespace merva
