// Writes the sample program samples/greeting.elf. The file is committed; a test builds the
// program again and compares, so regenerate it with `ninja -C <build> sample-greeting` after
// changing the program.
#include <cstdio>
#include <string>

#include "support/GreetingSample.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output.elf>\n", argc > 0 ? argv[0] : "kestro_make_greeting");
        return 1;
    }
    const std::vector<uint8_t> bytes = kestro::test::BuildGreetingElf();
    FILE* file = std::fopen(argv[1], "wb");
    if (file == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (std::fclose(file) != 0 || !written) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
