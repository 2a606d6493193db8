// A TETHER handler library that exports neither entry point.
extern "C" __attribute__((visibility("default"))) int kestroTestNotAHandlerEntryPoint() {
    return 0;
}
