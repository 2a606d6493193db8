// A TETHER handler library for the tests. Each poll runs every core that is not halted for a
// few instructions and asks to be polled again until all cores are halted; a list of scripted
// answers given as a property comes first. When its handler goes, it prints what it did.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TetherProbe.h"
#include "api/zorn/Tether.h"
#include "api/zorn/ZornInterface.h"

namespace {

TetherProbe probe;

constexpr int kStatus32 = 0x0A;
constexpr unsigned long kHalted = 0x1;
// Instructions per core and poll.
constexpr const char* kSlice = "64";
// Polls after which the handler gives up on a core that never halts.
constexpr int kMaxPolls = 1000000;

bool Halted(ZORN* zorn) {
    unsigned long status32 = 0;
    return zorn->read_banked_reg(1, kStatus32, &status32) == 0 || (status32 & kHalted) != 0;
}

class Handler final : public TETHER_handler {
public:
    explicit Handler(std::vector<ZORN*> cores) : cores_(std::move(cores)) {}

    void destroy() override {
        ++probe.destroyed;
        int halted = 0;
        for (ZORN* zorn : cores_)
            halted += Halted(zorn) ? 1 : 0;
        fprintf(stderr, "tether stub: %d of %zu cores halted after %d polls\n", halted, cores_.size(),
                probe.polls);
        delete this;
    }

    int process_property(const char* name, const char* value) override {
        std::string& seen = seen_;
        seen.append(name).append("=").append(value != nullptr ? value : "(null)").append(";");
        snprintf(probe.properties, sizeof(probe.properties), "%s", seen.c_str());
        if (strncmp(name, "stub_", 5) != 0)
            return 0;
        if (strcmp(name, "stub_answers") == 0 && value != nullptr) {
            probe.answer_count = 0;
            const char* p = value;
            while (*p != '\0' && probe.answer_count < TetherProbe::kMaxAnswers) {
                char* end = nullptr;
                const long answer = strtol(p, &end, 0);
                if (end == p)
                    break;
                probe.answers[probe.answer_count++] = static_cast<int>(answer);
                p = *end == ',' ? end + 1 : end;
            }
        }
        return 1;
    }

    int command(int argument) override {
        probe.last_argument = argument;
        const int poll = probe.polls++;
        if (poll < probe.answer_count)
            return probe.answers[poll];
        bool running = false;
        for (ZORN* zorn : cores_) {
            if (Halted(zorn))
                continue;
            zorn->process_property("run_cycles", kSlice);
            zorn->run();
            running = running || !Halted(zorn);
        }
        return running && probe.polls < kMaxPolls ? 1 : 0;
    }

private:
    std::vector<ZORN*> cores_;
    std::string seen_;
};

} // namespace

extern "C" __attribute__((visibility("default"))) TetherProbe* kestroTestTetherProbe() {
    return &probe;
}

extern "C" __attribute__((visibility("default"))) TETHER_handler* get_CPU_handler(ZORN* zorn, int reserved) {
    ++probe.single_calls;
    probe.single = zorn;
    probe.single_reserved = reserved;
    if (probe.refuse != 0)
        return nullptr;
    return new Handler({zorn});
}

extern "C" __attribute__((visibility("default"))) TETHER_handler*
get_multi_CPU_handler(ZORN** list, int count, int reserved) {
    ++probe.multi_calls;
    probe.count = count;
    probe.multi_reserved = reserved;
    for (int i = 0; i < count + 2 && i < TetherProbe::kMaxEntries; ++i)
        probe.list[i] = list[i];
    if (probe.refuse != 0)
        return nullptr;
    return new Handler(std::vector<ZORN*>(list + 1, list + 1 + count));
}
