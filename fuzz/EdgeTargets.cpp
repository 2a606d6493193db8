// The edges a debugger or a plug-in drives: a GDB client's byte stream against a served core,
// and the C functions' handle and argument checks.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FuzzTargets.h"
#include "api/gdb/GdbConnection.h"
#include "api/zorn/KestroZornEx.h"
#include "api/zorn/KestroZornIntf.h"
#include "api/zorn/PluginApi.h"
#include "cosim/api/CosimApi.h"
#include "mem/MemoryDeviceLibrary.h"
#include "sys/System.h"

namespace kestro::fuzz {

namespace {

// A GDB connection over one end of a local socket pair: the fuzzer's bytes are what the client
// sent, and what the server answers is read and dropped on a thread of its own, so that no
// reply can fill the pair and block the server.
class PairConnection final : public gdb::Gdb_Socket {
public:
    PairConnection(ZORN_intf* zorn, int descriptor) : Gdb_Socket(zorn) { sock_ = descriptor; }
};

// Keeps each continue short: every "c" of an input runs one pass before it looks for more bytes.
constexpr const char* kShortPass = "4096";

} // namespace

int RunGdbPackets(const uint8_t* data, size_t size) {
    // The socket pair holds the whole input; longer inputs add nothing a shorter one lacks.
    if (size > 0x10000) {
        return 0;
    }
    KESTRO_ZORN_EX* extended = get_KESTRO_ZORN_EX_interface();
    if (extended == nullptr) {
        abort();
    }
    extended->process_property("kestro_isa_halt_on_reset", "0");
    extended->process_property("kestro_isa_heron10", "1");
    extended->process_property("kestro_isa_rgf_num_banks", "2");
    extended->process_property("kestro_isa_rgf_banked_regs", "32");
    if (extended->init_ex(0, nullptr, nullptr) == 0 || extended->prepare_for_simulation(0) == 0) {
        abort();
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        abort();
    }
    // The server may answer while the input is still being written: the reader drains from the
    // start.
    std::thread reader([client = pair[1]] {
        char sink[4096];
        while (::read(client, sink, sizeof(sink)) > 0) {
        }
    });
    std::thread writer([client = pair[1], data, size] {
        size_t sent = 0;
        while (sent < size) {
            const ssize_t n = ::write(client, data + sent, size - sent);
            if (n <= 0) {
                break;
            }
            sent += static_cast<size_t>(n);
        }
        // The end of the input is the client going away.
        shutdown(client, SHUT_WR);
    });
    {
        zornint::Kestro_zorn_intf* zorn = static_cast<zornint::KESTRO_ZORN_EX_impl*>(extended)->wrapped();
        gdb::RegisterMap map;
        gdb::BuildBuiltInMap(&map);
        PairConnection connection(zorn, pair[0]);
        if (!connection.HasCore()) {
            abort();
        }
        connection.set_register_map(&map);
        zorn->process_property("run_cycles", kShortPass);
        while (connection.ReceiveStep()) {
        }
        // The connection closes its end, which ends the reader.
    }
    writer.join();
    reader.join();
    ::close(pair[1]);
    extended->destroy();
    return 0;
}

namespace {

// Reads the input a byte or a word at a time; past its end every read is 0.
class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t Word() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value |= static_cast<uint32_t>(Byte()) << (8 * i);
        }
        return value;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// A device whose Init answers what the input chose.
class InputDevice final : public kestro::mem::MemoryDeviceInterface {
public:
    InputDevice(uint64_t begin, uint32_t size, int init) : begin_(begin), size_(size), init_(init) {}
    uint64_t GetRangeBegin() const override { return begin_; }
    uint64_t GetRangeEnd() const override { return begin_ + size_; }
    uint32_t GetSize() const override { return size_; }
    int Init(uint32_t) override { return init_; }
    uint32_t Fetch(kestro::mem::Transaction<kestro::mem::DefaultTransaction>& t) override { return Read(t); }
    uint32_t Read(kestro::mem::Transaction<kestro::mem::DefaultTransaction>& t) override {
        memset(t.data, 0xA5, t.size);
        return 0;
    }
    uint32_t Write(kestro::mem::Transaction<kestro::mem::DefaultTransaction>&) override { return 0; }
    uint32_t Write(kestro::mem::Transaction<kestro::mem::TransformTransaction>&) override { return 0; }

private:
    uint64_t begin_;
    uint32_t size_;
    int init_;
};

// The handles a plug-in may hold: live ones, ones of destroyed simulations or rebuilt cores,
// and handles of one kind passed as another. None of them is ever followed by the harness.
struct Handles {
    std::vector<simContext__*> live;
    std::vector<simContext__*> systems;
    std::vector<cpuContext__*> cores;
    std::vector<IocContext__*> contexts;
    std::vector<IocContextItem__*> items;

