// The in-process compiler: Clang parses a module's C text into LLVM IR, the new pass manager's
// default pipeline optimises it (a quick module, a short pass list), and ORC's LLJIT turns it
// into machine code (a quick module's with the fast instruction selector). Each module gets
// a JITDylib and a resource tracker of its own, so that modules of the same entry name (the
// same page of two cores, or a page translated again) never clash, and removing one frees its
// machine code. A compile of a worker that is asked to stop gives up at its next token or pass,
// and a full module's machine code once made skips the code generator's optional passes, so
// that the end of a run does not wait for a module that would never run. The full compile of
// a quick module's text starts from the IR its quick compile made, kept as bitcode: the front
// end is a seventh of a full compile's time; one given up in its passes (a preemption) is
// retried from the passes that ran. This is the only source that sees LLVM's headers.
#include "translate/InProcessJit.h"

#include "DirectModule.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <clang/Basic/Diagnostic.h>
#include <clang/Basic/DiagnosticOptions.h>
#include <clang/CodeGen/CodeGenAction.h>
#include <clang/Frontend/CompilerInstance.h>
#include <clang/Frontend/CompilerInvocation.h>
#include <clang/Frontend/MultiplexConsumer.h>
#include <clang/Frontend/TextDiagnosticPrinter.h>
#include <clang/Lex/Lexer.h>
#include <clang/Lex/Preprocessor.h>
#include <clang/Lex/PreprocessorOptions.h>
#include <llvm/ADT/ArrayRef.h>
#include <llvm/Bitcode/BitcodeReader.h>
#include <llvm/Bitcode/BitcodeWriter.h>
#include <llvm/ExecutionEngine/Orc/CompileUtils.h>
#include <llvm/ExecutionEngine/Orc/Core.h>
#include <llvm/ExecutionEngine/Orc/IRCompileLayer.h>
#include <llvm/ExecutionEngine/Orc/LLJIT.h>
#include <llvm/ExecutionEngine/Orc/ThreadSafeModule.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/OptBisect.h>
#include <llvm/IR/PassInstrumentation.h>
#include <llvm/Passes/PassBuilder.h>
#include <llvm/Support/CommandLine.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/SmallVectorMemoryBuffer.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Target/TargetMachine.h>
#include <llvm/Transforms/Utils/LowerSwitch.h>
#include <llvm/Transforms/Utils/Mem2Reg.h>

namespace kestro::translate {

namespace {

std::string ErrorText(llvm::Error error) {
    return llvm::toString(std::move(error));
}

// Resolves the runtime's functions for generated code through the simulator's own table.
class RuntimeGenerator final : public llvm::orc::DefinitionGenerator {
public:
    explicit RuntimeGenerator(InProcessSymbolResolver resolve) : resolve_(resolve) {}

    llvm::Error tryToGenerate(llvm::orc::LookupState&, llvm::orc::LookupKind, llvm::orc::JITDylib& dylib,
                              llvm::orc::JITDylibLookupFlags,
                              const llvm::orc::SymbolLookupSet& symbols) override {
        llvm::orc::SymbolMap found;
        for (const auto& [name, flags] : symbols) {
            const std::string text = (*name).str();
            if (void* address = resolve_(text.c_str())) {
                found[name] = {llvm::orc::ExecutorAddr::fromPtr(address), llvm::JITSymbolFlags::Exported};
            }
        }
        if (found.empty()) {
            return llvm::Error::success();
        }
        return dylib.define(llvm::orc::absoluteSymbols(std::move(found)));
    }

private:
    InProcessSymbolResolver resolve_;
};

bool Stopped(const std::atomic<bool>* stop) {
    return stop != nullptr && stop->load(std::memory_order_relaxed);
}

// Ends the parse at the next top-level declaration once the worker is asked to stop.
class StopPoint final : public clang::ASTConsumer {
public:
    explicit StopPoint(const std::atomic<bool>* stop) : stop_(stop) {}

