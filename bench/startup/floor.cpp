// The floor of the start-up benchmark: a C++ program that prints a fixed text.
#include <iostream>
#include <string>

int main() {
    std::string text = "container-registry floor";
    std::cout << text << '\n';
    return 0;
}
