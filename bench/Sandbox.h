#pragma once

#include <string>

// What the benchmarks that run the real zvclient need of the black-box
// sandbox (tests/blackbox/runner): a check that they run inside it, and the
// running client's control socket.

// True when the sysfs directories the client uses are the sandbox's private
// tmpfs, so that the fake kernel tree touches nothing of the host.
bool onPrivateSysfs();

// One request over the client's control socket, as `zvclient -t` sends it:
// the reply, or "(no socket)" / "(not connected)".
std::string controlRequest(const std::string& command);