    bool HandleTopLevelDecl(clang::DeclGroupRef) override { return !Stopped(stop_); }

private:
    const std::atomic<bool>* stop_;
};

// Clang's IR generation behind a stop point: the point comes first, so that no declaration
// after the stop reaches the code generator. A stop also cuts the lexer off, so that the parse
// of a long function ends at once (with errors that nobody reads).
class StoppableEmitAction final : public clang::EmitLLVMOnlyAction {
public:
    StoppableEmitAction(llvm::LLVMContext* context, const std::atomic<bool>* stop)
        : clang::EmitLLVMOnlyAction(context), stop_(stop) {}

protected:
    std::unique_ptr<clang::ASTConsumer> CreateASTConsumer(clang::CompilerInstance& compiler,
                                                          llvm::StringRef file) override {
        std::unique_ptr<clang::ASTConsumer> emit =
            clang::EmitLLVMOnlyAction::CreateASTConsumer(compiler, file);
        if (emit == nullptr || stop_ == nullptr) {
            return emit;
        }
        // The front end's set-up is half done here: a stop need not wait for the rest. No
        // consumer fails the action, and the caller sees the stop.
        if (Stopped(stop_)) {
            return nullptr;
        }
        clang::Preprocessor& preprocessor = compiler.getPreprocessor();
        preprocessor.setTokenWatcher([stop = stop_, &preprocessor](const clang::Token&) {
            // The current lexer of a preprocessor is always a Lexer: moved to the end of its
            // text, it answers the end of the file next.
            if (Stopped(stop) && preprocessor.getCurrentLexer() != nullptr) {
                auto* lexer = static_cast<clang::Lexer*>(preprocessor.getCurrentLexer());
                lexer->seek(static_cast<unsigned>(lexer->getBuffer().size()), true);
            }
        });
        std::vector<std::unique_ptr<clang::ASTConsumer>> consumers;
        consumers.push_back(std::make_unique<StopPoint>(stop_));
        consumers.push_back(std::move(emit));
        return std::make_unique<clang::MultiplexConsumer>(std::move(consumers));
    }

private:
    const std::atomic<bool>* stop_;
};

// The name of the module flag that marks a quick module for the code generator.
constexpr const char* kQuickFlag = "kestro-quick";
// The flag of a full module that a stop gives up while its machine code is made.
constexpr const char* kStoppableFlag = "kestro-stoppable";

// Whether `pass` is one of `names`.
bool Named(llvm::StringRef pass, llvm::ArrayRef<std::string_view> names) {
    for (std::string_view name : names) {
        if (pass == llvm::StringRef(name.data(), name.size())) {
            return true;
        }
    }
    return false;
}

// Decides which of the code generator's optional passes run on a full module. Some never do: the
// machine scheduler before register allocation, branch folding, loop strength reduction, the
// early hoisting of loop invariants, the sinking after register allocation, the shrinking of
// live ranges and the host's fix-ups of byte and word operations, of LEAs, of false
// dependencies, of execution domains and of store-to-load forwarding. On the units of the real
// programs compiled from their start, they cost a full module's code generation 8 to 9 % of its
// host instructions, and the generated code ran as many host instructions without them (within
// a fiftieth of a per cent, a quarter of a per cent more on one program) or fewer (1 to 2 % on
// three; on CoreMark, loop strength reduction most of that), its time the same within the
// noise. An out-of-order host reorders a block's instructions itself, and block placement,
// which stays, lays the blocks out.
// Once the worker is asked to stop, a stoppable module (the gate with the worker's stop) skips
// every optional pass: its machine code is correct but never runs, and only the passes that
// every function needs (instruction selection, register allocation, emission) are left, each at
// the cost of its least effort.
class FullCodeGate final : public llvm::OptPassGate {
public:
    explicit FullCodeGate(const std::atomic<bool>* stop) : stop_(stop) {}

    bool shouldRunPass(llvm::StringRef pass, llvm::StringRef) override {
        return !Stopped(stop_) && !LeftOut(pass);
    }
    bool isEnabled() const override { return true; }

private:
    static bool LeftOut(llvm::StringRef pass) {
        static constexpr std::string_view kPasses[] = {"Machine Instruction Scheduler",
                                                       "Control Flow Optimizer",
                                                       "X86 Byte/Word Instruction Fixup",
                                                       "X86 LEA Optimize",
                                                       "X86 LEA Fixup",
                                                       "BreakFalseDeps",
                                                       "X86 Execution Dependency Fix",
                                                       "X86 Avoid Store Forwarding Blocks",
                                                       "Live Range Shrink",
                                                       "Loop Strength Reduction",
                                                       "Early Machine Loop Invariant Code Motion",
                                                       "PostRA Machine Sink"};
        return Named(pass, kPasses);
    }

