#ifndef KESTRO_SYS_CPU_BRANCHPREDICTORINTERFACE_H
#define KESTRO_SYS_CPU_BRANCHPREDICTORINTERFACE_H

#include <cstdint>
#include <cstdio>

#include "util/Factory.h"

namespace kestro::sys::cpu {

class Processor;

// The outcome of a resolved branch against its prediction, one bit per kind: the key of the
// branch-prediction distribution. Outcomes below 16 are correct predictions.
enum PredictionOutcome : uint32_t {
    kPredictionUndetermined = 0,
    kPredictionCorrectTaken = 1,
    kPredictionCorrectNotTaken = 2,
    kPredictionCorrectNone = 4,
    kPredictionIncorrectTaken = 16,
    kPredictionIncorrectNotTaken = 32,
    kPredictionIncorrectNone = 64,
};
// A correct prediction has one of these bits.
constexpr uint32_t kPredictionCorrectMask = 0xF;

// The short name of an outcome; "XX" for a value that is not one.
constexpr const char* PredictionOutcomeToString(uint32_t outcome) {
    switch (outcome) {
    case kPredictionUndetermined:
        return "U";
    case kPredictionCorrectTaken:
        return "CT";
    case kPredictionCorrectNotTaken:
        return "CNT";
    case kPredictionCorrectNone:
        return "CN";
    case kPredictionIncorrectTaken:
        return "IT";
    case kPredictionIncorrectNotTaken:
        return "INT";
    case kPredictionIncorrectNone:
        return "IN";
    default:
        return "XX";
    }
}

// The core's branch predictor; its factory is keyed by the kind word of the core's branch
// predictor component (arch::BpuArch::Kind).
class BranchPredictorInterface {
public:
    using Factory = util::ParametricFactory<BranchPredictorInterface, uint32_t, Processor>;
    static Factory* GetFactory();

    virtual ~BranchPredictorInterface() = default;
    virtual void Configure(Processor* core) { (void)core; }
    // Forgets every prediction.
    virtual void Clear() = 0;
    // The predictor's own part of the end-of-run statistics; a predictor without any prints
    // nothing.
    virtual void PrintStatistics(FILE* out) { (void)out; }
};

} // namespace kestro::sys::cpu

#endif
