/* A co-simulator in C that uses nothing of the simulator but its exported API: it builds a
 * recording context from a command line, steps the program one instruction at a time, keeps
 * what each update record says, and then checks every record against the line the debug
 * interpreter's tracer wrote for the same step of the same run. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cosim/api/CosimApi.h"

#define MAX_WRITES 4

/* What one update record, or one trace line, says about a step. */
typedef struct Step {
    uint32_t pc;
    uint32_t inst;
    int is_16bit;
    uint32_t writes;
    uint32_t reg[MAX_WRITES];
    uint32_t value[MAX_WRITES];
    /* 'l' load, 's' store, 'x' exchange, 'r' aux read, 'w' aux write, 0 none. */
    char access;
    uint32_t address;
    uint64_t data;
    int has_lp_count;
    uint32_t lp_count;
} Step;

typedef struct Report {
    char* text;
    int room;
    int used;
} Report;

static void Say(Report* report, const char* format, ...) {
    va_list args;
    if (report->used >= report->room - 1) {
        return;
    }
    va_start(args, format);
    int n = vsnprintf(report->text + report->used, (size_t)(report->room - report->used), format, args);
    va_end(args);
    if (n > 0) {
        report->used += n;
        if (report->used > report->room - 1) {
            report->used = report->room - 1;
        }
    }
}

static void AddWrite(Step* step, uint32_t reg, uint32_t value) {
    if (step->writes < MAX_WRITES) {
        step->reg[step->writes] = reg;
        step->value[step->writes] = value;
        ++step->writes;
    }
}

static void FromRecord(const Zv2UpdateInfo* record, Step* step) {
    const Zv2UopEntry* front = &record->uops[0];
    memset(step, 0, sizeof(*step));
    step->pc = record->header.pc;
    /* The low half of a 16-bit instruction's word is the parcel that follows it. */
    step->is_16bit = record->header.is_16bit != 0;
    step->inst = step->is_16bit ? record->header.inst & 0xFFFF0000u : record->header.inst;
    for (int slot = 0; slot < 2; ++slot) {
        for (uint32_t w = 0; w < front->reg[slot].words && w < 2; ++w) {
            AddWrite(step, front->reg[slot].reg + w, front->reg[slot].data[w]);
        }
    }
    switch (front->mem_kind) {
    case 1:
        step->access = 'l';
        break;
    case 2:
        step->access = 's';
        break;
    case 3:
        step->access = 'x';
        break;
    case 4:
        step->access = 'w';
        break;
    case 5:
        step->access = 'r';
        break;
    default:
        break;
    }
    if (step->access != 0) {
        step->address = front->mem_address;
        step->data = front->mem_data[0];
        if (front->mem_size == 8) {
            step->data |= (uint64_t)front->mem_data[1] << 32;
        } else if (front->mem_size < 4) {
            step->data &= (1u << (8 * front->mem_size)) - 1u;
        }
        if (front->mem_kind == 3) {
            /* The exchange's old memory word; the trace shows the load first. */
            step->data = front->mem_data[0];
        }
    }
    for (uint32_t i = 1; i <= record->header.uop_count && i < KESTRO_UOP_ENTRIES; ++i) {
        const Zv2UopEntry* e = &record->uops[i];
        if (e->reg[0].words == 1 && e->reg[0].reg == 60) {
            step->has_lp_count = 1;
            step->lp_count = e->reg[0].data[0];
        }
    }
}

/* One instruction line of the trace: "[0x<pc>] 0x<word> ... : side effect : ...". A timed run
   puts its cycle columns in front of the address. */