    const std::atomic<bool>* stop_;
};

// The analysis managers a pass pipeline runs with, registered with the builder and with one
// another.
struct PassAnalyses {
    explicit PassAnalyses(llvm::PassBuilder& builder) {
        builder.registerModuleAnalyses(modules);
        builder.registerCGSCCAnalyses(cgscc);
        builder.registerFunctionAnalyses(functions);
        builder.registerLoopAnalyses(loops);
        builder.crossRegisterProxies(loops, functions, cgscc, modules);
    }
    llvm::LoopAnalysisManager loops;
    llvm::FunctionAnalysisManager functions;
    llvm::CGSCCAnalysisManager cgscc;
    llvm::ModuleAnalysisManager modules;
};

// Rewrites what the fast instruction selector cannot select, so that it selects the whole of
// a quick module: for each block it cannot finish, the selection DAG selects the block again up
// to that instruction, which cost a quick module about a fifth of its code generation. Two
// things may remain after the quick passes: a `select` of two truth values with one constant
// arm (the `||` and `&&` of exit tests, as CFG simplification folds them; the quick passes no
// longer simplify the CFG, and where there is none the walk costs little), which becomes the
// `or` or `and` it means, and a `switch` (the entry and exit dispatch), which becomes compares
// and branches. Only the code generator sees the result, without further optimisation; the kept IR
// of the full compile is written before.
void PrepareForFastSelector(llvm::Module& module, llvm::TargetMachine& machine) {
    for (llvm::Function& function : module) {
        for (llvm::BasicBlock& block : function) {
            for (auto at = block.begin(); at != block.end();) {
                auto* select = llvm::dyn_cast<llvm::SelectInst>(&*at++);
                if (select == nullptr || !select->getType()->isIntegerTy(1)) {
                    continue;
                }
                const auto* if_true = llvm::dyn_cast<llvm::ConstantInt>(select->getTrueValue());
                const auto* if_false = llvm::dyn_cast<llvm::ConstantInt>(select->getFalseValue());
                llvm::Instruction* plain = nullptr;
                if (if_true != nullptr && if_true->isOne()) {
                    plain = llvm::BinaryOperator::CreateOr(select->getCondition(), select->getFalseValue(),
                                                           "", select->getIterator());
                } else if (if_false != nullptr && if_false->isZero()) {
                    plain = llvm::BinaryOperator::CreateAnd(select->getCondition(), select->getTrueValue(),
                                                            "", select->getIterator());
                }
                if (plain != nullptr) {
                    select->replaceAllUsesWith(plain);
                    select->eraseFromParent();
                }
            }
        }
    }
    llvm::PassBuilder builder(&machine);
    PassAnalyses analyses(builder);
    llvm::ModulePassManager passes;
    passes.addPass(llvm::createModuleToFunctionPassAdaptor(llvm::LowerSwitchPass()));
    passes.run(module, analyses.modules);
}

// Sets some of the code generator's switches, once a process (the switches are the code
// generator's own, and the plug-in's alone; one that a code generator lacks changes nothing):
// - the move of integer values into AVX-512 mask registers: generated code has no mask
//   operations for it to join, so on every unit measured it left the machine code as it was,
//   and it cost a full module's code generation some 8 %;
// - the list scheduler after register allocation, which orders each block's instructions
//   again for the host's pipeline: an out-of-order host reorders them itself, and without it
//   the full code of a long run took as long (its time in generated code the same within the
//   noise, its host instructions 0.04 % fewer) for some 4 % fewer host instructions of the
//   compiling thread. The scheduler heeds only a switch given a position on a command line;
// - common-subexpression elimination, loop-invariant code motion and copy propagation on
//   machine instructions, and the merging of identical block tails: the IR passes have done
//   what the first two find, and the merged tails only lengthen the paths that share them.
//   Without the four, the synchronous runs of coremark, huffbench, wikisort (Heron) and
//   picojpeg (Plover) took 2.4 to 2.5 % fewer host instructions in all, nearly all of it the
//   compiling thread's, with the same output, and their generated code ran 1.4 % fewer host
//   instructions on coremark and up to 0.8 % fewer on the others;
// and one that lowers more switches to a table: a unit's entry switch over its blocks' PCs,
// spread over its page, is too sparse for the usual threshold and became a tree of compares,
// which every entry into the unit walks. A table for a switch whose cases fill 3 % of their
// range cut the generated code's host instructions by 0.9 % on coremark and 2.5 % on nsichneu
// (less on wikisort and picojpeg), and the compiling thread's by a little.
void SetCodeGeneratorSwitches() {
    llvm::StringMap<llvm::cl::Option*>& options = llvm::cl::getRegisteredOptions();
    static constexpr std::pair<std::string_view, std::string_view> kSwitches[] = {
        {"disable-x86-domain-reassignment", "true"},
        {"post-RA-scheduler", "false"},
        {"disable-machine-cse", "true"},
        {"disable-machine-licm", "true"},
        {"disable-copyprop", "true"},
        {"enable-tail-merge", "false"},
        {"jump-table-density", "3"}};
    for (const auto& [name, value] : kSwitches) {
        auto at = options.find(llvm::StringRef(name.data(), name.size()));
        if (at != options.end()) {
            at->second->addOccurrence(1, at->first(), llvm::StringRef(value.data(), value.size()));
        }
    }
}

// The code generator's pass pipeline of one target machine, set up at its first module and run
// on every later one: setting it up (the instruction selector, the register allocator, the
// printer and the object streamer, some fifty passes) cost each quick compile about 0.7 M host
// instructions and each full one about 2 M. Every pass begins and ends each module on its own
// (the printer resets its streamer and assembler at the end, the machine-module information its
// machine-code context, and the machine functions go with their pass), so each module's object is
// the one a new pipeline would make. A second thread that meets the pipeline busy sets up its own.
class CodeGenerator {
public:
    explicit CodeGenerator(llvm::TargetMachine& machine) : machine_(machine) {}

    llvm::Expected<std::unique_ptr<llvm::MemoryBuffer>> operator()(llvm::Module& module) {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            return llvm::orc::SimpleCompiler(machine_)(module);
        }
        if (passes_ == nullptr) {
            auto passes = std::make_unique<llvm::legacy::PassManager>();
            llvm::MCContext* context = nullptr;
            if (machine_.addPassesToEmitMC(*passes, context, stream_)) {
                return llvm::make_error<llvm::StringError>("the target emits no machine code",
                                                           llvm::inconvertibleErrorCode());
            }
            passes_ = std::move(passes);
        }
        // The stream appends to the object, which the last module's buffer took.
        object_.clear();
        passes_->run(module);
        return std::make_unique<llvm::SmallVectorMemoryBuffer>(
            std::move(object_), module.getModuleIdentifier() + "-jitted-objectbuffer", false);
    }

private:
    llvm::TargetMachine& machine_;
    std::mutex mutex_;
    llvm::SmallVector<char, 0> object_;
    llvm::raw_svector_ostream stream_{object_};
    std::unique_ptr<llvm::legacy::PassManager> passes_;
};

// Machine code for the JIT: a quick module through a target machine without code-generation
// optimisation (the fast instruction selector and register allocator), any other through the
// default one. The JIT compiles on the thread that looks a symbol up, the worker's own.
class TieredCompiler final : public llvm::orc::IRCompileLayer::IRCompiler {
public:
    TieredCompiler(std::unique_ptr<llvm::TargetMachine> full, std::unique_ptr<llvm::TargetMachine> quick,
                   const std::atomic<bool>* stop)
        : IRCompiler(llvm::orc::irManglingOptionsFromTargetOptions(full->Options)), full_(std::move(full)),
          quick_(std::move(quick)), full_code_(*full_), quick_code_(*quick_), gate_(nullptr),
          stoppable_gate_(stop) {}

