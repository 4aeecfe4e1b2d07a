// SPDX-License-Identifier: Apache-2.0
// The stand-in broker as a foreground program, shared by `quelvar-broker` and `quelvar broker`:
// one option table, one help text, one first line and one --version.
#ifndef QUELVAR_TOOLS_CLI_BROKERPROGRAM_H
#define QUELVAR_TOOLS_CLI_BROKERPROGRAM_H

#include <cstdio>
#include <string>
#include <vector>

#include "Options.h"

namespace qvtools {

// The version printed by --version of both programs.
const char *toolsVersion();

// The broker's options, for its parser, its help and the completion scripts.
const std::vector<OptionGroup> &brokerOptions();

// Runs the broker until SIGINT or SIGTERM. `program` names it in every line ("quelvar-broker" or
// "quelvar broker"); `results` receives the help, the version and the first line
// "quelvar-broker listening on HOST:PORT". Returns the exit status: 0, 1 (cannot listen), 2 (bad
// usage).
int runBrokerProgram(const std::string &program, int argc, char **argv, std::FILE *results);

}  // namespace qvtools

#endif
