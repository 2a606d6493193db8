/*
 * Builds the table that sends each DSP operation to the unit that carries it out. The constructor
 * fills it with an error routine; Init then starts the four units in index order, asks each about
 * every operation under the core's options, and installs the routines for those it claims.
 * Operations that no unit claims keep the error routine, which logs their name and number. Beside
 * the table stand two helpers, a conditional register-pair write and the divide-by-zero exception.
 */
#include "sys/cpu/ext/Dsp.h"

#include "arch/conf/IsaOptions.h"
#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/exc/Exception.h"

namespace kestro::sys::cpu {

namespace {

// The operation names in upper case, made at compile time from the one operation table.
constexpr size_t kNameSize = 16;
using Name = std::array<char, kNameSize>;

// Stops one short of the array, so the zero fill leaves a terminator: a name of 20 letters is cut
// to 15.
constexpr Name Upper(const char* text) {
    Name name{};
    for (size_t i = 0; i + 1 < kNameSize && text[i] != '\0'; ++i) {
        const char ch = text[i];
        name[i] = ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
    }
    return name;
}

constexpr std::array<Name, kDspOpCount> opName = {
#define KESTRO_EXT_DSP_OPCODE(id, text) Upper(text),
#include "isa/zorn/ExtDspOpCodes.inc"
#undef KESTRO_EXT_DSP_OPCODE
};

// Unit gives null for an operation without an owner, which shows up in the logs as unimplemented.
const char* OwnerId(DspDispatcheable* unit) {
    return unit != nullptr ? unit->Id() : "UNIMPLEMENTED";
}

} // namespace

void WritePairResult(Processor* core, const DspContext& context, uint64_t value) {
    // Without kWrite the value is dropped and no register changes.
    if ((context.flags & DspContext::kWrite) != 0) {
        core->registers().WritePair(context.dst_reg, value, core->big_endian());
    }
}

void RaiseDivideByZero(Processor* core) {
    exc::Exception& e = core->exception();
    e.Vector(exc::ExceptionVectorEnum::DivideByZero)
        ->Cause(exc::ExceptionCauseEnum::Zero)
        ->Param(exc::ExceptionParamEnum::Zero);
    // Both addresses are the current pc and must be set before EnterException, since the handlers
    // copy them from the record into EFA and ERET.
    e.efa = core->state().pc;
    e.eret = core->state().pc;
    core->EnterException();
}

// A number past the table gives an empty string, so the error log can print any op it receives.
const char* DspContext::OperatorName(ExtDspOp op) {
    const size_t index = static_cast<size_t>(op);
    return index < kDspOpCount ? opName[index].data() : "";
}

// The error routine holds this object's own address, so a Dsp must stay where it was built and not
// be copied or moved.
Dsp::Dsp(const arch::conf::IsaOptions& options) : options_(options) {
    const DspRoutine error = {
        [](void* dsp, const DspContext& context) { static_cast<const Dsp*>(dsp)->DispatchError(context); },
        this};
    table_.fill(error);
    owner_.fill(kNoUnit);
}

DspDispatcheable* Dsp::Unit(int index) {
    switch (index) {
    case kArithmeticExtension:
        return &arithmetic_;
    case kMpyOptionExtension:
        return &mpy_option_;
    case kZornV2DspExtension:
        return &zornv2_dsp_;
    case kZornV2DspExtensionV2:
        return &zornv2_dsp_v2_;
    default:
        return nullptr;
    }
}

void Dsp::Init(Processor* core, State* state) {
    log::Logger* logger = core->logger() != nullptr ? core->logger() : log::Logger::GetInstance();
    for (int i = kArithmeticExtension; i <= kZornV2DspExtensionV2; ++i) {
        DspDispatcheable* unit = Unit(i);
        unit->Init(core, state);
        for (size_t n = 0; n < kDspOpCount; ++n) {
            const ExtDspOp op = static_cast<ExtDspOp>(n);
            if (!unit->IsDispatcheable(op, options_)) {
                continue;
            }
            // Two claims on one operation are logged, not refused: the later unit in index order
            // replaces the earlier one.
            if (owner_[n] != kNoUnit) {
                KLOG_TO(logger, log::kLevelDebug0, "[DSP] Multiple dispatchers for %s (%d): %s, %s",
                        DspContext::OperatorName(op), static_cast<int>(n), OwnerId(Unit(owner_[n])),
                        unit->Id());
            }
            table_[n] = unit->GetDispatch(op);
            owner_[n] = i;
        }
    }
    if (log::Logger::level_ >= log::kLevelDebug4) {
        logger->LogMsgEvent<log::kLevelDebug4>("%s", "[DSP] [BEGIN] DISPATCH TABLE");
        for (size_t n = 0; n < kDspOpCount; ++n) {
            logger->LogMsgEvent<log::kLevelDebug4>("[DSP] IDX:%d \t%-15s\t%s", static_cast<int>(n),
                                                   DspContext::OperatorName(static_cast<ExtDspOp>(n)),
                                                   OwnerId(Unit(owner_[n])));
        }
        logger->LogMsgEvent<log::kLevelDebug4>("%s", "[DSP] [END] DISPATCH TABLE");
    }
}

void Dsp::DispatchError(const DspContext& context) const {
    KLOG_ERROR("[DSP] UNIMPLEMENTED DSP operation %s (%d): no dispatcher",
               DspContext::OperatorName(static_cast<ExtDspOp>(context.op)), static_cast<int>(context.op));
}

} // namespace kestro::sys::cpu
