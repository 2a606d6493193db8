#ifndef KESTRO_SYS_CONNECT_CONNECT_H
#define KESTRO_SYS_CONNECT_CONNECT_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "util/Thread.h"

namespace kestro::arch {
class ConnectArch;
class ModuleArch;
class SystemArch;
} // namespace kestro::arch

namespace kestro::log {
class Logger;
}

namespace kestro::sys {
class System;
namespace cpu {
class Processor;
}
} // namespace kestro::sys

namespace kestro::sys::connect {

// ZornLink, the interconnect of the cores of one module: inter-core interrupts, hardware
// semaphores, a shared message SRAM, a free-running global counter and the distribution of
// common (external and software-generated) interrupts to the cores. A core reaches it through
// its command (0x600), write-data (0x601) and read-back (0x602) auxiliary registers and reads
// its configuration from the build registers 0xD0 to 0xD5.
//
// Every register access and every external assert or rescind runs under the register mutex,
// and the cores' interrupt lines are driven while it is held; the interrupt units accept lines
// from any thread. Core registration has a mutex of its own.
class Connect {
public:
    static constexpr uint32_t kCommand = 0x600;
    static constexpr uint32_t kWriteData = 0x601;
    static constexpr uint32_t kReadBack = 0x602;
    static constexpr uint32_t kFirstBuildRegister = 0xD0;
    static constexpr uint32_t kBuildRegisterCount = 6;
    // The distribution unit's slots; a common interrupt at or above this (or cirqnum) is ignored.
    static constexpr uint32_t kCommonInterrupts = 128;

    // Command codes by name, with their names as the log prints them.
    static const std::map<uint32_t, const char*> CmdStrMap;
    static const char* CommandToString(uint32_t code);

    Connect(const arch::ModuleArch& module, System* system);
    ~Connect();
    Connect(const Connect&) = delete;
    Connect& operator=(const Connect&) = delete;

    // Routes the core's ZornLink auxiliary registers here with its number. False (logged) for
    // a number outside the system or already taken.
    bool RegisterCore(uint32_t number, cpu::Processor* core);
    // True; a register number the core never routes here is an impossible case.
    bool AuxRegRead(uint32_t core, uint32_t aux, uint32_t* value);
    bool AuxRegWrite(uint32_t core, uint32_t aux, uint32_t value);
    // An external source raises or drops common interrupt `line`. False without a
    // distribution unit or for a line outside it.
    bool AssertExternalInterrupt(uint32_t line);
    bool RescindExternalInterrupt(uint32_t line);

    uint32_t build_register(uint32_t index) const { return build_[index]; }

private:
    class CorePort;
    struct CommonInterrupt {
        uint32_t mode = 0;
        uint32_t destination = 0;
        uint32_t delivered = 0;
        uint32_t status = 0;
        uint8_t masked = 0;
    };

    void Command(uint32_t n, uint32_t value);
    bool InterCoreCommand(uint32_t n, uint32_t code, uint32_t p);
    bool SemaphoreCommand(uint32_t n, uint32_t code, uint32_t p);
    bool SramCommand(uint32_t n, uint32_t code, uint32_t p);
    bool CounterCommand(uint32_t n, uint32_t code);
    bool DistributionCommand(uint32_t n, uint32_t code, uint32_t p);
    void DriveInterCoreInterrupt(uint32_t target);
    // Software assert with `source` = core number + 1; external with source 0.
    void AssertCommonInterrupt(uint32_t i, bool software, uint32_t source);
    void WithdrawCommonInterrupt(uint32_t i, bool software, uint32_t acknowledger);
    void Deliver(uint32_t i, uint32_t core);
    void TakeBack(uint32_t i, uint32_t core);
    void DriveCoreLine(uint32_t core, uint32_t line, bool assert);
    uint32_t SramWord(uint32_t offset) const;
    void SetSramWord(uint32_t offset, uint32_t value);
    // Cores below the module's count that the system has.
    uint32_t CoreLimit() const;

    uint32_t system_core_count_;
    uint32_t module_core_count_;
    const arch::SystemArch* system_arch_;
    const arch::ModuleArch* module_arch_;
    const arch::ConnectArch* connect_arch_;
    System* system_;
    std::vector<cpu::Processor*> cores_;
    std::vector<std::unique_ptr<CorePort>> ports_;
    concurrent::Mutex registration_mutex_;
    concurrent::Mutex register_mutex_;
    bool sram_present_ = false;
    uint32_t sram_size_ = 0;
    uint32_t sram_mask_ = 0;
    std::vector<uint8_t> sram_;
    std::vector<uint32_t> command_;
    std::vector<uint32_t> write_data_;
    std::vector<uint32_t> read_back_;
    std::vector<uint32_t> inter_core_pending_;
    uint32_t last_driven_ = 0;
    std::vector<uint32_t> semaphores_owned_;
    uint32_t semaphores_claimed_ = 0;
    std::vector<uint32_t> sram_address_;
    std::vector<uint32_t> sram_increment_;
    uint32_t build_[kBuildRegisterCount] = {};
    uint64_t counter_base_ = 0;
    uint64_t counter_latch_ = 0;
    bool distribution_enabled_ = false;
    // min(cirqnum, kCommonInterrupts): the common interrupts that exist.
    uint32_t common_count_ = 0;
    CommonInterrupt common_[kCommonInterrupts];
    uint32_t first_request_core_ = 0;
    std::set<uint32_t> asserted_external_;
    uint32_t inter_core_line_;
    uint32_t common_base_;
    log::Logger* logger_;
};

} // namespace kestro::sys::connect

#endif
