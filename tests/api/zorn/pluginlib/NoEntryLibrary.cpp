// A memory-device library that lacks its entry point.
extern "C" __attribute__((visibility("default"))) int kestroTestNotAnEntryPoint() {
    return 0;
}
