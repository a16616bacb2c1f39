/*
 * Runs UpdaterMain with the build's update interval (60 unless defined) and exits with its result.
 */
#include "Updater.h"

#include <cstdlib>

#ifndef KIVO_UPDATE_INTERVAL
#define KIVO_UPDATE_INTERVAL 60
#endif

int main(int argc, char **argv) {
    std::exit(UpdaterMain(argc, argv, KIVO_UPDATE_INTERVAL));
}
