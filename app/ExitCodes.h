#pragma once

// The exit codes of a start that ends for an error. A cause that no later
// try can change has a code of its own, so that a service manager can tell
// it apart and not start again and again (the systemd unit names these in
// RestartPreventExitStatus=). The numbers are those the LSB gives the same
// causes; systemd shows them by name ("status=5/NOTINSTALLED").
namespace exitcode {

// Start-up failed in a way a later start may not (the control channels,
// fork); also a control command whose reply begins "FAILED".
constexpr int kFailed = 1;
// The command line is wrong; also a control command that got no reply, or
// one that begins "ERROR".
constexpr int kUsage = 2;
// Not root, and this user may not use vhci_hcd (or load it).
constexpr int kNoPermission = 4;
// The vhci_hcd kernel module is not there and cannot be loaded.
constexpr int kNotInstalled = 5;
// The settings file is refused or cannot be read; a daemon's log file
// cannot be opened.
constexpr int kNotConfigured = 6;

} // namespace exitcode