    llvm::Expected<std::unique_ptr<llvm::MemoryBuffer>> operator()(llvm::Module& module) override {
        if (module.getModuleFlag(kQuickFlag) != nullptr) {
            PrepareForFastSelector(module, *quick_);
            return quick_code_(module);
        }
        // The module's context goes with it once its object is made: the gate outlives it.
        module.getContext().setOptPassGate(module.getModuleFlag(kStoppableFlag) != nullptr ? stoppable_gate_
                                                                                           : gate_);
        return full_code_(module);
    }

private:
    std::unique_ptr<llvm::TargetMachine> full_;
    std::unique_ptr<llvm::TargetMachine> quick_;
    CodeGenerator full_code_;
    CodeGenerator quick_code_;
    FullCodeGate gate_;
    FullCodeGate stoppable_gate_;
};

// The IR of a quick module after its passes, waiting for the full compile of the same text.
struct ParsedText {
    std::string text;
    llvm::SmallVector<char, 0> bitcode;
    // The quick compile that kept it.
    uint64_t serial;
    // The module of a full compile given up in its passes (a preemption, or a stop), with the
    // context that owns it, and how many of the pipeline's passes had run on it to their end:
    // the retry goes on from the next one. Null: none.
    std::unique_ptr<llvm::LLVMContext> context;
    std::unique_ptr<llvm::Module> module;
    size_t passes_done = 0;
};

// Follows the passes of a pipeline run: those of the pipeline itself (the outermost ones), by
// number, through the passes nested in them. The first `resume` were run to their end by an
// earlier run that gave up: they and everything nested in them are skipped, where they may be.
// After a stop every pass that may be skipped is, and the few required ones are quick.
class PassProgress {
public:
    PassProgress(const std::atomic<bool>* stop, size_t resume)
        : stop_(stop), done_(resume), resume_(resume) {}

    void Register(llvm::PassInstrumentationCallbacks& callbacks) {
        callbacks.registerShouldRunOptionalPassCallback([this](llvm::StringRef, llvm::Any) {
            if (Stopped(stop_)) {
                return false;
            }
            return (depth_ == 0 ? next_ : current_) >= resume_;
        });
        callbacks.registerBeforeSkippedPassCallback([this](llvm::StringRef, llvm::Any) { Enter(false); });
        callbacks.registerBeforeNonSkippedPassCallback([this](llvm::StringRef, llvm::Any) { Enter(true); });
        callbacks.registerAfterPassCallback(
            [this](llvm::StringRef, llvm::Any, const llvm::PreservedAnalyses&) { Leave(); });
        callbacks.registerAfterPassInvalidatedCallback(
            [this](llvm::StringRef, const llvm::PreservedAnalyses&) { Leave(); });
    }

    // The outermost passes run to their end, counted from the first: each one after the
    // stop came is either skipped or cut short.
    size_t done() const { return done_; }

private:
    void Enter(bool runs) {
        if (depth_ == 0) {
            current_ = next_++;
        }
        if (runs) {
            ++depth_;
        }
    }

    void Leave() {
        --depth_;
        if (depth_ == 0 && !Stopped(stop_) && current_ + 1 > done_) {
            done_ = current_ + 1;
        }
    }

    const std::atomic<bool>* stop_;
    size_t done_;
    size_t resume_;
    size_t depth_ = 0;
    size_t next_ = 0;
    size_t current_ = 0;
};

// Quick modules whose IR is kept at most. Full compiles come oldest first, so the oldest
// quick modules are the ones kept; while that many wait, a quick compile pays nothing for a
// full compile that may never come (a run that keeps making code hot), and its full compile
// parses the text again.
constexpr size_t kParsedTexts = 16;

// One compiled module: its IR until installed, then the dylib and tracker of its code.
struct CompiledModule {
    llvm::orc::ThreadSafeModule module;
    llvm::orc::JITDylib* dylib = nullptr;
    llvm::orc::ResourceTrackerSP tracker;
    // A quick module's name and the serial of the IR it kept (0: none), which goes with it
    // when the module is freed before its full compile (dropped, or never installed).
    std::string name;
    uint64_t kept = 0;
    // A full module that a stop gives up until its code is installed.
    bool stoppable = false;
};

class LlvmJit final : public InProcessJit {
public:
    LlvmJit(std::unique_ptr<llvm::orc::LLJIT> jit, std::unique_ptr<llvm::TargetMachine> machine,
            const InProcessJitConfig& config)
        : jit_(std::move(jit)), machine_(std::move(machine)), variant_(config.variant), stop_(config.stop) {
        llvm::orc::ExecutionSession& session = jit_->getExecutionSession();
        runtime_ = &session.createBareJITDylib("kestro-runtime");
        runtime_->addGenerator(std::make_unique<RuntimeGenerator>(config.resolve));
    }

    ~LlvmJit() override = default;