static int FromTraceLine(const char* line, Step* step) {
    unsigned pc, inst;
    char word[16];
    memset(step, 0, sizeof(*step));
    line = strstr(line, "[0x");
    if (line == NULL || sscanf(line, "[0x%x] 0x%15s", &pc, word) != 2) {
        return 0;
    }
    inst = (unsigned)strtoul(word, NULL, 16);
    step->pc = pc;
    /* A 16-bit instruction is printed as its four digits and lies in bits 31..16. */
    step->is_16bit = strlen(word) == 4;
    step->inst = step->is_16bit ? inst << 16 : inst;
    for (const char* at = strstr(line, " : "); at != NULL; at = strstr(at + 3, " : ")) {
        const char* effect = at + 3;
        unsigned port, reg, address, count;
        unsigned long long value;
        char op[4];
        if (sscanf(effect, "(w%u) r%u <= 0x%llx", &port, &reg, &value) == 3) {
            AddWrite(step, reg, (uint32_t)value);
        } else if (sscanf(effect, "LP_COUNT <= %u", &count) == 1) {
            step->has_lp_count = 1;
            step->lp_count = count;
        } else if (sscanf(effect, "%3[a-z] [0x%x] %*[<=>] 0x%llx", op, &address, &value) == 3) {
            const char kind = op[0] == 'l' ? 'l' : 's';
            if (step->access == 'l' && kind == 's') {
                step->access = 'x'; /* the load and the store of an exchange */
            } else {
                step->access = kind;
                step->address = address;
                step->data = value;
            }
        }
    }
    const char* aux = strstr(line, ": aux[0x");
    if (aux != NULL) {
        unsigned number;
        unsigned long long value;
        char arrow[3];
        if (sscanf(aux, ": aux[0x%x] %2s 0x%llx", &number, arrow, &value) == 3) {
            step->access = arrow[0] == '<' ? 'w' : 'r';
            step->address = number;
            step->data = value;
        }
    }
    return 1;
}

static int Same(const Step* a, const Step* b) {
    if (a->pc != b->pc || a->inst != b->inst || a->is_16bit != b->is_16bit || a->writes != b->writes ||
        a->access != b->access || a->has_lp_count != b->has_lp_count ||
        (a->has_lp_count && a->lp_count != b->lp_count)) {
        return 0;
    }
    for (uint32_t i = 0; i < a->writes; ++i) {
        if (a->reg[i] != b->reg[i] || a->value[i] != b->value[i]) {
            return 0;
        }
    }
    return a->access == 0 || (a->address == b->address && a->data == b->data);
}

static void Describe(Report* report, const char* what, const Step* s) {
    Say(report, "  %s: pc 0x%08x inst 0x%08x", what, s->pc, s->inst);
    for (uint32_t i = 0; i < s->writes; ++i) {
        Say(report, " r%u<=0x%08x", s->reg[i], s->value[i]);
    }
    if (s->access != 0) {
        Say(report, " %c[0x%08x]=0x%llx", s->access, s->address, (unsigned long long)s->data);
    }
    if (s->has_lp_count) {
        Say(report, " LP_COUNT<=%u", s->lp_count);
    }
    Say(report, "\n");
}

/* A report on the caller's `text` of `room` characters. */
static Report Start(char* text, int room) {
    text[0] = '\0';
    return (Report){text, room, 0};
}

/* A recording context made from `options`, with `program` loaded on its core 0 and that core at
 * the program's entry point; null, with the reason in `report`, when it cannot be had. */
static simContext__* Open(Report* report, char* options, const char* program) {
    simContext__* sim = simCreateContextCosim(options);
    if (sim == NULL) {
        Say(report, "simCreateContextCosim refused the options\n");
        return NULL;
    }
    cpuContext__* cpu = simGetCpuContext(sim, 0);
    uint32_t pc = 0;
    simGetPC(cpu, &pc);
    if (cpu == NULL || cpuGetCpuId(cpu) != 0 || simLoadElfBinary(sim, program) != 0 ||
        simGetEntryPoint(sim) == 0 || (simGetPC(cpu, &pc), pc) != simGetEntryPoint(sim)) {
        Say(report, "no core 0, or %s did not load at its entry point\n", program);
        simDestroyContext(sim);
        return NULL;
    }
    return sim;
}

/* Runs `program` under the command line `options` (a recording context that writes its trace
 * to `trace_path`) to its end, at most `budget` steps. Answers the number of steps whose record disagrees
 * with the trace (the first few are described in `report`), or -1 when the run could not be made. */
