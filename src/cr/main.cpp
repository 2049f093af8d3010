// Process entry of the container-registry plug-in.
#include <cr/shell/entry.hpp>

int main(int argc, char** argv) { return cr::shell::MainEntry(argc, argv); }
