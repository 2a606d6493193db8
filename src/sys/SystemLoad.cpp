// Program loading: ELF, hex text and raw binary images, and the simulated stack with the
// program's arguments.

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <type_traits>

#include "arch/Components.h"
#include "arch/Configuration.h"
#include "arch/conf/CpuOptions.h"
#include "arch/conf/SimOptions.h"
#include "elf/Elf32Extractor.h"
#include "elf/Elf32Reader.h"
#include "log/Logger.h"
#include "sys/System.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/hostlink/HostlinkInterface.h"
#include "sys/cpu/map/MemoryMapInterface.h"
#include "sys/cpu/memory/MemoryProxy.h"
#include "sys/mem/Memory.h"
#include "util/Allocation.h"
#include "util/Arguments.h"
#include "util/File.h"
#include "util/Os.h"

namespace kestro::sys {

namespace {

// Loader results.
constexpr int kLoaded = 0;
constexpr int kFormatError = 1;
constexpr int kCannotRead = 3;

constexpr uint32_t kStackPointer = 28;
// Everything a 32-bit core can address; file-given ranges are checked against it in 64 bits.
constexpr uint64_t kAddressSpaceEnd = uint64_t{1} << 32;
// What the name offset of an unreadable section name gives.
constexpr const char* kUnknownName = "???";

// The run-time symbols the ELF loader looks for, in one table. `__start_heap` and
// `__stack_top` count only from the first `__reset` on, so that library copies of these names
// before the start-up code's own do not move the stack.
enum class SymbolRole { kReset, kStartHeap, kStackTop, kBlockedPeek, kHostlinkBuffer, kCvcallMain, kMemSize };

struct SpecialSymbol {
    const char* name;
    SymbolRole role;
    const char* found; // the debug line, with the symbol's value
};

// clang-format off
constexpr SpecialSymbol kSpecialSymbols[] = {
    {"__reset",         SymbolRole::kReset,          "Found symbol __reset      @ 0x%08x\n"},
    {"__start_heap",    SymbolRole::kStartHeap,      "Found symbol __start_heap @ 0x%08x\n"},
    {"__stack_top",     SymbolRole::kStackTop,       "Found symbol __stack_top  @ 0x%08x\n"},
    {"_hl_blockedPeek", SymbolRole::kBlockedPeek,    "Found symbol _hl_blockedPeek  @ 0x%08x\n"},
    {"__HOSTLINK__",    SymbolRole::kHostlinkBuffer, "Found symbol __HOSTLINK__  @ 0x%08x\n"},
    {"_cvcall_main",    SymbolRole::kCvcallMain,     "Found symbol _cvcall_main  @ 0x%08x\n"},
    {"__MEMSIZE__",     SymbolRole::kMemSize,        "Found symbol __MEMSIZE__  @ 0x%08x <= 0x%08x\n"},
};
// clang-format on

const SpecialSymbol* FindSpecialSymbol(const char* name) {
    for (const SpecialSymbol& s : kSpecialSymbols) {
        if (strcmp(s.name, name) == 0) {
            return &s;
        }
    }
    return nullptr;
}

// The option record of core `index`, the one the core itself was built from.
arch::conf::CpuOptions* CpuOptionsOf(const System& system, uint32_t index) {
    const cpu::Processor* core = system.core(index);
    if (core != nullptr && core->core_arch() != nullptr && core->core_arch()->cpu_options != nullptr) {
        return core->core_arch()->cpu_options;
    }
    return system.configuration().GetCpuOptionsForCoreId(index);
}

// The core's Corvid hostlink picks up the addresses the loader found.
void ConfigureCorvidHostlink(cpu::Processor& core) {
    if (cpu::hostlink::HostlinkInterface* hostlink =
            core.hostlink(cpu::hostlink::HostlinkInterface::kCorvid)) {
        hostlink->Configure(&core);
    }
}

// After a load, for each core: the system-call emulation start state and the Corvid hostlink.
void FinishCore(cpu::Processor& core, arch::conf::CpuOptions& options, bool set_initial_pc) {
    if (set_initial_pc && !options.emt) {
        core.SetInitialPc();
    }
    if (options.hlink) {
        ConfigureCorvidHostlink(core);
    }
}

void WriteShared(mem::Memory& memory, uint64_t address, uint32_t length, const uint8_t* bytes) {
    memory.WriteBlock(address, length, bytes, 0);
}

// The ordering an earlier big-endian ELF file chose lasts until a program that does not say
// so is loaded: a little-endian ELF file, or an image, which carries no byte order.
void RestoreConfiguredByteOrder(System& system) {
    arch::conf::SimOptions& sim = system.sim_options();
    if (sim.big_endian && sim.big_endian_from_program) {
        KLOG_INFO("Switching back to little-endian memory ordering.");
        system.SetBigEndian(false);
        sim.big_endian_from_program = false;
    }
}

// Why the reader refused a file that exists and may be read.
const char* ReaderErrorText(int error) {
    switch (error) {
    case elf::Elf32Reader::kNotElf:
    case elf::Elf32Reader::kReadError:
        return "not an ELF32 file";
    case elf::Elf32Reader::kOutOfMemory:
        return "out of memory";
    default:
        return "unreadable";
    }
}

bool IsHeapOrStack(const char* name) {
    return strstr(name, "heap") != nullptr || strstr(name, "stack") != nullptr;
}

// Whether a core (every core, or only `only_core`) serves part of [from, to) from a closely
// coupled memory of its own.
bool CoreMemoryTouches(const System& system, int32_t only_core, uint64_t from, uint64_t to) {
    for (uint32_t i = 0; i < system.core_count(); ++i) {
        const cpu::Processor* core = system.core(i);
        if (core == nullptr || (only_core >= 0 && static_cast<uint32_t>(only_core) != i) ||
            core->core_arch() == nullptr) {
            continue;
        }
        for (const auto& [kind, ccm] : core->core_arch()->ccms) {
            if (ccm != nullptr && from < uint64_t{ccm->start} + ccm->size && ccm->start < to) {
                return true;
            }
        }
    }
    return false;
}

// One ELF load, for every core or for one.
class ElfLoader {
public:
    ElfLoader(System& system, const char* path, int32_t only_core)
        : system_(system), sim_(system.sim_options()), path_(path), only_core_(only_core) {}

