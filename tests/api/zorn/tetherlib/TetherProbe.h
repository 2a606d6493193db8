#ifndef KESTRO_TESTS_API_ZORN_TETHERLIB_TETHERPROBE_H
#define KESTRO_TESTS_API_ZORN_TETHERLIB_TETHERPROBE_H

class ZORN;

// What the test handler library was handed and asked, and how it is to answer. The test
// reaches the library's one probe through its own handle on the library.
struct TetherProbe {
    static constexpr int kMaxEntries = 8;
    static constexpr int kMaxAnswers = 8;

    // Set by the test: the entry points return no handler.
    int refuse = 0;
    // Calls of each entry point, with what they received. The list is copied as the handler
    // received it: count + 2 entries.
    int single_calls = 0;
    ZORN* single = nullptr;
    int single_reserved = -1;
    int multi_calls = 0;
    ZORN* list[kMaxEntries] = {};
    int count = -1;
    int multi_reserved = -1;
    // Polls, the argument of the last one, and handler destructions.
    int polls = 0;
    int last_argument = 0;
    int destroyed = 0;
    // Answers given before the handler drives the cores (property "stub_answers", a comma list).
    int answers[kMaxAnswers] = {};
    int answer_count = 0;
    // Properties offered, as "name=value;" each; names starting "stub_" are taken.
    char properties[256] = {};
};

using TetherProbeFunction = TetherProbe* (*)();
inline constexpr const char* kTetherProbeSymbol = "kestroTestTetherProbe";

#endif