    void* Compile(const char* name, const char* text, size_t size, bool may_give_up, bool quick,
                  const TextOnward* onward, std::string* error) override {
        const std::atomic<bool>* stop = may_give_up ? stop_ : nullptr;
        // Setting up the front end alone takes milliseconds, which a stop need not wait for.
        if (Stopped(stop)) {
            return GiveUp(CompilePhase::kFrontEnd, error);
        }
        PhaseScope scope(phase_, CompilePhase::kFrontEnd);
        // A context per module: types and constants of one module are freed with it, so a run
        // that translates pages again and again does not grow.
        auto context = std::make_unique<llvm::LLVMContext>();
        const std::string_view source(text, size);
        size_t resume = 0;
        std::unique_ptr<llvm::Module> module = quick ? nullptr : Reparse(name, source, &context, &resume);
        if (module == nullptr) {
            module = Parse(name, text, size, stop, *context, error);
        }
        // A module cut short by a stop is incomplete, whatever the parse answered. One that an
        // earlier full compile gave up (`resume`) was not parsed: it goes back for the next try.
        if (Stopped(stop)) {
            if (resume != 0 && module != nullptr) {
                KeepGivenUp(name, source, std::move(context), std::move(module), resume);
            }
            return GiveUp(CompilePhase::kFrontEnd, error);
        }
        if (module == nullptr) {
            // An empty reason would read as a stop.
            if (error->empty()) {
                *error = "the compiler gave no reason";
            }
            return nullptr;
        }
        module->setDataLayout(jit_->getDataLayout());
        module->setTargetTriple(jit_->getTargetTriple().str());
        UseChainConvention(*module);
        // Full code goes on to the next unit as the first tier's does (a module given up in its
        // passes has its exits already); quick IR, kept for the full compile, never has them.
        if (onward != nullptr && !quick) {
            GoOnwardAtReturns(*module, *onward);
        }
        phase_.store(CompilePhase::kPasses, std::memory_order_relaxed);
        const size_t passes_done = Optimise(*module, stop, quick, resume);
        if (Stopped(stop)) {
            if (!quick) {
                KeepGivenUp(name, source, std::move(context), std::move(module), passes_done);
            }
            return GiveUp(CompilePhase::kPasses, error);
        }
        auto* compiled = new CompiledModule;
        if (quick) {
            // The quick passes are the full pipeline's first ones: the full compile goes on from
            // here, without the front end, and what it keeps is small.
            compiled->kept = Keep(name, source, *module);
            if (compiled->kept != 0) {
                compiled->name = name;
            }
            module->addModuleFlag(llvm::Module::Warning, kQuickFlag, 1);
        } else {
            // A full compile that gave up at a stop or a preemption keeps the IR for its retry.
            parsed_.erase(name);
            if (stop != nullptr) {
                compiled->stoppable = true;
                module->addModuleFlag(llvm::Module::Warning, kStoppableFlag, 1);
            }
        }
        compiled->module = llvm::orc::ThreadSafeModule(std::move(module), std::move(context));
        return compiled;
    }

    void* CompileDirect(const char* name, const DirectUnit& unit, std::string* error) override {
        auto context = std::make_unique<llvm::LLVMContext>();
        std::unique_ptr<llvm::Module> module = BuildDirectModule(name, unit, *context, error);
        if (module == nullptr) {
            return nullptr;
        }
        module->setDataLayout(jit_->getDataLayout());
        module->setTargetTriple(jit_->getTargetTriple().str());
        UseChainConvention(*module);
        // The budget and the next PC live in allocas until promotion, as the C text's locals.
        Optimise(*module, nullptr, true, 0);
        // Nothing is kept: the full compile parses the unit's text.
        auto* compiled = new CompiledModule;
        module->addModuleFlag(llvm::Module::Warning, kQuickFlag, 1);
        compiled->module = llvm::orc::ThreadSafeModule(std::move(module), std::move(context));
        return compiled;
    }

    void* Install(void* handle, const char* symbol, std::string* error) override {
        auto* compiled = static_cast<CompiledModule*>(handle);
        // The optimised module is ready; its machine code, the rest of the compile, is not made.
        if (compiled->stoppable && Stopped(stop_)) {
            return GiveUp(CompilePhase::kCodeGeneration, error);
        }
        PhaseScope scope(phase_, compiled->stoppable ? CompilePhase::kCodeGeneration : CompilePhase::kIdle);
        if (compiled->dylib == nullptr) {
            auto dylib = jit_->createJITDylib("kestro-module-" + std::to_string(next_dylib_++));
            if (!dylib) {
                *error = ErrorText(dylib.takeError());
                return nullptr;
            }
            compiled->dylib = &*dylib;
            compiled->dylib->addToLinkOrder(*runtime_);
            compiled->tracker = compiled->dylib->createResourceTracker();
            if (llvm::Error failed = jit_->addIRModule(compiled->tracker, std::move(compiled->module))) {
                *error = ErrorText(std::move(failed));
                return nullptr;
            }
        }
        auto address = jit_->lookup(*compiled->dylib, symbol);
        if (!address) {
            *error = ErrorText(address.takeError());
            return nullptr;
        }
        // Made while the stop came, maybe with passes skipped: the caller frees it.
        if (compiled->stoppable && Stopped(stop_)) {
            return GiveUp(CompilePhase::kCodeGeneration, error);
        }
        compiled->stoppable = false;
        return address->toPtr<void*>();
    }

    CompilePhase Phase() const override { return phase_.load(std::memory_order_relaxed); }
    CompilePhase GivenUpIn() const override { return given_up_in_.load(std::memory_order_relaxed); }

    void Release(void* handle) override {
        auto* compiled = static_cast<CompiledModule*>(handle);
        // Its full compile will not come; a later module of the same name may have kept its own.
        if (compiled->kept != 0) {
            auto at = parsed_.find(compiled->name);
            if (at != parsed_.end() && at->second.serial == compiled->kept) {
                parsed_.erase(at);
            }
        }
        if (compiled->tracker) {
            llvm::consumeError(compiled->tracker->remove());
        }
        if (compiled->dylib != nullptr) {
            llvm::consumeError(jit_->getExecutionSession().removeJITDylib(*compiled->dylib));
        }
        delete compiled;
    }

private:
    // Sets the phase for a scope, and the idle phase at its end.
    class PhaseScope {
    public:
        PhaseScope(std::atomic<CompilePhase>& phase, CompilePhase now) : phase_(phase) {
            phase_.store(now, std::memory_order_relaxed);
        }
        ~PhaseScope() { phase_.store(CompilePhase::kIdle, std::memory_order_relaxed); }
        PhaseScope(const PhaseScope&) = delete;
        PhaseScope& operator=(const PhaseScope&) = delete;

    private:
        std::atomic<CompilePhase>& phase_;
    };

    // A compile or install given up at a stop in `phase`: null, with no reason.
    void* GiveUp(CompilePhase phase, std::string* error) {
        given_up_in_.store(phase, std::memory_order_relaxed);
        error->clear();
        return nullptr;
    }