__attribute__((visibility("default"))) int kestro_cosim_harness(char* options, const char* program,
                                                                const char* trace_path, long budget,
                                                                char* text, int room) {
    Report report = Start(text, room);
    simContext__* sim = Open(&report, options, program);
    if (sim == NULL) {
        return -1;
    }
    cpuContext__* cpu = simGetCpuContext(sim, 0);
    size_t capacity = 1024, count = 0;
    Step* steps = malloc(capacity * sizeof(Step));
    UpdateInfo* info = malloc(sizeof(UpdateInfo));
    int running = 1;
    int mismatches = 0;
    for (long n = 0; running && n < budget; ++n) {
        uint32_t pc_before = 0;
        simGetPC(cpu, &pc_before);
        running = simStepCosim(sim);
        cpuGetCosimUpdateInfo(cpu, info);
        if (info->zv2.header.pc != pc_before && ++mismatches <= 5) {
            Say(&report, "step %ld: the record's pc 0x%08x is not the pc 0x%08x the step began at\n", n,
                info->zv2.header.pc, pc_before);
        }
        if (count == capacity) {
            capacity *= 2;
            steps = realloc(steps, capacity * sizeof(Step));
        }
        FromRecord(&info->zv2, &steps[count++]);
    }
    free(info);
    /* Destroying the context closes the trace. */
    simDestroyContext(sim);

    FILE* trace = fopen(trace_path, "r");
    if (trace == NULL) {
        Say(&report, "no trace at %s\n", trace_path);
        free(steps);
        return -1;
    }
    char line[4096];
    size_t index = 0;
    while (fgets(line, sizeof(line), trace) != NULL) {
        Step traced;
        if (!FromTraceLine(line, &traced)) {
            continue;
        }
        if (index >= count) {
            ++mismatches;
            Say(&report, "the trace has more steps than the %zu recorded\n", count);
            break;
        }
        if (!Same(&steps[index], &traced)) {
            if (++mismatches <= 5) {
                Say(&report, "step %zu differs: %s", index, line);
                Describe(&report, "record", &steps[index]);
                Describe(&report, "trace ", &traced);
            }
        }
        ++index;
    }
    fclose(trace);
    if (index < count) {
        ++mismatches;
        Say(&report, "%zu steps recorded, %zu traced\n", count, index);
    }
    Say(&report, "%zu steps compared\n", index);
    free(steps);
    return mismatches;
}

/* The word the co-simulator expects, or a line in the report and one more failure. */
static int Expect(Report* report, const char* what, uint64_t got, uint64_t want) {
    if (got == want) {
        return 0;
    }
    Say(report, "%s: got 0x%llx want 0x%llx\n", what, (unsigned long long)got, (unsigned long long)want);
    return 1;
}

/* Injects the interrupt line 20 into a fresh core of `options` running `program` once its first
 * instruction, replaced by `seti 0x3f`, let interrupts of every priority in: the record of the
 * injection is the interrupt's entry. Answers the number of failed checks. */
static int CheckInjectedInterrupt(Report* report, char* options, const char* program) {
    simContext__* sim = Open(report, options, program);
    if (sim == NULL) {
        return 1;
    }
    cpuContext__* cpu = simGetCpuContext(sim, 0);
    const uint32_t entry = simGetEntryPoint(sim);
    /* The first halfword of an instruction is its high one. */
    const uint32_t seti = 0x266f0fffu;
    int failures =
        Expect(report, "write seti over the first instruction",
               cpuDebugWrite16(cpu, entry, seti >> 16) && cpuDebugWrite16(cpu, entry + 2, seti & 0xffffu), 1);
    failures += Expect(report, "step seti", simStepCosim(sim), 1);
    cpuAssertAndEnterInterrupt(cpu, 20);
    UpdateInfo* info = malloc(sizeof(UpdateInfo));
    cpuGetCosimUpdateInfo(cpu, info);
    const CosimRecordHeader* h = &info->zv2.header;
    failures += Expect(report, "the interrupt's entry is recorded", h->irq_phase, 1);
    failures += Expect(report, "the interrupt's cause", h->irq_cause, 20);
    failures += Expect(report, "the interrupt came at", h->pc, entry + 4);
    failures += Expect(report, "the interrupt returns to", h->irq_link, entry + 4);
    uint32_t pc = 0;
    simGetPC(cpu, &pc);
    failures += Expect(report, "the core is in the handler", pc != entry + 4, 1);
    free(info);
    simDestroyContext(sim);
    return failures;
}

/* Runs `program` (a Heron program that maps the page 0x40000000 to 0x80100000 in its address
 * space 5, as the MMU feature program does) under `options`, a recording context with the Heron
 * MMU, functional caches and a two-level branch predictor, until that page is in the TLB; then
 * drives the core through the access calls as a co-simulator would, and injects an interrupt
 * into a second core of the same command line. Answers the number of failed checks (each
 * described in `report`), or -1 when the run could not be made. */