    template <typename T> static T* Pick(const std::vector<T*>& from, uint8_t choice) {
        return from.empty() || choice == 0 ? nullptr : from[choice % from.size()];
    }
    // Any handle as the kind asked for.
    template <typename T> T* Any(uint8_t kind, uint8_t choice) {
        switch (kind % 5) {
        case 0:
            return reinterpret_cast<T*>(Pick(systems, choice));
        case 1:
            return reinterpret_cast<T*>(Pick(cores, choice));
        case 2:
            return reinterpret_cast<T*>(Pick(contexts, choice));
        case 3:
            return reinterpret_cast<T*>(Pick(items, choice));
        default:
            return nullptr;
        }
    }
    void Remember(simContext__* sim) {
        systems.push_back(sim);
        for (int core = 0; core < 2; ++core) {
            if (cpuContext__* handle = simGetCpuContext(sim, core)) {
                cores.push_back(handle);
            }
        }
        // The registry below the system: its module and the module's cores, with their
        // instrumentation-point managers.
        IocContext__* global = iocGetGlobalContext();
        contexts.push_back(global);
        IocContext__* system = iocGetContext(global, sys::System::FromHandle(sim)->id());
        IocContext__* module = iocGetContext(system, 0);
        contexts.push_back(system);
        contexts.push_back(module);
        for (uint32_t core = 0; core < 2; ++core) {
            if (IocContext__* context = iocGetContext(module, core)) {
                contexts.push_back(context);
                if (IocContextItem__* item = iocContextGetItem(context, kIocContextItemIPTManagerID)) {
                    items.push_back(item);
                }
            }
        }
    }
};

void Count(IocContext__*, IocContextItem__*, HandleBeginInstructionExecutionObj__*, uint32_t, uint32_t) {}
int Event(IocContext__*, IocContextItem__*, HandleEventObj__*, ipt::EventIPTKind) {
    return 0;
}

} // namespace

