/*
 * Gives the entry values their start: exit code zero, main not entered.
 */
#include "app/AppGlobals.h"

int exitCode = 0;
bool mainEntered = false;