    int Load();

private:
    bool ForCore(uint32_t i) const { return only_core_ < 0 || static_cast<uint32_t>(only_core_) == i; }
    bool CheckSections(const elf::Elf32Extractor& extractor, const elf::StringTable* names,
                       uint32_t file_length) const;
    bool LoadSection(elf::Elf32Reader& reader, const elf::Elf32_Shdr& shdr, const char* name);
    void ZeroFillSection(const elf::Elf32_Shdr& shdr, const char* name);
    void TakeSymbols(elf::Elf32Extractor& extractor);
    void TakeSymbol(const SpecialSymbol& symbol, uint32_t value);

    System& system_;
    arch::conf::SimOptions& sim_;
    const char* path_;
    int32_t only_core_;
    bool after_reset_ = false;
};

// Every allocated section must lie in the 32-bit address space and, when it has contents, in
// the file; otherwise nothing is loaded.
bool ElfLoader::CheckSections(const elf::Elf32Extractor& extractor, const elf::StringTable* names,
                              uint32_t file_length) const {
    for (uint32_t i = 0; i < extractor.getSectionCount(); ++i) {
        const elf::Elf32_Shdr& shdr = extractor.getSectionHeader(i);
        if ((shdr.sh_flags & elf::SHF_ALLOC) == 0) {
            continue;
        }
        const char* name = names != nullptr ? names->get(shdr.sh_name) : kUnknownName;
        if (uint64_t{shdr.sh_addr} + shdr.sh_size > kAddressSpaceEnd) {
            KLOG_ERROR("[ELF] '%s': section %s at 0x%08x of 0x%08x bytes runs past the 32-bit address space",
                       path_, name, shdr.sh_addr, shdr.sh_size);
            return false;
        }
        if (shdr.sh_type != elf::SHT_NOBITS && uint64_t{shdr.sh_offset} + shdr.sh_size > file_length) {
            KLOG_ERROR("[ELF] '%s': section %s at file offset 0x%08x of 0x%08x bytes runs past the end of "
                       "the file (0x%08x bytes)",
                       path_, name, shdr.sh_offset, shdr.sh_size, file_length);
            return false;
        }
    }
    return true;
}

bool ElfLoader::LoadSection(elf::Elf32Reader& reader, const elf::Elf32_Shdr& shdr, const char* name) {
    if (shdr.sh_size == 0) {
        return true;
    }
    std::unique_ptr<uint8_t[]> data(reader.readSectionData(shdr));
    if (data == nullptr) {
        // The range was checked against the file, so only memory can have run out.
        KLOG_ERROR("[ELF] '%s': section %s of 0x%08x bytes cannot be read into memory", path_, name,
                   shdr.sh_size);
        return false;
    }
    if (sim_.debug) {
        util::Os::PrintErr("Loading section %-10s from 0x%08x...0x%08x ", name, shdr.sh_addr,
                           shdr.sh_addr + shdr.sh_size - 1);
    }
    if (sim_.big_endian) {
        for (uint32_t k = 0; k < shdr.sh_size; ++k) {
            if (only_core_ < 0) {
                system_.LoadData<TargetMemorySize::kByte>(uint64_t{shdr.sh_addr} + k, data[k]);
            } else {
                system_.core(static_cast<uint32_t>(only_core_))->WriteBlock(shdr.sh_addr + k, 1, &data[k], 0);
            }
        }
    } else {
        for (uint32_t i = 0; i < system_.core_count(); ++i) {
            cpu::Processor* core = system_.core(i);
            if (core == nullptr || !ForCore(i)) {
                continue;
            }
            if (only_core_ >= 0 || (core->core_arch() != nullptr && !core->core_arch()->ccms.empty())) {
                // A section that runs past the end of a closely coupled memory cannot be
                // written whole; loading the rest would leave the program silently cut.
                if (!core->WriteBlock(shdr.sh_addr, shdr.sh_size, data.get(), 0)) {
                    KLOG_ERROR("[ELF] '%s': section %s at 0x%08x of 0x%08x bytes does not fit the memory of "
                               "core %u",
                               path_, name, shdr.sh_addr, shdr.sh_size, i);
                    return false;
                }
            } else {
                WriteShared(*system_.shared_memory(), shdr.sh_addr, shdr.sh_size, data.get());
            }
        }
    }
    if (sim_.debug) {
        util::Os::PrintErr("done\n");
    }
    return true;
}

// Exactly the section's bytes are cleared: words where a whole word lies in the section, single
// bytes at an unaligned start or end, so that a neighbouring section keeps its contents. The
// work is bounded by the memory that exists: a page of shared memory that was never made
// holds zeros when it is made, so it is left alone, and only the pages that exist, that a
// device covers or that a core serves from memories of its own are cleared.
void ElfLoader::ZeroFillSection(const elf::Elf32_Shdr& shdr, const char* name) {
    if (sim_.debug) {
        util::Os::PrintErr("Initialising section %-10s from 0x%08x...0x%08x ", name, shdr.sh_addr,
                           shdr.sh_addr + shdr.sh_size - 1);
    }
    mem::Memory* shared = system_.shared_memory();
    const bool new_pages_zero = shared == nullptr || !shared->init_fill() || shared->init_value() == 0;
    const uint64_t page_size = shared != nullptr ? shared->block_size() : uint64_t{1} << 12;
    const uint64_t end = uint64_t{shdr.sh_addr} + shdr.sh_size;
    static const uint8_t kZeroWord[4] = {};
    for (uint64_t chunk = shdr.sh_addr; chunk < end;) {
        const uint64_t chunk_end = std::min(end, (chunk | (page_size - 1)) + 1);
        const bool needed = !new_pages_zero || !shared->IsFreshPage(chunk) ||
                            CoreMemoryTouches(system_, only_core_, chunk, chunk_end);
        for (uint64_t a = chunk; needed && a < chunk_end;) {
            const uint32_t width = (a & 3) == 0 && a + 4 <= chunk_end ? 4 : 1;
            if (only_core_ < 0) {
                if (width == 4) {
                    system_.LoadData<TargetMemorySize::kWord>(a, 0);
                } else {
                    system_.LoadData<TargetMemorySize::kByte>(a, 0);
                }
            } else {
                system_.core(static_cast<uint32_t>(only_core_))
                    ->WriteBlock(static_cast<uint32_t>(a), width, kZeroWord, 0);
            }
            a += width;
        }
        chunk = chunk_end;
    }
    if (sim_.debug) {
        util::Os::PrintErr("done\n");
    }
}

void ElfLoader::TakeSymbol(const SpecialSymbol& symbol, uint32_t value) {
    if (symbol.role == SymbolRole::kReset) {
        after_reset_ = true;
    }
    if ((symbol.role == SymbolRole::kStartHeap || symbol.role == SymbolRole::kStackTop) && !after_reset_) {
        return;
    }
    if (symbol.role == SymbolRole::kMemSize) {
        const uint32_t core = only_core_ < 0 ? 0 : static_cast<uint32_t>(only_core_);
        const arch::conf::CpuOptions* options = CpuOptionsOf(system_, core);
        const uint32_t size = options != nullptr ? static_cast<uint32_t>(options->app_mem_size) : 0xFFFFFFFFu;
        if (sim_.debug) {
            util::Os::PrintErr(symbol.found, value, size);
        }
        system_.LoadData<TargetMemorySize::kWord>(value, sim_.big_endian ? __builtin_bswap32(size) : size);
        return;
    }
    if (sim_.debug) {
        util::Os::PrintErr(symbol.found, value);
    }
    for (uint32_t i = 0; i < system_.core_count(); ++i) {
        arch::conf::CpuOptions* options = ForCore(i) ? CpuOptionsOf(system_, i) : nullptr;
        if (options == nullptr) {
            continue;
        }
        switch (symbol.role) {
        case SymbolRole::kStartHeap:
            options->start_heap = value;
            break;
        case SymbolRole::kStackTop:
            options->stack_top = value;
            break;
        case SymbolRole::kBlockedPeek:
            options->hlink_blocked_peek = static_cast<int32_t>(value);
            options->corvid_hostlink = true;
            break;
        case SymbolRole::kHostlinkBuffer:
            options->hlink_buf = static_cast<int32_t>(value);
            options->corvid_hostlink = true;
            break;
        case SymbolRole::kCvcallMain:
            options->corvid_hostlink = true;
            break;
        default:
            break;
        }
    }
}

void ElfLoader::TakeSymbols(elf::Elf32Extractor& extractor) {
    const uint32_t index = extractor.findSection(elf::SHT_SYMTAB);
    if (index == 0) {
        return;
    }
    const elf::Elf32_Shdr& shdr = extractor.getSectionHeader(index);
    if (shdr.sh_size / elf::kSymSize <= 1) {
        return;
    }
    uint32_t count = 0;
    std::unique_ptr<elf::Elf32_Sym[]> symbols(extractor.extractSymbolTable(shdr, &count));
    if (symbols == nullptr) {
        KLOG_WARN("[ELF] '%s': the symbol table cannot be read; no special symbols taken", path_);
        return;
    }
    std::unique_ptr<elf::StringTable> names(
        extractor.extractStringTable(extractor.getSectionHeader(shdr.sh_link)));
    for (uint32_t i = 1; i < count; ++i) {
        const char* name = names != nullptr ? names->get(symbols[i].st_name) : kUnknownName;
        if (const SpecialSymbol* special = FindSpecialSymbol(name)) {
            TakeSymbol(*special, symbols[i].st_value);
        }
    }
}

int ElfLoader::Load() {
    if (const char* why = util::File::WhyUnreadable(path_)) {
        KLOG_ERROR("Can't open object file '%s': %s", path_, why);
        return kCannotRead;
    }
    elf::Elf32Reader reader(path_);
    if (reader.error() != elf::Elf32Reader::kNoError) {
        KLOG_ERROR("Can't open object file '%s': %s", path_, ReaderErrorText(reader.error()));
        return kCannotRead;
    }
    KLOG_INFO("[BINARY] BEGIN LOADING '%s'", path_);
    elf::Elf32Extractor extractor(&reader);
    if (reader.error() != elf::Elf32Reader::kNoError) {
        KLOG_ERROR("[ELF] '%s': the section headers cannot be read", path_);
        return kCannotRead;
    }
    const elf::Elf32_Ehdr& header = reader.header();
    // The file's byte order decides before anything is written: sections, symbols' values,
    // the stack and the cores' fetch and data paths all follow it.
    const bool big_endian_file = header.e_ident[elf::kEiData] == elf::ELFDATA2MSB;
    if (big_endian_file && !sim_.big_endian) {
        KLOG_INFO("ELF binary is big-endian. Switching to big-endian memory ordering.");
        system_.SetBigEndian(true);
        sim_.big_endian_from_program = true;
    } else if (!big_endian_file) {
        RestoreConfiguredByteOrder(system_);
    }
    KLOG_INFO("[ELF] section count - '%d'.", static_cast<int>(extractor.getSectionCount()));

    if (extractor.getSectionCount() != 0) {
        std::unique_ptr<elf::StringTable> names(extractor.extractSectionStringTable());
        if (!CheckSections(extractor, names.get(), reader.getFileLength())) {
            return kCannotRead;
        }
        for (uint32_t i = 0; i < extractor.getSectionCount(); ++i) {
            const elf::Elf32_Shdr& shdr = extractor.getSectionHeader(i);
            if ((shdr.sh_flags & elf::SHF_ALLOC) == 0) {
                continue;
            }
            const bool named = names != nullptr && shdr.sh_name < names->size;
            const char* name = named ? names->get(shdr.sh_name) : kUnknownName;
            // Every section with file contents is loaded, whatever its type: the initialisation
            // and finalisation arrays hold the addresses the start-up code calls.
            if (shdr.sh_type != elf::SHT_NOBITS) {
                if (!LoadSection(reader, shdr, name)) {
                    return kCannotRead;
                }
            } else if ((shdr.sh_flags & elf::SHF_WRITE) != 0 && !(named && IsHeapOrStack(name))) {
                ZeroFillSection(shdr, name);
            }
        }
    }

    for (uint32_t i = 0; i < system_.core_count(); ++i) {
        arch::conf::CpuOptions* options = ForCore(i) ? CpuOptionsOf(system_, i) : nullptr;
        cpu::Processor* core = system_.core(i);
        if (options == nullptr || core == nullptr) {
            continue;
        }
        options->entry_point = header.e_entry;
        core->state().pc = header.e_entry;
    }
    TakeSymbols(extractor);

    for (uint32_t i = 0; i < system_.core_count(); ++i) {
        arch::conf::CpuOptions* options = ForCore(i) ? CpuOptionsOf(system_, i) : nullptr;
        cpu::Processor* core = system_.core(i);
        if (options == nullptr || core == nullptr) {
            continue;
        }
        if (options->emt) {
            core->state().R[kStackPointer] = options->stack_top;
            core->state().pc = options->entry_point;
        }
        FinishCore(*core, *options, false);
        if (options->corvid_hostlink) {
            KLOG_INFO("[ELF] blockedPeek_addr - '0x%08x'.",
                      static_cast<uint32_t>(options->hlink_blocked_peek));
            KLOG_INFO("[ELF] hostlink_addr    - '0x%08x'.", static_cast<uint32_t>(options->hlink_buf));
        }
        KLOG_INFO("[ELF] entry point - '0x%08x'.", options->entry_point);
        KLOG_INFO("[ELF] stack top   - '0x%08x'.", options->stack_top);
    }
    KLOG_INFO("[BINARY] END LOADING '%s'", path_);
    return kLoaded;
}

// Stores one hex-image word, most significant byte first.
void StoreHexWord(System& system, uint64_t address, uint32_t value) {
    if (system.sim_options().big_endian) {
        for (uint32_t k = 0; k < 4; ++k) {
            system.LoadData<TargetMemorySize::kByte>(address + k, value >> (24 - 8 * k));
        }
    } else {
        system.LoadData<TargetMemorySize::kWord>(address, __builtin_bswap32(value));
    }
}

// Whether every core leaves [from, to) to shared memory: no closely coupled memory of a core
// overlaps it and neither end is mapped to a memory of a core's own. The ranges a core maps are
// at least a page and page aligned, so the ends of a chunk within one page speak for all of it.
bool SharedMemoryServes(System& system, uint64_t from, uint64_t to) {
    if (CoreMemoryTouches(system, -1, from, to)) {
        return false;
    }
    for (uint32_t i = 0; i < system.core_count(); ++i) {
        cpu::Processor* c = system.core(i);
        if (c == nullptr || c->units().memory_map == nullptr || c->memory_proxy() == nullptr) {
            continue;
        }
        for (const uint64_t a : {from, to - 4}) {
            cpu::map::MappedBlock block;
            block.virtual_address = static_cast<uint32_t>(a);
            block.physical_address = static_cast<uint32_t>(a);
            block.kind = cpu::Translation::kWrite;
            block.size = 4;
            if (c->units().memory_map->IsMapped(cpu::kInitiatorBlock, block) == 0) {
                return false;
            }
        }
    }
    return true;
}

// Stores `value` in the hex-image words `from` to `to`, a page at a time, where only shared
// memory serves them: shared memory records the fill for its pages not made yet, which get it
// when they are made, and a page that exists is filled in place. Anything else (a core's own
// memory, a device) takes the words one by one. A fill of most of the address space so costs
// what its memory costs, not a page of host memory per page filled nor a round through every
// core per word.
void FillHexWords(System& system, uint64_t from, uint64_t to, uint32_t value) {
    mem::Memory* shared = system.shared_memory();
    if (shared == nullptr || to < from + 16) {
        for (uint64_t word = from; word <= to; ++word) {
            StoreHexWord(system, word * 4, value);
        }
        return;
    }
    const uint64_t page_size = shared->block_size();
    const uint8_t pattern[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                                static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    const uint64_t end = (to + 1) * 4;
    // Pages not made yet are recorded in runs.
    uint64_t unmade_begin = from * 4;
    uint64_t unmade_end = unmade_begin;
    for (uint64_t chunk = from * 4; chunk < end;) {
        const uint64_t chunk_end = std::min(end, (chunk | (page_size - 1)) + 1);
        const bool served = SharedMemoryServes(system, chunk, chunk_end);
        if (served && shared->IsUnmade(chunk)) {
            if (unmade_end != chunk) {
                shared->FillUnmade(unmade_begin, unmade_end, pattern);
                unmade_begin = chunk;
            }
            unmade_end = chunk_end;
        } else if (mem::BlockData* page = served ? shared->GetBlockData(chunk) : nullptr;
                   page != nullptr && page->kind == mem::BlockData::kHostMemory) {
            uint8_t* host = page->backing.host + (chunk - page->address);
            for (uint64_t a = chunk; a < chunk_end; a += 4, host += 4) {
                memcpy(host, pattern, 4);
            }
        } else {
            for (uint64_t a = chunk; a < chunk_end; a += 4) {
                StoreHexWord(system, a, value);
            }
        }
        chunk = chunk_end;
    }
    shared->FillUnmade(unmade_begin, unmade_end, pattern);
}

// Skips the rest of a hex-image line, read in pieces of at most 254 characters. False for a
// longer line: the reads after it would fail, and the rest of the file must not be dropped
// as though it had ended.
bool SkipLine(std::istream& in, char* buffer, std::streamsize size) {
    in.getline(buffer, size);
    return !in.fail() || in.eof();
}

// Whether some core's own memory map (a closely coupled memory) serves `address`: its bytes
// then go through that core, as LoadData sends them.
bool ServedByACore(System& system, uint32_t address) {
    for (uint32_t i = 0; i < system.core_count(); ++i) {
        cpu::Processor* c = system.core(i);
        if (c == nullptr || c->units().memory_map == nullptr || c->memory_proxy() == nullptr) {
            continue;
        }
        cpu::map::MappedBlock block;
        block.virtual_address = address;
        block.physical_address = address;
        block.kind = cpu::Translation::kWrite;
        block.size = 1;
        if (c->units().memory_map->IsMapped(cpu::kInitiatorBlock, block) == 0) {
            return true;
        }
    }
    return false;
}

// The number of bytes of `bytes` from `address` on that lie in one page of host memory of the
// shared memory and that no core serves itself, copied there at once; 0 when the first byte
// must take the byte-wise way (a core's memory, a device page).
size_t LoadRunIntoSharedPage(System& system, uint64_t address, const uint8_t* bytes, size_t length) {
    mem::Memory* shared = system.shared_memory();
    if (shared == nullptr || address >= kAddressSpaceEnd) {
        return 0;
    }
    const uint64_t page_end = (address | (uint64_t{shared->block_size()} - 1)) + 1;
    size_t run = 0;
    while (run < length && address + run < page_end &&
           !ServedByACore(system, static_cast<uint32_t>(address + run))) {
        ++run;
    }
    if (run == 0) {
        return 0;
    }
    mem::BlockData* page = shared->GetBlockData(address);
    if (page == nullptr || page->kind != mem::BlockData::kHostMemory) {
        return 0;
    }
    memcpy(page->backing.host + (address - page->address), bytes, run);
    return run;
}

// The largest word address whose four bytes still have a 64-bit byte address.
constexpr uint64_t kLastHexWord = (~uint64_t{0}) >> 2;

} // namespace

template <TargetMemorySize N> bool System::LoadData(uint64_t address, uint32_t value) {
    constexpr uint32_t kBytes = static_cast<uint32_t>(N);
    using Unit =
        std::conditional_t<kBytes == 1, uint8_t, std::conditional_t<kBytes == 2, uint16_t, uint32_t>>;
    // The low N bytes as they lie in host memory; callers put them in target order.
    const Unit unit = static_cast<Unit>(value);
    bool taken = false;
    if (address < kAddressSpaceEnd) {
        const uint32_t a = static_cast<uint32_t>(address);
        for (uint32_t i = 0; i < core_count(); ++i) {
            cpu::Processor* c = core(i);
            if (c == nullptr || c->units().memory_map == nullptr || c->memory_proxy() == nullptr) {
                continue;
            }
            cpu::map::MappedBlock block;
            block.virtual_address = a;
            block.physical_address = a;
            block.kind = cpu::Translation::kWrite;
            block.size = kBytes;
            if (c->units().memory_map->IsMapped(cpu::kInitiatorBlock, block) != 0) {
                continue;
            }
            c->memory_proxy()->Dispatch(
                [&](auto& memory) { return memory.template HandleUnalignedWriteRawPTCMiss<Unit>(a, unit); });
            taken = true;
        }
    }
    if (taken) {
        return true;
    }
    mem::Memory* shared = shared_memory();
    if (shared == nullptr) {
        return false;
    }
    mem::BlockData* page = shared->GetBlockData(address);
    const uint64_t offset = address - page->address;
    if (offset + kBytes > shared->block_size()) {
        // The unit straddles two pages: byte by byte, each to its own page.
        const auto* bytes = reinterpret_cast<const uint8_t*>(&unit);
        bool ok = true;
        for (uint32_t k = 0; k < kBytes; ++k) {
            ok = LoadData<TargetMemorySize::kByte>(address + k, bytes[k]) && ok;
        }
        return ok;
    }
    switch (page->kind) {
    case mem::BlockData::kMemoryDevice: {
        Unit data = unit;
        kestro::mem::Transaction<kestro::mem::DefaultTransaction> t;
        t.flags = kestro::mem::Transaction<kestro::mem::DefaultTransaction>::kAgentValid;
        t.address = address;
        t.size = kBytes;
        t.data = reinterpret_cast<uint8_t*>(&data);
        t.agent_id = 0;
        return page->backing.device->Write(t) == 0;
    }
    case mem::BlockData::kDirectDevice:
    case mem::BlockData::kHostMemory: {
        uint8_t* host = page->kind == mem::BlockData::kHostMemory
                            ? page->backing.host + offset
                            : page->GetHostAddress(static_cast<uint32_t>(offset));
        if (host == nullptr) {
            return false;
        }
        memcpy(host, &unit, kBytes);
        return true;
    }
    default:
        return false;
    }
}

void System::SetBigEndian(bool big_endian) {
    sim_options().big_endian = big_endian;
    for (uint32_t i = 0; i < core_count(); ++i) {
        if (cpu::Processor* c = core(i)) {
            c->ConfigureByteOrder();
        }
    }
}

template bool System::LoadData<TargetMemorySize::kByte>(uint64_t, uint32_t);
template bool System::LoadData<TargetMemorySize::kHalf>(uint64_t, uint32_t);
template bool System::LoadData<TargetMemorySize::kWord>(uint64_t, uint32_t);

int System::LoadElfBinary(const char* path) {
    return ElfLoader(*this, path, -1).Load();
}

int System::LoadElfBinary(uint32_t core, const char* path) {
    if (!CheckCore(core)) {
        return kCannotRead;
    }
    return ElfLoader(*this, path, static_cast<int32_t>(core)).Load();
}

int System::LoadHexBinary(const char* path) {
    KLOG_INFO("[BINARY] BEGIN LOADING '%s'", path);
    if (const char* why = util::File::WhyUnreadable(path)) {
        KLOG_ERROR("Can't open object file '%s': %s", path, why);
        return kCannotRead;
    }
    std::ifstream in(path);
    if (!in.is_open()) {
        KLOG_ERROR("Can't open object file '%s'", path);
        return kCannotRead;
    }
    RestoreConfiguredByteOrder(*this);
    uint32_t lines = 0;
    char rest[255];
    for (;;) {
        const int first = in.peek();
        if (in.bad()) {
            KLOG_ERROR("Can't read object file '%s'", path);
            return kCannotRead;
        }
        if (first == std::char_traits<char>::eof()) {
            break;
        }
        if (first == '\n' || first == '#') {
            if (!SkipLine(in, rest, sizeof(rest))) {
                KLOG_ERROR("HEX file format incorrect - LINE:%u", lines);
                return kFormatError;
            }
            continue;
        }
        // Numbers and separators are read as formatted input: white space, line ends
        // included, is skipped before each of them.
        uint64_t from = 0;
        uint64_t to = 0;
        uint32_t value = 0;
        char separator = 0;
        char closing = 0;
        bool ok = static_cast<bool>(in >> std::hex >> from >> separator);
        if (ok && separator == '/') {
            to = from;
            ok = static_cast<bool>(in >> value >> closing);
        } else if (ok && separator == '-') {
            char between = 0;
            ok = static_cast<bool>(in >> to >> between >> value >> closing);
        } else {
            ok = false;
        }
        // A word address whose bytes would not have a 64-bit address is as malformed as a
        // bad digit; checking it also bounds the fill loop.
        ok = ok && from <= kLastHexWord && to <= kLastHexWord;
        if (!ok) {
            KLOG_ERROR("HEX file format incorrect - LINE:%u", lines);
            return kFormatError;
        }
        // A fill runs one store per word: one past the cores' 32-bit address space would make
        // the host work for up to 2^62 words to no purpose.
        if (to > from && to >= kAddressSpaceEnd / 4) {
            KLOG_ERROR("HEX file format incorrect - LINE:%u: the range 0x%llx-0x%llx runs past the 32-bit "
                       "address space",
                       lines, static_cast<unsigned long long>(from), static_cast<unsigned long long>(to));
            return kFormatError;
        }
        FillHexWords(*this, from, to, value);
        ++lines;
        if (!SkipLine(in, rest, sizeof(rest))) {
            KLOG_ERROR("HEX file format incorrect - LINE:%u", lines);
            return kFormatError;
        }
    }
    for (uint32_t i = 0; i < core_count(); ++i) {
        cpu::Processor* c = core(i);
        arch::conf::CpuOptions* options = CpuOptionsOf(*this, i);
        if (c != nullptr && options != nullptr) {
            FinishCore(*c, *options, true);
        }
    }
    KLOG_INFO("[BINARY] END LOADING '%s'", path);
    return kLoaded;
}

int System::LoadImgBinary(const char* path) {
    KLOG_INFO("[BINARY] BEGIN LOADING '%s'", path);
    if (const char* why = util::File::WhyUnreadable(path)) {
        KLOG_ERROR("Can't open binary image file '%s': %s", path, why);
        return kCannotRead;
    }
    // An image is loaded at address 0 and must fit the address space: a device (/dev/zero) or
    // a FIFO would never end, and a larger file would wrap onto its own start.
    struct stat status {};
    if (stat(path, &status) != 0 || !S_ISREG(status.st_mode)) {
        KLOG_ERROR("Can't open binary image file '%s': not a regular file", path);
        return kCannotRead;
    }
    if (static_cast<uint64_t>(status.st_size) > kAddressSpaceEnd) {
        KLOG_ERROR("Binary image file '%s' of %llu bytes does not fit the 32-bit address space", path,
                   static_cast<unsigned long long>(status.st_size));
        return kFormatError;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path, "rb"), fclose);
    if (file == nullptr) {
        KLOG_ERROR("Can't open binary image file '%s'", path);
        return kCannotRead;
    }
    RestoreConfiguredByteOrder(*this);
    uint8_t chunk[4096];
    uint64_t address = 0;
    for (;;) {
        const size_t got = fread(chunk, 1, sizeof(chunk), file.get());
        // In runs that fill a shared page at once; a byte that a core or a device serves goes
        // its own way.
        for (size_t k = 0; k < got && address < kAddressSpaceEnd;) {
            const size_t run = LoadRunIntoSharedPage(*this, address, chunk + k, got - k);
            if (run > 0) {
                address += run;
                k += run;
            } else {
                LoadData<TargetMemorySize::kByte>(address++, chunk[k++]);
            }
        }
        // The file may have grown since it was measured: nothing goes past the address space.
        if (got < sizeof(chunk) || address >= kAddressSpaceEnd) {
            break;
        }
    }
    if (ferror(file.get()) != 0) {
        KLOG_ERROR("Can't read binary image file '%s'", path);
        return kCannotRead;
    }
    for (uint32_t i = 0; i < core_count(); ++i) {
        cpu::Processor* c = core(i);
        arch::conf::CpuOptions* options = CpuOptionsOf(*this, i);
        if (c != nullptr && options != nullptr) {
            c->state().pc = 0;
            FinishCore(*c, *options, true);
        }
    }
    KLOG_INFO("[BINARY] END LOADING '%s'", path);
    return kLoaded;
}

void System::SetupSimulatedStack(const util::Arguments& arguments) {
    if (!CheckCore(0)) {
        return;
    }
    arch::conf::CpuOptions* options = CpuOptionsOf(*this, 0);
    if (options == nullptr) {
        return;
    }
    // The Corvid hostlink hands a program its arguments through its requests; a program of the
    // system-call emulation reads them from the stack, so with emulation on they are written
    // there whatever the hostlink switches say (a restated kestro_hostlink=1 sets them again).
    if ((options->corvid_hostlink && !options->emt) || options->disable_stack_setup) {
        if (options->disable_stack_setup) {
            KLOG_INFO("Simulated application stack setup disabled.");
        }
        return;
    }
    KLOG_INFO("Setting up simulated application stack.");
    const uint32_t count = arguments.Size() > 0 ? static_cast<uint32_t>(arguments.Size()) : 0;
    // A missing argument string counts as an empty one.
    auto text = [&](uint32_t i) {
        const char* s = arguments[static_cast<int32_t>(i)];
        return s != nullptr ? s : "";
    };
    uint64_t strings = 0;
    for (uint32_t i = 0; i < count; ++i) {
        strings += strlen(text(i)) + 1;
    }
    const uint64_t size = (strings + 4 * uint64_t{count} + 15) & ~uint64_t{7};
    if (size > options->stack_top) {
        KLOG_ERROR("The program's arguments (%llu bytes) do not fit below the stack top 0x%08x",
                   static_cast<unsigned long long>(size), options->stack_top);
        return;
    }
    options->stack_top -= static_cast<uint32_t>(size);
    const uint32_t top = options->stack_top;
    if (options->emt) {
        core(0)->state().R[kStackPointer] = top;
    }
    std::unique_ptr<uint8_t[]> block(util::NewArray<uint8_t>(size));
    memset(block.get(), 0, size);
    // The words are in the target's byte order, so that a big-endian program reads its argc.
    const bool swap = sim_options().big_endian;
    auto put_word = [&](uint32_t offset, uint32_t word) {
        word = swap ? __builtin_bswap32(word) : word;
        memcpy(block.get() + offset, &word, 4);
    };
    put_word(0, count);
    uint32_t at = 4 * count + 8;
    for (uint32_t i = 0; i < count; ++i) {
        put_word(4 * (i + 1), top + at);
        const size_t length = strlen(text(i)) + 1;
        memcpy(block.get() + at, text(i), length);
        at += static_cast<uint32_t>(length);
    }
    // After the last argv pointer: the address just past the strings.
    put_word(4 * (count + 1), top + at);
    // Where the core has memories of its own the block goes through the core, as the
    // program's sections do: a closely coupled memory over the stack would otherwise hide it.
    cpu::Processor* first = core(0);
    if (first->core_arch() != nullptr && !first->core_arch()->ccms.empty()) {
        first->WriteBlock(top, static_cast<uint32_t>(size), block.get(), 0);
    } else {
        WriteShared(*shared_memory(), top, static_cast<uint32_t>(size), block.get());
    }
}

uint32_t System::GetEntryPoint(uint32_t core) {
    if (!CheckCore(core)) {
        return 0;
    }
    const arch::conf::CpuOptions* options = CpuOptionsOf(*this, core);
    return options != nullptr ? options->entry_point : 0;
}

} // namespace kestro::sys
