// The relay program, started by the manifest supervisor beside the _tremond module.
#include "ombrel/manifest/_tremond/relay.hpp"

int main(int argc, char** argv) {
    return relay::relay_main(argc, argv);
}
