#ifndef KESTRO_API_ZORN_IPTS_INSPECTIONIPTS_H
#define KESTRO_API_ZORN_IPTS_INSPECTIONIPTS_H

#include <cstddef>
#include <cstdint>

#include "api/zorn/ipts/IptList.h"

// The instrumentation points through which a host inspects or controls the core. They are
// built separately from the hosts that call them, so slot positions and record layouts are a
// contract. Before the system exists they answer neutrally: 0, empty lists, "<unknown>".

// One register of the core-registers point.
struct KESTRO_RegisterDescriptor {
    const char* name;
    const char* description;
    // 0 core registers, 1 auxiliary registers.
    uint32_t bank;
    uint32_t number;
    // Constants for the host: 1 for number 6 and for number 28.
    uint32_t is_number_6;
    uint32_t is_number_28;
    uint32_t one;
    uint32_t zero;
};

// What getRegisters answers: 1 and a null-terminated list.
struct KESTRO_RegisterList {
    uint32_t version;
    KESTRO_RegisterDescriptor** registers;
};

struct KESTRO_CommandDescription {
    const char* name;
    const char* display_name;
    const char* help;
    uint32_t first;
    uint32_t second;
};

struct KESTRO_CommandList {
    uint32_t version;
    KESTRO_CommandDescription** commands;
};

static_assert(offsetof(KESTRO_RegisterDescriptor, bank) == 16 && sizeof(KESTRO_RegisterDescriptor) == 40,
              "KESTRO_RegisterDescriptor layout");
static_assert(offsetof(KESTRO_RegisterList, registers) == 8 && sizeof(KESTRO_RegisterList) == 16,
              "KESTRO_RegisterList layout");
static_assert(offsetof(KESTRO_CommandDescription, first) == 24 && sizeof(KESTRO_CommandDescription) == 32,
              "KESTRO_CommandDescription layout");
static_assert(offsetof(KESTRO_CommandList, commands) == 8 && sizeof(KESTRO_CommandList) == 16,
              "KESTRO_CommandList layout");

// Id 1.
class KESTRO_CoreRegistersIPT : public KESTRO_IPT {
public:
    virtual const char* getArchitectureFamilyName() = 0;
    virtual KESTRO_RegisterList* getRegisters() = 0;
    // Bank 0 core, 1 auxiliary registers; 1 done, else 0.
    virtual int getValue(int bank, unsigned reg, uint32_t* value) = 0;
    virtual int setValue(int bank, unsigned reg, uint32_t* value) = 0;

protected:
    ~KESTRO_CoreRegistersIPT() = default;
};

// Id 2.
class KESTRO_DisassemblyIPT : public KESTRO_IPT {
public:
    virtual const char** getInstructionSetModes() = 0;
    virtual int getMaxInstructionWordLength() = 0;
    // The instruction at `address`: its text, its encoding in hexadecimal, its size in bytes.
    // `*valid` is 1 when an instruction was decoded; else the text is "<unknown>".
    virtual void position(unsigned address, const char* mode, char* text, unsigned text_size, char* encoding,
                          unsigned encoding_size, uint32_t* size, uint32_t* second, int* valid) = 0;

protected:
    ~KESTRO_DisassemblyIPT() = default;
};

// Id 4.
class KESTRO_CoreTimeIPT : public KESTRO_IPT {
public:
    virtual uint64_t getCurrentTime() = 0;
    virtual uint64_t getNumberOfExecutedCycles() = 0;
    virtual uint64_t getNumberOfExecutedInstructions() = 0;

protected:
    ~KESTRO_CoreTimeIPT() = default;
};

// Id 5 ("virtual": bytes of the core's view of memory).
class KESTRO_MemoryInspectionIPT : public KESTRO_IPT {
public:
    virtual const char* getAddressKind() = 0;
    virtual int providesSoftwareDataView() = 0;
    virtual int providesSoftwareInstrView() = 0;
    // `count` units; the units moved.
    virtual unsigned read(unsigned address, uint8_t* data, unsigned count) = 0;
    virtual unsigned write(unsigned address, uint8_t* data, unsigned count) = 0;
    virtual unsigned getMinimumAddressableUnit() = 0;
    virtual unsigned getBytesPerWord() = 0;
    virtual int getInvariance() = 0;
    virtual int isBigEndian() = 0;

protected:
    ~KESTRO_MemoryInspectionIPT() = default;
};

// Id 5 ("aux": auxiliary registers, one 4-byte unit each).
class KESTRO_AuxMemoryInspectionIPT : public KESTRO_MemoryInspectionIPT {
protected:
    ~KESTRO_AuxMemoryInspectionIPT() = default;
};

// Id 6.
class KESTRO_DebugStateIPT : public KESTRO_IPT {
public:
    virtual bool isInDebuggableState() = 0;

protected:
    ~KESTRO_DebugStateIPT() = default;
};

// Id 7.
class KESTRO_CurrentInstructionIPT : public KESTRO_IPT {
public:
    virtual uint32_t getCurrentInstruction() = 0;

protected:
    ~KESTRO_CurrentInstructionIPT() = default;
};

// Id 10.
class KESTRO_ImageLoaderIPT : public KESTRO_IPT {
public:
    // "ELF", "HEX", "BIN": the format numbers 0, 1 and 2 of loadImage.
    virtual const char** getSupportedImageFormats() = 0;
    virtual int loadImage(const char* path, unsigned offset, int format) = 0;

protected:
    ~KESTRO_ImageLoaderIPT() = default;
};

// Id 11.
class KESTRO_CountersIPT : public KESTRO_IPT {
public:
    virtual const char** getCounterNames() = 0;
    virtual uint64_t getCounterValue(unsigned index) = 0;

protected:
    ~KESTRO_CountersIPT() = default;
};

// Id 13.
class KESTRO_CommandProcessorIPT : public KESTRO_IPT {
public:
    virtual KESTRO_CommandList* getAvailableCommands() = 0;
    // The reply; errors are reported in it.
    virtual const char* processChecked(const char** argv, unsigned argc) = 0;

protected:
    ~KESTRO_CommandProcessorIPT() = default;
};

#endif
