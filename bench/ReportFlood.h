#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// zvflood's modes of a stranger that floods the client's main thread with
// what it reports (see ReportFlood.cpp): true when the run itself worked.
//
// reports: the stranger sends `count` reports of `devices` devices (of
// distinct addresses, each reported again and again when there are fewer
// devices than reports).
bool runReportFlood(const std::string& binary, size_t count, size_t devices, std::chrono::seconds limit);
// pending: the stranger answers the user's one use request with `count`
// "pending" answers, then reports the device free once and in use / free
// four times.
bool runPendingFlood(const std::string& binary, size_t count, std::chrono::seconds limit);
// texts: for each kind of message whose payload the client keeps or passes
// on (a list of reverse clients, a server admin reply, a remote exec
// response, a Text79, a gadget list, a text for either kind of message box),
// a stranger sends `count` such messages nobody asked for, each 4 MiB of
// control bytes in an LZ4 frame of about 16 KB.
bool runTextFlood(const std::string& binary, size_t count, std::chrono::seconds limit);
// devices: `strangers` strangers connect in, each with every text of its
// hub information full, and report `each` devices with every text full, all
// at once; then the user's LIST, GET CLIENT STATE, DEVICE INFO, VERSION and
// USE are timed one at a time, and one more stranger's login.
bool runDevicesFlood(const std::string& binary, size_t strangers, size_t each, std::chrono::seconds limit);
// rereports: `strangers` strangers connect in, each with one device, and
// report it again and again, `rate` times a second each (0: as fast as the
// client takes them), for `length`; with `mix`, a message box of either
// kind and a configuration change come between the reports.
bool runReReportFlood(const std::string& binary, size_t strangers, unsigned rate, bool mix,
                      std::chrono::seconds length);