__attribute__((visibility("default"))) int kestro_cosim_access_harness(char* options, const char* program,
                                                                       long budget, char* text, int room) {
    Report report = Start(text, room);
    /* The context's command line may be taken apart by the context: the second one needs its own. */
    char* again = malloc(strlen(options) + 1);
    strcpy(again, options);
    simContext__* sim = Open(&report, options, program);
    if (sim == NULL) {
        free(again);
        return -1;
    }
    cpuContext__* cpu = simGetCpuContext(sim, 0);
    const uint32_t entry = simGetEntryPoint(sim);
    /* Up to the moment the program's first page is in the TLB. */
    MmuTlbEntry tlb;
    long steps = 0;
    while (steps < budget && simStepCosim(sim) == 1 && cosimMmuLookup(cpu, 1, 0x40000010u, &tlb) != 0) {
        ++steps;
    }
    int failures = Expect(&report, "the program mapped its page within the budget", steps < budget, 1);

    /* Registers and memory through the debug calls. */
    uint32_t value = 0;
    failures += Expect(&report, "write r5", cpuDebugWriteCoreReg(cpu, 5, 0x5eed1234u), 1);
    failures += Expect(&report, "read r5", cpuDebugReadCoreReg(cpu, 5, &value), 1);
    failures += Expect(&report, "r5", value, 0x5eed1234u);
    failures += Expect(&report, "r64 is refused", cpuDebugReadCoreReg(cpu, 64, &value), 0);
    const uint32_t scratch = 0x80100100u;
    failures += Expect(&report, "write a word", cpuDebugWrite32(cpu, scratch, 0xa1b2c3d4u), 1);
    failures += Expect(&report, "read the word", cpuDebugRead32(cpu, scratch, &value), 1);
    failures += Expect(&report, "the word", value, 0xa1b2c3d4u);
    failures += Expect(&report, "read the high half", cpuDebugRead16(cpu, scratch + 2, &value), 1);
    failures += Expect(&report, "the high half", value, 0xa1b2u);
    value = 0;
    failures += Expect(&report, "read a byte", cpuDebugRead8(cpu, scratch + 1, &value), 1);
    failures += Expect(&report, "the byte", value, 0xc3u);
    failures += Expect(&report, "the core's own load", cpuLoadWord(cpu, scratch + 3, &value), 1);
    failures += Expect(&report, "the loaded word", value, 0xa1b2c3d4u);

    /* The TLB entry the program wrote: its page through the data side, without side effects. */
    memset(&tlb, 0, sizeof(tlb));
    failures += Expect(&report, "look-up of 0x40000010", cosimMmuLookup(cpu, 1, 0x40000010u, &tlb), 0);
    failures += Expect(&report, "its physical address", tlb.physical_low, 0x80100010u);
    failures += Expect(&report, "its virtual page", tlb.virtual_page, 0x40000000u);
    failures += Expect(&report, "it is cacheable", tlb.uncacheable, 0);
    failures += Expect(&report, "look-up of an unmapped page", cosimMmuLookup(cpu, 1, 0x40020010u, &tlb), 1);
    uint64_t physical = 0;
    failures += Expect(&report, "translation of an untranslated address",
                       cosimMmuTranslate(cpu, 1, 0x80100010u, &physical), 1);
    failures += Expect(&report, "the untranslated address", physical, 0x80100010u);

    /* The instruction-cache line of the program's first instruction. */
    CacheQuery query = {2, entry, 0};
    CacheQueryOutcome line;
    memset(&line, 0, sizeof(line));
    CacheLookup(cpu, &query, &line);
    failures += Expect(&report, "the entry point's line is in the instruction cache", line.status < 2, 1);

    /* A loop branch committed through the private predictor. */
    BpuContext__* bpu = cpuCreateBpuContext(cpu);
    failures += Expect(&report, "a predictor", bpu != NULL, 1);
    if (bpu != NULL) {
        BpuCommit commit;
        memset(&commit, 0, sizeof(commit));
        commit.kind = 2;
        commit.address = entry + 0x10;
        commit.size = 4;
        commit.next_address = entry;
        commit.update_pattern_table = commit.update_branch_cache = commit.update_speculative = 1;
        commit.taken = 1;
        commit.direct = 1;
        failures +=
            Expect(&report, "the first commit: not in the branch cache", bpuCommitBranch(bpu, &commit), 64);
        bpuCommitBranch(bpu, &commit);
        bpuCommitBranch(bpu, &commit);
        failures += Expect(&report, "then predicted taken", bpuCommitBranch(bpu, &commit), 1);
        BpuPrediction prediction;
        memset(&prediction, 0, sizeof(prediction));
        bpuPredictAddress(bpu, entry + 0x10, &prediction);
        failures += Expect(&report, "the prediction is taken", prediction.taken, 1);
        failures += Expect(&report, "to the loop's start", prediction.next_address, entry);
        cpuDestroyBpuContext(bpu);
    }

    simDestroyContext(sim);
    failures += CheckInjectedInterrupt(&report, again, program);
    free(again);
    Say(&report, "%d checks failed\n", failures);
    return failures;
}
