// The stand-alone program: one Driver takes the command line, runs the target program on the
// simulator (or serves a GDB client) and answers the exit status.
#include "drvmain/Driver.h"
#include "log/Logger.h"

int main(int argc, char** argv) {
    // The global logger comes first: it creates the global registry context the simulator
    // builds on.
    kestro::log::Logger::GetInstance();
    // The driver frees its option records and destroys the extended interface on the way out,
    // whatever the outcome.
    kestro::drvmain::Driver driver;
    const bool ok = driver.Init() && driver.ParseOptions(argc, argv) && driver.Run();
    return ok ? 0 : 1;
}
