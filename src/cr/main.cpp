// Process entry of the container-registry plug-in.
#if __has_include(<cr/shell/entry.hpp>)
#include <cr/shell/entry.hpp>
int main(int argc, char** argv) { return cr::shell::main_entry(argc, argv); }
#else
#include <cstdio>
int main() {
    std::puts("container-registry: not built yet");
    return 1;
}
#endif
