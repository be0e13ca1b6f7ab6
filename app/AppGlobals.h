#pragma once

// Program-wide values of the entry sequence.

// The exit code main returns; set only by the control invocation.
extern int exitCode;
// Set by main just before it hands over to the library; the application
// factory builds nothing while it is false.
extern bool mainEntered;