int RunCApi(const uint8_t* data, size_t size) {
    Bytes in(data, size);
    Handles handles;
    std::vector<InputDevice*> devices;
    uint8_t buffer[256] = {};
    // At most this many operations, and at most four simulations at once.
    for (int step = 0; step < 64 && !in.empty(); ++step) {
        const uint8_t operation = in.Byte();
        const uint8_t kind = in.Byte();
        const uint8_t choice = in.Byte();
        switch (operation % 16) {
        case 0:
            if (handles.live.size() < 4) {
                std::string text = kind % 2 == 0 ? "sim -q -o isa_family=heron" : "sim -q -o isa_family=wren";
                if (simContext__* sim = simCreateContextStandalone(text.data())) {
                    handles.live.push_back(sim);
                    handles.Remember(sim);
                }
            }
            break;
        case 1:
            if (!handles.live.empty()) {
                const size_t index = choice % handles.live.size();
                simDestroyContext(handles.live[index]);
                handles.live.erase(handles.live.begin() + static_cast<long>(index));
            }
            break;
        case 2:
            if (!handles.live.empty()) {
                simContext__* sim = handles.live[choice % handles.live.size()];
                simHardReset(sim);
                handles.Remember(sim);
            }
            break;
        case 3: {
            uint32_t value = 0;
            const uint32_t address = in.Word();
            simCpuReadWord(handles.Any<cpuContext__>(kind, choice), address, kind & 0x80 ? nullptr : &value);
            simCpuWriteHalf(handles.Any<cpuContext__>(kind >> 1, choice), address, in.Word());
            break;
        }
        case 4: {
            const uint32_t address = in.Word();
            const uint32_t length = in.Byte();
            simCpuReadBlock(handles.Any<cpuContext__>(kind, choice), address, length,
                            kind & 0x80 ? nullptr : buffer);
            simCpuWriteBlockExternalAgent(handles.Any<cpuContext__>(kind >> 1, choice), address, length,
                                          buffer, static_cast<int>(in.Word()));
            break;
        }
        case 5: {
            uint32_t value = 0;
            const uint32_t address = in.Word();
            simReadByte(handles.Any<simContext__>(kind, choice), address, &value);
            simWriteWord(handles.Any<simContext__>(kind >> 1, choice), address, in.Word());
            break;
        }
        case 6: {
            const uint32_t address = in.Word();
            const uint32_t length = in.Byte();
            simReadBlock(handles.Any<simContext__>(kind, choice), address, length, buffer);
            simSimWriteBlockExternalAgent(handles.Any<simContext__>(kind >> 1, choice), address, length,
                                          kind & 0x80 ? nullptr : buffer, static_cast<int>(in.Word()));
            break;
        }
        case 7: {
            IocContext__* context = handles.Any<IocContext__>(kind, choice);
            iocContextGetId(context);
            iocContextGetLevel(context);
            iocContextGetName(context);
            iocContextGetParent(context);
            iocGetContext(context, in.Byte());
            iocContextGetItem(context, kind & 0x80 ? nullptr : kIocContextItemIPTManagerID);
            break;
        }
        case 8: {
            IocContextItem__* item = handles.Any<IocContextItem__>(kind, choice);
            auto* obj = reinterpret_cast<HandleBeginInstructionExecutionObj__*>(&handles);
            iptInsertBeginInstructionExecutionIpt(item, obj, kind & 0x80 ? nullptr : Count);
            iptRemoveBeginInstructionExecutionIptSubscriber(item, obj, Count);
            iptRemoveBeginInstructionExecutionIpt(item);
            break;
        }
        case 9: {
            IocContextItem__* item = handles.Any<IocContextItem__>(kind, choice);
            auto* obj = reinterpret_cast<HandleEventObj__*>(&handles);
            const auto event = static_cast<ipt::EventIPTKind>(in.Byte() % 6);
            iptInsertEventIpt(item, obj, kind & 0x80 ? nullptr : Event, event);
            iptRemoveEventIptSubscriber(item, obj, Event, event);
            iptRemoveEventIpt(item, event);
            break;
        }
        case 10: {
            IocContextItem__* item = handles.Any<IocContextItem__>(kind, choice);
            profCounter32GetValue(item);
            profCounter64GetValue(item);
            break;
        }
        case 11: {
            IocContextItem__* item = handles.Any<IocContextItem__>(kind, choice);
            const uint32_t address = in.Word();
            iptInsertAboutToExecuteInstructionIpt(item, nullptr, nullptr, address);
            iptRemoveAboutToExecuteInstructionIpt(item, address);
            break;
        }
        case 12:
            if (devices.size() < 8) {
                const uint64_t begin = uint64_t{in.Word() & ~0xFFFu};
                auto* device = new InputDevice(begin, 0x1000u * (1 + (in.Byte() % 4)), kind % 3 == 0 ? 1 : 0);
                devices.push_back(device);
                if (choice & 1) {
                    simRegisterMemoryDevice(handles.Any<simContext__>(kind >> 2, choice), device);
                } else {
                    cpuRegisterMemoryDevice(handles.Any<cpuContext__>(kind >> 2, choice), device);
                }
            }
            break;
        case 13:
            if (!handles.live.empty()) {
                simContext__* sim = handles.live[choice % handles.live.size()];
                // Steps with whatever memory holds: a few, so that an input stays short.
                for (uint32_t i = 0; i < (kind % 8u); ++i) {
                    simStep(sim);
                }
            }
            break;
        default:
            break;
        }
    }
    for (simContext__* sim : handles.live) {
        simDestroyContext(sim);
    }
    // The devices outlive every system that may have kept them.
    for (InputDevice* device : devices) {
        delete device;
    }
    return 0;
}

} // namespace kestro::fuzz