    std::unique_ptr<llvm::Module> Parse(const char* name, const char* text, size_t size,
                                        const std::atomic<bool>* stop, llvm::LLVMContext& context,
                                        std::string* error) {
        std::string messages;
        llvm::raw_string_ostream out(messages);
        const std::string file = std::string(name) + ".c";
        const std::string triple = jit_->getTargetTriple().str();
        // The front end alone: the pipeline below optimises. Wrapping signed arithmetic and no
        // type-based aliasing, as the external back ends compile the same text. Like Clang's own
        // driver in a release build, the front end names no IR value and leaves the module
        // unverified: nobody reads the names, and the verifier costs time on every module. No
        // lifetime markers: the generated locals are scalars that become registers, and each
        // statement expression's markers cost IR, passes and the quick code's spills (a quick
        // module's compile 3 % more host instructions and its code 5 to 7 %, the same full code).
        // No predefined macros: the text uses none, and lexing their definitions ahead of every
        // text cost each compile about 1.6 M host instructions (2 %).
        const std::vector<const char*> args = {"-triple",
                                               triple.c_str(),
                                               "-discard-value-names",
                                               "-disable-llvm-verifier",
                                               "-disable-lifetime-markers",
                                               "-x",
                                               "c",
                                               "-O2",
                                               "-disable-llvm-passes",
                                               "-fwrapv",
                                               "-relaxed-aliasing",
                                               "-mrelocation-model",
                                               "pic",
                                               "-pic-level",
                                               "2",
                                               "-w",
                                               "-undef",
                                               file.c_str()};
        clang::CompilerInstance compiler;
        compiler.createDiagnostics(new clang::TextDiagnosticPrinter(out, &compiler.getDiagnosticOpts()),
                                   true);
        auto invocation = std::make_shared<clang::CompilerInvocation>();
        if (!clang::CompilerInvocation::CreateFromArgs(*invocation, args, compiler.getDiagnostics())) {
            *error = "the compiler invocation was refused: " + out.str();
            return nullptr;
        }
        if (Stopped(stop)) {
            return nullptr;
        }
        // The text is the file: no copy, no file on disk. The whole of it, the declarations every
        // text begins with (State, the runtime's functions) included: precompiled once and read
        // back into each module instead, they saved a full compile only about 1 M of its 210 M
        // host instructions (0.5 %): each module still reads the State type back, field by field,
        // and looks up every name it uses there, which costs two thirds of what the parse did.
        invocation->getPreprocessorOpts().addRemappedFile(
            file, llvm::MemoryBuffer::getMemBuffer(llvm::StringRef(text, size), file, false).release());
        compiler.setInvocation(std::move(invocation));
        // "1 error generated." and the like belong with the messages, not on the standard error.
        compiler.setVerboseOutputStream(std::make_unique<llvm::raw_null_ostream>());
        StoppableEmitAction action(&context, stop);
        if (!compiler.ExecuteAction(action)) {
            *error = out.str();
            return nullptr;
        }
        std::unique_ptr<llvm::Module> module = action.takeModule();
        if (module == nullptr) {
            *error = out.str();
        }
        return module;
    }

    // Keeps the IR of a quick module for its full compile; the serial of what was kept, or 0
    // when as many modules as are kept wait already.
    uint64_t Keep(const std::string& name, std::string_view text, const llvm::Module& module) {
        auto at = parsed_.find(name);
        if (at == parsed_.end()) {
            if (parsed_.size() >= kParsedTexts) {
                return 0;
            }
            at = parsed_.try_emplace(name).first;
        }
        ParsedText& kept = at->second;
        kept.module.reset();
        kept.context.reset();
        kept.text.assign(text);
        kept.bitcode.clear();
        llvm::raw_svector_ostream out(kept.bitcode);
        llvm::WriteBitcodeToFile(module, out);
        kept.serial = ++next_serial_;
        return kept.serial;
    }

    // The IR that the quick compile of the same name and text made; null when there is none.
    // Module numbers restart after a removal, so the name alone does not identify the text.
    // A full compile given up in its passes left its module instead, in a context of its own,
    // which then replaces `context`, and the number of passes the pipeline goes on after in
    // `resume`.
    std::unique_ptr<llvm::Module> Reparse(const std::string& name, std::string_view text,
                                          std::unique_ptr<llvm::LLVMContext>* context, size_t* resume) {
        auto at = parsed_.find(name);
        if (at == parsed_.end() || at->second.text != text) {
            return nullptr;
        }
        if (at->second.module != nullptr) {
            *context = std::move(at->second.context);
            *resume = at->second.passes_done;
            return std::move(at->second.module);
        }
        const llvm::StringRef bitcode(at->second.bitcode.data(), at->second.bitcode.size());
        auto module = llvm::parseBitcodeFile(llvm::MemoryBufferRef(bitcode, name), **context);
        if (!module) {
            llvm::consumeError(module.takeError());
            return nullptr;
        }
        return std::move(*module);
    }

    // Keeps the module of a full compile given up in its passes for the retry, which goes on
    // from there: every pass either ran whole or not at all, so the module is sound, optimised
    // part of the way. Only for a text whose quick IR is kept (the retry's text is compared with
    // it); a module cut short by a stop while it was parsed never gets here.
    void KeepGivenUp(const std::string& name, std::string_view text,
                     std::unique_ptr<llvm::LLVMContext> context, std::unique_ptr<llvm::Module> module,
                     size_t passes_done) {
        auto at = parsed_.find(name);
        if (at == parsed_.end() || at->second.text != text) {
            // The module goes before the context that owns its types, whatever the order in
            // which the arguments would be destroyed.
            module.reset();
            return;
        }
        // The module goes before the context that owns its types.
        at->second.module.reset();
        at->second.context = std::move(context);
        at->second.module = std::move(module);
        at->second.passes_done = passes_done;
    }

