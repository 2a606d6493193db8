#ifndef KESTRO_FUZZ_FUZZTARGETS_H
#define KESTRO_FUZZ_FUZZTARGETS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestro::arch::conf {
class SimOptions;
}

namespace kestro::fuzz {

// One fuzz target: its name (also the folder of its seeds and regression inputs) and the
// function that takes one input. Every target keeps the host safe: it touches no file but its
// own scratch files, and every input must end without a crash, a hang or a sanitizer report.
struct Target {
    const char* name;
    int (*run)(const uint8_t* data, size_t size);
};

// Every target, ended by a row without a name.
extern const Target kTargets[];
const Target* FindTarget(const char* name);

// Sets up the process once: standard input from /dev/null (a read of it must not wait), a
// write descriptor of /dev/null for the targets' output, the log level from KESTRO_DEBUG (errors stay quiet
// by default), a scratch folder as the working directory, and the guard that keeps the target program's file
// calls inside it.
void SetUpProcess();
// Points the target program's standard output and error at /dev/null: what it writes there
// (up to 2 GiB a call) is not kept, so that the fuzzer's logs stay small.
void DiscardTargetOutput(arch::conf::SimOptions& options);
// The input as a file in the scratch folder; the same path every time.
std::string WriteInput(const char* name, const uint8_t* data, size_t size);

int RunElfReader(const uint8_t* data, size_t size);
int RunElfLoader(const uint8_t* data, size_t size);
int RunHexLoader(const uint8_t* data, size_t size);
int RunBinaryLoader(const uint8_t* data, size_t size);
int RunProperties(const uint8_t* data, size_t size);
int RunArchitecture(const uint8_t* data, size_t size);
int RunTcf(const uint8_t* data, size_t size);
int RunGnuHostlink(const uint8_t* data, size_t size);
int RunCorvidHostlink(const uint8_t* data, size_t size);
int RunProgram(const uint8_t* data, size_t size);
int RunVectorMemory(const uint8_t* data, size_t size);
int RunGdbPackets(const uint8_t* data, size_t size);
int RunCApi(const uint8_t* data, size_t size);

} // namespace kestro::fuzz

#endif
