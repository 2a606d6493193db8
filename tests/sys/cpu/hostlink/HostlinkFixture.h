#ifndef KESTRO_TESTS_SYS_CPU_HOSTLINK_HOSTLINKFIXTURE_H
#define KESTRO_TESTS_SYS_CPU_HOSTLINK_HOSTLINKFIXTURE_H

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "arch/conf/CpuOptions.h"
#include "log/Logger.h"
#include "support/Encoder.h"
#include "support/TestCore.h"
#include "sys/cpu/exu/ExecutionEngineInterface.h"
#include "sys/cpu/hostlink/HostlinkInterface.h"

namespace kestro::sys::cpu::testing {

namespace enc = kestro::test;

// A target program: instruction parcels from a start address on, each 32-bit word (and long
// immediate) as its parcel of bits 31..16 first.
class TargetProgram {
public:
    explicit TargetProgram(uint32_t start) : start_(start) {}
    TargetProgram& Op(uint32_t word) {
        parcels_.push_back(static_cast<uint16_t>(word >> 16));
        parcels_.push_back(static_cast<uint16_t>(word));
        return *this;
    }
    TargetProgram& Op16(uint32_t word) {
        parcels_.push_back(static_cast<uint16_t>(word >> 16));
        return *this;
    }
    // mov r, value (a long immediate).
    TargetProgram& Mov(uint32_t reg, uint32_t value) {
        return Op(enc::Rrr(enc::op::kMov, 0, reg, 62)).Op(value);
    }
    TargetProgram& MovReg(uint32_t to, uint32_t from) { return Op(enc::Rrr(enc::op::kMov, 0, to, from)); }
    // A system call: the call number, up to three arguments, then swi.
    TargetProgram& Syscall(uint32_t number, std::initializer_list<uint32_t> arguments) {
        Mov(8, number);
        uint32_t reg = 0;
        for (uint32_t a : arguments) {
            Mov(reg++, a);
        }
        return Swi();
    }
    TargetProgram& Swi() { return Op(enc::Zop(enc::zop::kSwi, 1, 0)); }
    // flag 1: the core halts.
    TargetProgram& Halt() { return Op(enc::Rru6(enc::op::kFlag, 0, 0, 1)); }
    uint32_t Here() const { return start_ + 2 * static_cast<uint32_t>(parcels_.size()); }
    uint32_t start() const { return start_; }
    const std::vector<uint16_t>& parcels() const { return parcels_; }

private:
    uint32_t start_;
    std::vector<uint16_t> parcels_;
};

// A file in a temporary folder of its own, removed with the folder afterwards.
class TemporaryFolder {
public:
    TemporaryFolder() {
        char pattern[] = "/tmp/kestro-hostlink-XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made != nullptr ? made : "";
    }
    ~TemporaryFolder() {
        if (!path_.empty()) {
            RemoveTree(path_);
        }
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    bool ok() const { return !path_.empty(); }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    static bool Write(const std::string& path, const std::string& text) {
        FILE* f = fopen(path.c_str(), "wb");
        if (f == nullptr) {
            return false;
        }
        const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
        return fclose(f) == 0 && ok;
    }
    static std::string Read(const std::string& path) {
        std::string text;
        FILE* f = fopen(path.c_str(), "rb");
        if (f == nullptr) {
            return "<missing>";
        }
        for (int c = fgetc(f); c != EOF; c = fgetc(f)) {
            text.push_back(static_cast<char>(c));
        }
        fclose(f);
        return text;
    }

private:
    // The folder holds only the files and empty folders the tests made.
    static void RemoveTree(const std::string& path) {
        if (DIR* dir = opendir(path.c_str())) {
            while (const dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") {
                    const std::string full = path + "/" + name;
                    if (unlink(full.c_str()) != 0) {
                        rmdir(full.c_str());
                    }
                }
            }
            closedir(dir);
        }
        rmdir(path.c_str());
    }

    std::string path_;
};

// A running core of one family with shared memory, executing in the debug interpreter, and a
// temporary folder for the files its calls touch.
class HostlinkCoreFixture : public test::TestCore {
public:
    static constexpr uint32_t kData = 0x20000;
    static constexpr int kBudget = 200000;

    void Start(const test::Family& family = test::FamilyNamed("Wren10"), const Tweak& tweak = nullptr) {
        fast_ = false;
        TestCore::Start(family, tweak);
        UseEngine(exu::ExecutionEngineInterface::kDebugInterpreter);
        ASSERT_TRUE(folder_.ok());
    }
    // The core's options as the properties set them, then reconfigured as after a property.
    arch::conf::CpuOptions& Cpu() { return const_cast<arch::conf::CpuOptions&>(core_->cpu_options()); }
    void Reconfigure() {
        core_->ConfigureOptions();
        core_->hostlink(hostlink::HostlinkInterface::kGnu)->Configure(core_);
        core_->hostlink(hostlink::HostlinkInterface::kCorvid)->Configure(core_);
    }
    // The logger the core's hostlink reports into.
    log::Logger* CoreLogger() {
        return core_->logger() != nullptr ? core_->logger() : log::Logger::GetInstance();
    }

    void Load(const TargetProgram& program) {
        Parcels(program.start(), program.parcels());
        SetPc(program.start());
    }
    // From now on the fast engine runs the program, through the interpreter's run loop.
    void UseFastEngine() {
        UseEngine(exu::ExecutionEngineInterface::kFastInterpreter);
        fast_ = true;
    }
    // Runs until the core halts; false when the budget ran out first.
    bool RunProgram() {
        if (fast_) {
            return !core_->RunInInterpreter(kBudget);
        }
        for (int i = 0; i < kBudget; ++i) {
            if (!core_->current_engine()->Execute()) {
                return true;
            }
        }
        return false;
    }
    void FillText(uint32_t address, const std::string& text) {
        Fill(address, std::vector<uint8_t>(text.c_str(), text.c_str() + text.size() + 1));
    }

    TemporaryFolder folder_;
    bool fast_ = false;
};

// Puts a host descriptor (0 or 1) onto a file for the lifetime of the object and puts the
// original back afterwards.
class DescriptorRedirect {
public:
    DescriptorRedirect(int descriptor, const std::string& path, bool output) : descriptor_(descriptor) {
        fflush(stdout);
        saved_ = dup(descriptor_);
        const int file =
            open(path.c_str(), output ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY | O_NOCTTY, 0600);
        ok_ = saved_ >= 0 && file >= 0 && dup2(file, descriptor_) == descriptor_;
        if (file >= 0) {
            close(file);
        }
    }
    ~DescriptorRedirect() {
        fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, descriptor_);
            close(saved_);
        }
    }
    DescriptorRedirect(const DescriptorRedirect&) = delete;
    DescriptorRedirect& operator=(const DescriptorRedirect&) = delete;
    bool ok() const { return ok_; }

private:
    int descriptor_;
    int saved_ = -1;
    bool ok_ = false;
};

} // namespace kestro::sys::cpu::testing

#endif