    // Passes of the full pipeline left out. The first ones find nothing to do in a unit: its
    // functions are internal, call nothing through a pointer and share no global the module could
    // fold, and its loops are the guest's, with accessor calls and early exits in them; the sparse
    // constant propagation of one function and the merge of a diamond's loads and stores find
    // nothing that GVN and InstCombine leave. Measured on the units of long runs and of the real
    // programs compiled from their start, the machine code without them was the same to the byte.
    // Value propagation by ranges changes some blocks' code, but the generated code of real
    // programs runs as many host instructions without it (within a hundredth of a per cent,
    // either way): GVN, jump threading and InstCombine find the same facts. Together some 4 % less
    // of a full compile's time. The last four (the interprocedural constant propagation, dead
    // store elimination, reassociation and bit-tracking dead-code elimination) change a few
    // instructions, and the rest of the pipeline finds the same: the synchronous runs of
    // coremark, huffbench and wikisort (Heron) and of picojpeg and nsichneu (Plover) took 3.5 to
    // 4.4 % fewer host instructions without them, with the same output, and their generated code
    // ran as many or up to 0.5 % fewer. Any left out is still sound: each of them only optimises.
    static bool LeftOut(llvm::StringRef name) {
        static constexpr std::string_view kPasses[] = {"CalledValuePropagationPass",
                                                       "GlobalOptPass",
                                                       "InferFunctionAttrsPass",
                                                       "PostOrderFunctionAttrsPass",
                                                       "ReversePostOrderFunctionAttrsPass",
                                                       "CallSiteSplittingPass",
                                                       "LoopIdiomRecognizePass",
                                                       "LoopDeletionPass",
                                                       "LoopInstSimplifyPass",
                                                       "LoopUnrollPass",
                                                       "ConstraintEliminationPass",
                                                       "MemCpyOptPass",
                                                       "VectorCombinePass",
                                                       "InferAlignmentPass",
                                                       "DivRemPairsPass",
                                                       "ADCEPass",
                                                       "SCCPPass",
                                                       "MergedLoadStoreMotionPass",
                                                       "CorrelatedValuePropagationPass",
                                                       "IPSCCPPass",
                                                       "DSEPass",
                                                       "ReassociatePass",
                                                       "BDCEPass"};
        return Named(name, kPasses);
    }

    // Runs of a pass that come again later in the full pipeline, left out, counted per function
    // from 0: InstCombine's third to fifth (the ones after the loop passes, after GVN and at the
    // end of the inliner's walk) and its last two (with only scalar replacement between them),
    // the fourth and the last CFG simplification (after tail-call elimination in the inliner's
    // walk, and at the end) and the third scalar replacement of aggregates (after the loop
    // passes of the inliner's walk). What they would find, the runs before and after them take.
    // Left out one by one and together, on the units of long runs and of the real programs
    // compiled from their start, the machine code was the same to the byte but for a few units
    // of other programs whose code InstCombine's third and fifth runs change (the generated code
    // of seven programs runs as many host instructions, or fewer, without them), and the passes
    // took some 21 % fewer host instructions; every other run of these passes changes some
    // units' code.
    class RepeatedRuns {
    public:
        // Whether the pass that is asked to run on `ir` now is a run left out.
        bool LeftOut(llvm::StringRef name, const llvm::Any& ir) {
            const auto* function = llvm::any_cast<const llvm::Function*>(&ir);
            if (function == nullptr) {
                return false;
            }
            for (size_t pass = 0; pass < std::size(kRuns); ++pass) {
                if (name == llvm::StringRef(kRuns[pass].name.data(), kRuns[pass].name.size())) {
                    const unsigned run = runs_[*function][pass]++;
                    return run < 32 && (kRuns[pass].left_out >> run & 1) != 0;
                }
            }
            return false;
        }

    private:
        struct Runs {
            std::string_view name;
            // Bit n: the run n on a function.
            uint32_t left_out;
        };
        static constexpr Runs kRuns[] = {{"InstCombinePass", 1U << 2 | 1U << 3 | 1U << 4 | 1U << 6 | 1U << 7},
                                         {"SimplifyCFGPass", 1U << 3 | 1U << 7},
                                         {"SROAPass", 1U << 2}};
        std::unordered_map<const llvm::Function*, std::array<unsigned, std::size(kRuns)>> runs_;
    };

    // The full pipeline without the loop vectorizer: a unit's loops are the guest's, with
    // accessor calls and early exits in them, and on the units of long runs it vectorised none
    // (the same machine code, a few per cent of the passes' time). The quick list has no loop
    // passes.
    static llvm::PipelineTuningOptions Tuning(bool quick) {
        llvm::PipelineTuningOptions tuning;
        if (!quick) {
            tuning.LoopVectorization = false;
            tuning.LoopInterleaving = false;
        }
        return tuning;
    }

