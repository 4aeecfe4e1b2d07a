// SPDX-License-Identifier: Apache-2.0
// quelvar-broker: the stand-in broker as a foreground program. Its options, help, first line
// ("quelvar-broker listening on HOST:PORT", flushed, so that scripts started with --port 0 can read
// the port) and --version are those of `quelvar broker`: both run the same code.
#include "BrokerProgram.h"

int main(int argc, char **argv) {
    return qvtools::runBrokerProgram("quelvar-broker", argc, argv, stdout);
}
