// Clang's code generator registers every pass plug-in that LLVM was built to link into its
// tools, Polly among them. Polly is not shipped as a static library and generated modules never
// use it, so the plug-in linked from the static archives registers nothing under its name.
#include <llvm/Passes/PassBuilder.h>
#include <llvm/Passes/PassPlugin.h>

llvm::PassPluginLibraryInfo getPollyPluginInfo();

llvm::PassPluginLibraryInfo getPollyPluginInfo() {
    return {LLVM_PLUGIN_API_VERSION, "Polly", "none", [](llvm::PassBuilder&) {}};
}