    // Runs the pipeline, its first `resume` passes left out (run by a compile that gave up);
    // the number of its passes run to their end.
    size_t Optimise(llvm::Module& module, const std::atomic<bool>* stop, bool quick, size_t resume) {
        PassProgress progress(stop, resume);
        llvm::PassInstrumentationCallbacks instrumentation;
        const bool followed = stop != nullptr || resume != 0;
        if (followed) {
            progress.Register(instrumentation);
        }
        const bool leaves_out = !quick && variant_ == 0;
        // A resumed compile does not see the runs of the passes before it, so it cannot count
        // them: it runs every later one.
        RepeatedRuns repeated;
        if (leaves_out && resume == 0) {
            instrumentation.registerShouldRunOptionalPassCallback(
                [&repeated](llvm::StringRef name, llvm::Any ir) { return !repeated.LeftOut(name, ir); });
        }
        if (leaves_out) {
            // Skipped, not taken out of the list: the passes keep their numbers for a resume.
            instrumentation.registerShouldRunOptionalPassCallback(
                [](llvm::StringRef name, llvm::Any) { return !LeftOut(name); });
        }
        llvm::PassBuilder builder(machine_.get(), Tuning(quick), std::nullopt,
                                  followed || leaves_out ? &instrumentation : nullptr);
        PassAnalyses analyses(builder);
        llvm::ModulePassManager passes;
        if (quick) {
            // Locals into registers, nothing more. Measured on real units against scalar
            // replacement, common-subexpression elimination and CFG simplification (the quick
            // list before): a quick compile costs 5 to 8 % fewer host instructions and its code
            // runs 5 to 10 % fewer, since the fast register allocator spills every value that
            // lives across a block, and the merged values and blocks make more of those. The
            // generated locals are scalars (an aggregate's address only goes to a call), which
            // promotion alone handles.
            llvm::FunctionPassManager functions_passes;
            functions_passes.addPass(llvm::PromotePass());
            passes.addPass(llvm::createModuleToFunctionPassAdaptor(std::move(functions_passes)));
        } else {
            // Code with timing models is long and branchy: the lighter pipeline keeps its
            // compile time down.
            passes = builder.buildPerModuleDefaultPipeline(variant_ == 0 ? llvm::OptimizationLevel::O3
                                                                         : llvm::OptimizationLevel::O1);
        }
        passes.run(module, analyses.modules);
        return progress.done();
    }

    std::unique_ptr<llvm::orc::LLJIT> jit_;
    std::unique_ptr<llvm::TargetMachine> machine_;
    int variant_;
    const std::atomic<bool>* stop_;
    llvm::orc::JITDylib* runtime_ = nullptr;
    uint64_t next_dylib_ = 0;
    std::unordered_map<std::string, ParsedText> parsed_;
    uint64_t next_serial_ = 0;
    std::atomic<CompilePhase> phase_{CompilePhase::kIdle};
    std::atomic<CompilePhase> given_up_in_{CompilePhase::kIdle};
};

} // namespace

} // namespace kestro::translate

extern "C" __attribute__((visibility("default"))) kestro::translate::InProcessJit*
kestro_create_in_process_jit(const kestro::translate::InProcessJitConfig* config, std::string* error) {
    if (config->interface != kestro::translate::kInProcessJitInterface) {
        *error = "the in-process compiler was built for another build of the simulator";
        return nullptr;
    }
    static std::once_flag once;
    std::call_once(once, [] {
        llvm::InitializeNativeTarget();
        llvm::InitializeNativeTargetAsmPrinter();
        llvm::InitializeNativeTargetAsmParser();
        kestro::translate::SetCodeGeneratorSwitches();
    });
    auto host = llvm::orc::JITTargetMachineBuilder::detectHost();
    if (!host) {
        *error = kestro::translate::ErrorText(host.takeError());
        return nullptr;
    }
    // The selection DAG, not the fast instruction selector: the fast one compiles a module in
    // about a tenth less time, but its memory accesses take some 10% more host instructions,
    // which a long run pays many times over.
    host->setCodeGenOptLevel(llvm::CodeGenOptLevel::Default);
    auto machine = host->createTargetMachine();
    if (!machine) {
        *error = kestro::translate::ErrorText(machine.takeError());
        return nullptr;
    }
    // The code generator of quick modules: no code-generation optimisation. The small code
    // model, under which the fast instruction selector can select a call (the host's builder,
    // copied here before the JIT sets it up for its linker, would leave the large model, which
    // makes it hand every block with a call to the selection DAG): the linker places a module's
    // code, data and the stubs for calls to the simulator in one allocation, and reaches the
    // simulator through the stubs. Full code gets the small model from the builder the JIT
    // hands to the compile function.
    llvm::orc::JITTargetMachineBuilder quick_host = *host;
    quick_host.setCodeGenOptLevel(llvm::CodeGenOptLevel::None);
    quick_host.setCodeModel(llvm::CodeModel::Small);
    // Every branch in its long form: the assembler then lays the code out once, without
    // relaxing branches over and over (a quick compile 1 % fewer host instructions; the quick
    // code runs the same instructions, a few bytes longer).
    quick_host.getOptions().MCOptions.MCRelaxAll = true;
    // No platform: generated code has no static constructors, destructors or `atexit` calls to
    // run, and the generic one gave every module's JITDylib a module of its own helpers and
    // scanned every module for constructors.
    auto jit = llvm::orc::LLJITBuilder()
                   .setJITTargetMachineBuilder(std::move(*host))
                   .setPlatformSetUp(llvm::orc::setUpInactivePlatform)
                   .setCompileFunctionCreator(
                       [quick_host, stop = config->stop](llvm::orc::JITTargetMachineBuilder full_host) mutable
                       -> llvm::Expected<std::unique_ptr<llvm::orc::IRCompileLayer::IRCompiler>> {
                           auto full = full_host.createTargetMachine();
                           if (!full) {
                               return full.takeError();
                           }
                           auto quick = quick_host.createTargetMachine();
                           if (!quick) {
                               return quick.takeError();
                           }
                           return std::make_unique<kestro::translate::TieredCompiler>(
                               std::move(*full), std::move(*quick), stop);
                       })
                   .create();
    if (!jit) {
        *error = kestro::translate::ErrorText(jit.takeError());
        return nullptr;
    }
    return new kestro::translate::LlvmJit(std::move(*jit), std::move(*machine), *config);
}
