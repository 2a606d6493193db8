// Translated functions that keep registers, flags and the pc in locals: what the rewrite makes of
// a function's text, where it writes the locals back, and the texts it must leave alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TextCount.h"
#include "translate/StateCache.h"

namespace kestro::translate {
namespace {

// The declarations a module's prologue makes, as the code generator writes them.
const char* const kPrologue =
    "extern int cpuRead32U(cpuContext); extern void cpuExcEnter(cpuContext,uint32,uint32,uint32);"
    "extern int cpuR_AUX(cpuContext,uint32,uint32*);\n"
    "static inline int RU32_(State* s,uint32 pc,uint32 addr,uint8 r)\n\t{\n\treturn 1;\n\t}\n"
    "static inline int RU32_try_(PTCEntry* t,uint64* page,uint8** host,uint32 addr,uint32* "
    "out)\n\t{\n\treturn "
    "0;\n\t}\n"
    "static inline int WU32_(State* s,uint32 pc,uint32 addr,uint32 d)\n\t{\n\treturn 1;\n\t}\n"
    "static inline int WU32_try_(PTCEntry* t,uint32 addr,uint32 d)\n\t{\n\treturn 0;\n\t}\n"
    "static inline int WU64_(State* s,uint32 pc,uint32 addr,uint64 d)\n\t{\n\treturn 1;\n\t}\n"
    "static inline uint32 Sat16_(sint32 v)\n\t{\n\treturn v;\n\t}\n";

std::string Function(const std::string& body) {
    return "\nvoid L_0x00001000(State* s) {\n" + body + "}\n";
}

using test::Count;

class StateCacheTest : public ::testing::Test {
protected:
    const ModuleFunctions functions_ = ReadModuleFunctions(kPrologue);
};

TEST_F(StateCacheTest, ThePrologueNamesItsFunctionsWithTheirResultsAndWhetherTheySeeState) {
    ASSERT_EQ(functions_.count("cpuExcEnter"), 1u);
    EXPECT_EQ(functions_.at("cpuExcEnter").result, "void");
    EXPECT_TRUE(functions_.at("cpuExcEnter").sees_state);
    EXPECT_EQ(functions_.at("cpuR_AUX").result, "int");
    EXPECT_EQ(functions_.at("RU32_try_").result, "int");
    EXPECT_TRUE(functions_.at("RU32_").sees_state);
    ASSERT_EQ(functions_.count("Sat16_"), 1u);
    EXPECT_FALSE(functions_.at("Sat16_").sees_state);
}

TEST_F(StateCacheTest, RegistersFlagsAndThePcLiveInLocalsFromEntryToEveryWayOut) {
    std::string text = Function("\tswitch (s->pc) { case 0x00001000: goto BLK_0x00001000; }\n"
                                "BLK_0x00001000:\n"
                                "\t// -- [00001000] add r3,r13,s->R[9]\n"
                                "\ts->R[3] = s->R[13] + 1;\n"
                                "\ts->Z = (s->R[3] == 0);\n"
                                "\tif (s->Z) { s->pc = 0x00001004; return; }\n"
                                "\ts->pc = 0x00001008;\n");
    ASSERT_TRUE(KeepStateInLocals(functions_, text));
    EXPECT_NE(text.find("\tuint32 R3_ = s->R[3];\n\tuint32 R13_ = s->R[13];\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\t__typeof__(s->Z) Z_ = s->Z;\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\t__typeof__(s->pc) PC_ = s->pc;\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\tR3_ = R13_ + 1;\n\tZ_ = (R3_ == 0);\n"), std::string::npos) << text;
    EXPECT_NE(text.find("switch (PC_)"), std::string::npos);
    EXPECT_NE(text.find("// -- [00001000] add r3,r13,s->R[9]\n"), std::string::npos) << "comments stay";
    // r13 is only read: its local holds what State holds all along.
    const std::string spill = "do { s->R[3] = R3_; s->Z = Z_; s->pc = PC_; } while (0);";
    // Every return that writes back shares the end's write-back.
    EXPECT_NE(text.find("\tif (Z_) { PC_ = 0x00001004; goto EXIT_; }\n"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - spill.size() - 11), "EXIT_:\n\t" + spill + "\n}\n") << text;
    EXPECT_EQ(Count(text, spill), 1u) << text;
    EXPECT_EQ(text.find("s->R[13] ="), std::string::npos) << text;
    EXPECT_EQ(text.find("R9_"), std::string::npos) << "a register named in a comment only is not kept";
}

TEST_F(StateCacheTest, DelayStartsClearAsNativeCodeIsEnteredOnlyOutsideASlot) {
    std::string text = Function("\tif (s->D) { s->D = 0; }\n");
    ASSERT_TRUE(KeepStateInLocals(functions_, text));
    EXPECT_NE(text.find("\t__typeof__(s->D) D_ = 0;\n"), std::string::npos) << text;
}

TEST_F(StateCacheTest, CallsThatSeeStateFindItCurrentAndLeaveTheirChangesInTheLocals) {
    std::string text = Function("\ts->R[1] = 5;\n"
                                "\tcpuExcEnter(s->ctx,0x00020100,s->R[1],0x1000);\n"
                                "\tif (!cpuR_AUX(s->ctx,0x412,&t1)) return;\n"
                                "\ts->R[2] = Sat16_(s->R[1]);\n"
                                "\ts->R[4] = s->R[2];\n");
    ASSERT_TRUE(KeepStateInLocals(functions_, text));
    const std::string spill = "do { s->R[1] = R1_; s->R[2] = R2_; } while (0);";
    const std::string reload = "do { R1_ = s->R[1]; R2_ = s->R[2]; } while (0);";
    EXPECT_NE(text.find("({ " + spill + " cpuExcEnter(s->ctx,0x00020100,R1_,0x1000); " + reload + " })"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("!({ " + spill + " int m_r_ = cpuR_AUX(s->ctx,0x412,&t1); " + reload + " m_r_; })"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\tR2_ = Sat16_(R1_);\n"), std::string::npos) << "a function without State is left";
}

TEST_F(StateCacheTest, AccessesWriteTheLocalsBackOnlyWhenThePageCacheMisses) {
    std::string text = Function("\tif (!RU32_(s,0x00001000,s->R[2]+4,7)) return;\n"
                                "\tif (!WU32_(s,0x00001004,s->R[2],s->R[7])) return;\n");
    ASSERT_TRUE(KeepStateInLocals(functions_, text));
    EXPECT_NE(text.find("uint32 R7_ = s->R[7];"), std::string::npos) << "the destination is kept too";
    // r2 is only read; r7 is written by a load that hits, through its local's address.
    const std::string spill = "do { s->R[7] = R7_; } while (0);";
    const std::string reload = "do { R2_ = s->R[2]; R7_ = s->R[7]; ptcR_ = s->ptc_R; ptcR_page_ = "
                               "0x100000000ULL; ptcW_ = s->ptc_W; } "
                               "while (0);";
    EXPECT_NE(text.find("({ uint32 m_addr_ = (R2_+4); int m_ok_ = RU32_try_(ptcR_, &ptcR_page_, &ptcR_host_, "
                        "m_addr_, &R7_); if (!m_ok_) { " +
                        spill + " m_ok_ = RU32_(s, 0x00001000, m_addr_, 7); " + reload + " } m_ok_; })"),
              std::string::npos)
        << text;
    EXPECT_NE(
        text.find("({ uint32 m_addr_ = (R2_); __auto_type m_data_ = (R7_); int m_ok_ = WU32_try_(ptcW_, "
                  "m_addr_, m_data_); if (!m_ok_) { " +
                  spill + " m_ok_ = WU32_(s, 0x00001004, m_addr_, m_data_); " + reload + " } m_ok_; })"),
        std::string::npos)
        << text;
    EXPECT_EQ(Count(text, spill), 3u) << "two misses and the end: a failed access has read State again";
}

// A probe takes the page cache from a local: read on entry, read again wherever State may have
// changed (a call that sees State may replace the cache), never written back; a function reads
// only the caches its accesses probe.
TEST_F(StateCacheTest, ProbesTakeThePageCachesFromLocalsReadAgainAfterEveryCallThatSeesState) {
    const std::string load = "\tif (!RU32_(s,0x00001000,s->R[2],7)) return;\n";
    const std::string store = "\tif (!WU32_(s,0x00001004,s->R[2],s->R[3])) return;\n";
    const std::string call = "\tcpuExcEnter(s->ctx,1,s->R[2],s->R[3]);\n";
    struct Case {
        const char* what;
        std::string body;
        bool reads, writes;
    };
    const Case cases[] = {
        {"a load", load + call, true, false},
        {"a store", call + store, false, true},
        {"both, a call between", load + call + store, true, true},
        {"no access", call + "\ts->R[3] = s->R[2];\n", false, false},
    };
    for (const Case& c : cases) {
        std::string text = Function(c.body);
        ASSERT_TRUE(KeepStateInLocals(functions_, text)) << c.what;
        const std::string reload_read = "ptcR_ = s->ptc_R; ";
        const std::string reload_write = "ptcW_ = s->ptc_W; ";
        EXPECT_EQ(Count(text, "\tPTCEntry* ptcR_ = s->ptc_R;\n"), c.reads ? 1u : 0u) << c.what << "\n"
                                                                                     << text;
        EXPECT_EQ(Count(text, "\tPTCEntry* ptcW_ = s->ptc_W;\n"), c.writes ? 1u : 0u) << c.what << "\n"
                                                                                      << text;
        // After the call, and after each access's miss.
        const size_t reloads = 1 + (c.reads ? 1 : 0) + (c.writes ? 1 : 0);
        EXPECT_EQ(Count(text, reload_read), c.reads ? reloads : 0u) << c.what << "\n" << text;
        // The loads' page memo starts with no page and forgets it wherever the cache is read again.
        EXPECT_EQ(Count(text, "\tuint64 ptcR_page_ = 0x100000000ULL; uint8* ptcR_host_ = 0;\n"),
                  c.reads ? 1u : 0u)
            << c.what << "\n"
            << text;
        EXPECT_EQ(Count(text, "ptcR_ = s->ptc_R; ptcR_page_ = 0x100000000ULL;"), c.reads ? reloads : 0u)
            << c.what << "\n"
            << text;
        EXPECT_EQ(Count(text, reload_write), c.writes ? reloads : 0u) << c.what << "\n" << text;
        EXPECT_EQ(Count(text, "s->ptc_R ="), 0u) << c.what;
        EXPECT_EQ(Count(text, "s->ptc_W ="), 0u) << c.what;
        EXPECT_EQ(Count(text, "RU32_try_(ptcR_, &ptcR_page_, &ptcR_host_, m_addr_, &"), c.reads ? 1u : 0u)
            << c.what << "\n"
            << text;
        EXPECT_EQ(Count(text, "WU32_try_(ptcW_, m_addr_, m_data_)"), c.writes ? 1u : 0u) << c.what << "\n"
                                                                                         << text;
    }
}

// A function that keeps its instruction counts in locals writes them back on a miss, where the
// runtime may read them, only when they differ from State's, and reads them again after it, as
// the runtime may have changed the budget; a hit touches neither. Without the locals' declaration
// the miss is as before.
TEST_F(StateCacheTest, AMissWritesTheCountsKeptInLocalsBackAndReadsThemAgain) {
    const std::string access = "\tif (!RU32_(s,0x00001000,s->R[2],7)) return;\n";
    const std::string counts_out = "if (left0 != left) { " + std::string(kCountsWriteBack) + " } ";
    const std::string counts_in = " " + std::string(kCountsReload) + " } m_ok_; })";
    struct Case {
        const char* what;
        std::string body;
        bool counts;
    };
    const Case cases[] = {
        {"counts in locals", "\t" + std::string(kCountsDeclaration) + "\n" + access + "\tleft -= 1;\n", true},
        {"counts in State", access, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = Function(c.body);
        ASSERT_TRUE(KeepStateInLocals(functions_, text));
        const size_t miss = text.find("if (!m_ok_) { ");
        ASSERT_NE(miss, std::string::npos) << text;
        EXPECT_EQ(text.compare(miss + 14, counts_out.size(), counts_out) == 0, c.counts) << text;
        EXPECT_EQ(text.find(counts_in) != std::string::npos, c.counts) << text;
        // Only the miss: the hit's way on is the plain probe.
        EXPECT_EQ(Count(text, std::string(kCountsReload)), c.counts ? 1u : 0u) << text;
    }
}

// A change that only a local holds is written back before every way out; a flag or register the
// function never changes is not, whatever reads it.
TEST_F(StateCacheTest, OnlyWhatTheFunctionChangesIsWrittenBack) {
    struct Case {
        const char* what;
        const char* body;
        const char* spill;
    };
    const Case cases[] = {
        {"read only", "\ts->R[1] = s->R[2] + s->R[3];\n\tif (s->Z) s->pc = 4;\n",
         "do { s->R[1] = R1_; s->pc = PC_; } while (0);"},
        {"incremented", "\t--(s->R[60]);\n\tt1 = s->R[2];\n", "do { s->R[60] = R60_; } while (0);"},
        {"compound", "\ts->R[4] <<= 2;\n\ts->R[5] |= 1;\n\tt1 = (s->R[6] <= s->R[7]);\n",
         "do { s->R[4] = R4_; s->R[5] = R5_; } while (0);"},
        {"pre-increment in a test", "\ts->pc = (--s->R[60]) ? s->lp_start : s->lp_end;\n",
         "do { s->R[60] = R60_; s->pc = PC_; } while (0);"},
        {"nothing changed", "\tt1 = s->R[2] == s->R[3] && s->N != s->V;\n", "do { } while (0);"},
    };
    for (const Case& c : cases) {
        std::string text = Function(c.body);
        ASSERT_TRUE(KeepStateInLocals(functions_, text)) << c.what;
        const std::string spill(c.spill);
        EXPECT_EQ(text.substr(text.size() - spill.size() - 3), spill + "\n}\n") << c.what << "\n" << text;
    }
}

// A return that only the failure of a call that read the locals again can reach needs no write
// back; any other keeps it.
TEST_F(StateCacheTest, AReturnAfterAFailedCallLeavesStateAsTheCallLeftIt) {
    struct Case {
        const char* what;
        const char* body;
        bool writes_back;
    };
    const Case cases[] = {
        {"failed access, counted",
         "\tif (!RU32_(s,0x1000,s->R[2],3))\t{\n\ts->pct[1] += 2;\n\treturn;\n\t}\n", false},
        {"failed access, no braces", "\tif (!WU32_(s,0x1000,s->R[2],s->R[3])) return;\n", false},
        {"failed runtime call", "\tif (!cpuR_AUX(s->ctx,0x412,&t1))\t{\n\treturn;\n\t}\n", false},
        {"runtime call as a statement", "\ts->pct[1] += 1;\n\tcpuExcEnter(s->ctx,1,2,3);\n\treturn;\n",
         false},
        {"successful access", "\tif (RU32_(s,0x1000,s->R[2],3)) return;\n", true},
        {"access not guarding the return", "\tif (!RU32_(s,0x1000,s->R[2],3)) ;\n\treturn;\n", true},
        {"result into a register", "\ts->R[3] = cpuR_AUX(s->ctx,0x412,&t1);\n\treturn;\n", true},
        {"a register changed on the way", "\tif (!cpuR_AUX(s->ctx,0x412,&t1)) { s->R[1] = 0; return; }\n",
         true},
        {"a label on the way", "\tif (!cpuR_AUX(s->ctx,0x412,&t1)) {\nBLK_0x00001004:\n\treturn; }\n", true},
        {"a call without State", "\tif (!Sat16_(s->R[1])) return;\n", true},
        {"a condition besides the call", "\tif (!cpuR_AUX(s->ctx,0x412,&t1) || s->Z) return;\n", true},
    };
    for (const Case& c : cases) {
        // Something changed before, so that a write-back has something to write.
        std::string text = Function(std::string("\ts->R[1] = s->R[1] + 1;\n") + c.body);
        ASSERT_TRUE(KeepStateInLocals(functions_, text)) << c.what;
        EXPECT_EQ(Count(text, "goto EXIT_;"), c.writes_back ? 1u : 0u) << c.what << "\n" << text;
        EXPECT_EQ(Count(text, "return;"), c.writes_back ? 0u : 1u) << c.what << "\n" << text;
    }
}

// A register or flag named seldom among many calls stays in State: a local would be read again
// after each call for a use or two. The pc always lives in a local.
TEST_F(StateCacheTest, WhatIsNamedSeldomAmongManyCallsStaysInState) {
    std::string body = "\ts->R[5] = s->R[1] + s->N;\n\tif (!RU32_(s,0x1000,s->R[1],6)) return;\n";
    for (int i = 0; i < 7; ++i) {
        body += "\tcpuExcEnter(s->ctx,1,s->R[1],s->R[1]);\n";
    }
    body += "\ts->pc = s->R[6];\n";
    std::string text = Function(body);
    ASSERT_TRUE(KeepStateInLocals(functions_, text));
    EXPECT_NE(text.find("\tuint32 R1_ = s->R[1];\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\ts->R[5] = R1_ + s->N;\n"), std::string::npos) << text;
    EXPECT_NE(text.find("RU32_try_(ptcR_, &ptcR_page_, &ptcR_host_, m_addr_, &s->R[6])"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\tPC_ = s->R[6];\n"), std::string::npos) << text;
    for (const char* kept : {"R5_", "R6_", "N_"}) {
        EXPECT_EQ(text.find(kept), std::string::npos) << kept << "\n" << text;
    }
    // Only what lives in locals is written back and read again.
    EXPECT_NE(text.find("do { s->pc = PC_; } while (0);"), std::string::npos) << text;
    EXPECT_NE(text.find("do { R1_ = s->R[1]; PC_ = s->pc; ptcR_ = s->ptc_R; ptcR_page_ = 0x100000000ULL; } "
                        "while (0);"),
              std::string::npos)
        << text;
}

// Flags named on every other line still stay in State in a function that makes a call that sees
// State, be it a runtime call, an access that misses in place or one whose miss leaves: written
// straight to State, never written back nor read again. Only a function without such calls keeps
// them in locals, written back at its end.
TEST_F(StateCacheTest, FlagsStayInStateWhereverACallSeesIt) {
    struct Row {
        const char* what;
        const char* call;
        bool leaving;
        bool flags_in_locals;
    };
    const Row rows[] = {
        {"no call", "", false, true},
        {"a runtime call", "\tcpuExcEnter(s->ctx,0x00020100,s->R[1],0x1000);\n", false, false},
        {"an access that misses in place", "\tif (!RU32_(s,0x00001004,s->R[2],7)) return;\n", false, false},
        {"an access whose miss leaves", "\tif (!RU32_(s,0x00001004,s->R[2],7)) { s->pct[1] += 1; return; }\n",
         true, false},
    };
    const std::string compare = "\tdata64 = (uint64)s->R[1] + (uint64)(uint32)~s->R[2] + 1;\n"
                                "\ts->Z = (!(uint32)data64);\n\ts->N = ((sint32)data64<0);\n"
                                "\ts->V = (((data64)^(s->R[1]))&((data64)^~(s->R[2]))&(1U<<31))!=0;\n"
                                "\ts->C = ((data64>>32)!=0);\n"
                                "\tif (s->Z || s->N != s->V || !s->C) { s->pc = 0x00001010; return; }\n";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string text = Function(compare + row.call + compare + "\ts->pc = 0x00001008;\n");
        std::vector<uint32_t> leaving;
        if (row.leaving) {
            leaving.push_back(static_cast<uint32_t>(text.find("RU32_(s,")));
        }
        ASSERT_TRUE(KeepStateInLocals(functions_, text, leaving));
        EXPECT_NE(text.find("uint32 R1_ = s->R[1];"), std::string::npos) << "registers keep their rule\n"
                                                                         << text;
        for (const char* flag : {"Z", "N", "V", "C"}) {
            const std::string local = std::string(flag) + "_";
            const std::string state = std::string("s->") + flag;
            const std::string declared = "__typeof__(" + state + ") " + local + " = " + state + ";";
            EXPECT_EQ(Count(text, declared), row.flags_in_locals ? 1u : 0u) << flag << "\n" << text;
            EXPECT_EQ(Count(text, "\t" + local + " = "), row.flags_in_locals ? 2u : 0u) << flag << "\n"
                                                                                        << text;
            EXPECT_EQ(Count(text, "\t" + state + " = "), row.flags_in_locals ? 0u : 2u) << flag << "\n"
                                                                                        << text;
            EXPECT_EQ(Count(text, state + " = " + local + ";"), row.flags_in_locals ? 1u : 0u)
                << "written back at the end\n"
                << text;
        }
    }
}

// Accesses whose miss leaves before the instruction, with a failure text that only counts and
// returns, share one tail: each failure hands the tail its own pc and count and goes there at
// once, and the tail leaves with the pc marked and the count added. Any other access keeps its
// miss in place.
TEST_F(StateCacheTest, LeavingMissesHandTheSharedTailTheirOwnPcAndCount) {
    struct Access {
        const char* text;
        bool leaving;
        const char* handed; // what its failure hands the tail; null for a miss in place
    };
    const Access accesses[] = {
        {"\tif (!RU32_(s,0x00001000,s->R[2],7)) { return; }\n", true,
         "m_leave_pc_ = 0x00001000; m_leave_count_ = 0;"},
        {"\tif (!WU32_(s,0x00001004,s->R[2],s->R[7])) { s->pct[1] += 1; return; }\n", true,
         "m_leave_pc_ = 0x00001004; m_leave_count_ = 1;"},
        {"\tif (!RU32_(s,0x00001008,s->R[7],3)) { s->pct[1] += 2; return; }\n", false, nullptr},
    };
    std::string body;
    for (const Access& a : accesses) {
        body += a.text;
    }
    std::string text = Function(body);
    std::vector<uint32_t> leaving;
    size_t from = 0;
    for (const Access& a : accesses) {
        const std::string name = std::string(a.text).substr(6, 5);
        from = text.find(name + "(s,", from);
        ASSERT_NE(from, std::string::npos) << name;
        if (a.leaving) {
            leaving.push_back(static_cast<uint32_t>(from));
        }
        ++from;
    }
    ASSERT_TRUE(KeepStateInLocals(functions_, text, leaving));
    for (const Access& a : accesses) {
        SCOPED_TRACE(a.text);
        if (a.handed == nullptr) {
            EXPECT_EQ(Count(text, "m_ok_ = RU32_(s, 0x00001008, m_addr_, 3);"), 1u) << text;
            continue;
        }
        const size_t handed = text.find(a.handed);
        ASSERT_NE(handed, std::string::npos) << text;
        // Nothing between the handing and the jump, nor after it in the failure.
        const size_t end = text.find('}', handed);
        const std::string failure = text.substr(handed, end - handed);
        EXPECT_NE(failure.find("goto LEAVE_MISS_;"), std::string::npos) << failure;
        EXPECT_EQ(failure.substr(failure.find("goto LEAVE_MISS_;")), "goto LEAVE_MISS_; ") << failure;
        EXPECT_EQ(Count(failure, "="), 2u) << failure;
    }
    EXPECT_EQ(Count(text, "LEAVE_MISS_:"), 1u) << text;
    EXPECT_EQ(Count(text, "s->pc = m_leave_pc_ | 1; s->pct[1] += m_leave_count_;"), 1u) << text;
    EXPECT_EQ(Count(text, "m_leave_pc_ ="), 2u) << text;
}

// The rewrite tells whether every access noted as leaving now leaves on a miss: one whose
// answer is not tested as "if (!access(...))" keeps calling the accessor, which comes back, so a
// caller that counted on its leaving must not.
TEST_F(StateCacheTest, TheRewriteTellsWhetherEveryNotedAccessLeaves) {
    const std::string tested_load = "\tif (!RU32_(s,0x00001000,s->R[2],7)) { return; }\n";
    const std::string tested_store =
        "\tif (!WU32_(s,0x00001004,s->R[2],s->R[7])) { s->pct[1] += 1; return; }\n";
    const std::string untested_load = "\tt1 = RU32_(s,0x00001008,s->R[3],6);\n";
    struct Row {
        const char* what;
        std::string body;
        bool all_leave;
    };
    const Row rows[] = {
        {"a tested load", tested_load, true},
        {"a tested load and a tested store", tested_load + tested_store, true},
        {"an untested load", untested_load, false},
        {"a tested load and an untested one", tested_load + untested_load, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string text = Function(row.body);
        // Every access of the body is noted as leaving.
        std::vector<uint32_t> leaving;
        for (const char* name : {"RU32_(s,", "WU32_(s,"}) {
            for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
                leaving.push_back(static_cast<uint32_t>(at));
            }
        }
        bool all_leave = !row.all_leave;
        ASSERT_TRUE(KeepStateInLocals(functions_, text, leaving, &all_leave)) << text;
        EXPECT_EQ(all_leave, row.all_leave) << text;
    }
}

// An and of two operands is no address: the registers it reads are kept like any other.
TEST_F(StateCacheTest, ABinaryAndIsNoAddress) {
    const std::pair<const char*, const char*> cases[] = {
        {"\twdata0 = s->R[3] & s->R[3];\n", "\twdata0 = R3_ & R3_;\n"},
        {"\tt1 = (s->R[1] + 1) & s->R[3];\n", "\tt1 = (R1_ + 1) & R3_;\n"},
        {"\tt1 = 0xff & s->R[3];\n", "\tt1 = 0xff & R3_;\n"},
        {"\tt1 = t2 &s->R[3];\n", "\tt1 = t2 &R3_;\n"},
    };
    for (const auto& [body, rewritten] : cases) {
        std::string text = Function(body);
        ASSERT_TRUE(KeepStateInLocals(functions_, text)) << body;
        EXPECT_NE(text.find(rewritten), std::string::npos) << text;
    }
}

// Texts the rewrite cannot keep exact are left as they are.
struct Refusal {
    const char* what;
    const char* body;
};

class StateCacheRefusalTest : public StateCacheTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(StateCacheRefusalTest, LeavesTheFunctionAsItIs) {
    const std::string original = Function(GetParam().body);
    std::string text = original;
    EXPECT_FALSE(KeepStateInLocals(functions_, text)) << GetParam().what;
    EXPECT_EQ(text, original);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, StateCacheRefusalTest,
    ::testing::Values(Refusal{"a register's address", "\tcpuR_AUX(s->ctx,1,&s->R[3]);\n"},
                      Refusal{"a register's address in parentheses", "\tt1 = *(&(s->R[3]));\n"},
                      Refusal{"a flag's address", "\tuint8* f = &s->Z;\n"},
                      Refusal{"a register's address after a cast", "\tt1 = *(uint8*)&s->R[3];\n"},
                      Refusal{"a register's address after a cast to a number", "\tt1 = (uint32)&s->R[3];\n"},
                      Refusal{"a register's address after a comparison", "\tt1 = t2 == &s->R[3];\n"},
                      Refusal{"a computed register number", "\ts->R[t1] = 0;\n"},
                      Refusal{"a register pair written", "\ts->RPAIR[1] = 0;\n"},
                      Refusal{"a register pair added to", "\ts->RPAIR[1] += 1;\n"},
                      Refusal{"a register pair's address", "\tuint64* p = &s->RPAIR[1];\n"},
                      Refusal{"a function the prologue does not declare", "\tcpuUnknown(s->ctx);\n"},
                      Refusal{"a call through a member", "\ts->hook(s->ctx);\n"},
                      Refusal{"a load into a computed register", "\tRU32_(s,0x1000,t1,t2);\n"},
                      Refusal{"a return with a value", "\treturn 1;\n"},
                      Refusal{"a name the rewrite uses", "\tuint32 R3_ = 0;\n"},
                      Refusal{"the label the rewrite uses", "\tgoto EXIT_;\n"},
                      Refusal{"a register beyond the file", "\ts->R[64] = 0;\n"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return "Case" + std::to_string(info.index); });

// A comparison's wide form, with its operands and the line after its carry.
std::string Compare(const std::string& a, const std::string& b, const std::string& then) {
    return "\tdata64 = (uint64)" + a + " - " + b +
           ";\n\ts->Z = (!(uint32)data64);\n\ts->N = ((sint32)data64<0);\n" + "\ts->V = (((data64)^(" + a +
           "))&((data64)^~(" + b + "))&(1U<<31))!=0;\n\ts->C = ((data64>>32)!=0);\n" + then;
}

struct Fold {
    const char* what;
    std::string body;
    // The text of V and C afterwards; empty where the text must stay as it is.
    std::string v;
    std::string c;
};

class CompareFlagsTest : public ::testing::TestWithParam<Fold> {};

TEST_P(CompareFlagsTest, FoldsOnlyTheWideFormOfUnsignedWords) {
    const Fold& fold = GetParam();
    const std::string original = Function(fold.body);
    std::string text = original;
    FoldCompareFlags(text);
    if (fold.v.empty()) {
        EXPECT_EQ(text, original) << fold.what;
        return;
    }
    EXPECT_NE(text.find("V = " + fold.v + ";"), std::string::npos) << fold.what << "\n" << text;
    EXPECT_NE(text.find("C = " + fold.c + ";"), std::string::npos) << fold.what << "\n" << text;
    EXPECT_EQ(Count(text, "data64>>32"), 0u) << text;
}

INSTANTIATE_TEST_SUITE_P(
    StateCache, CompareFlagsTest,
    ::testing::Values(
        Fold{"a condition reads V next", Compare("R2_", "t2", "\tif (s->N != s->V) \t{\n"),
             "(((sint32)data64<0) ^ ((sint32)(R2_) < (sint32)(t2)))", "((uint32)(R2_) < (uint32)(t2))"},
        Fold{
            "no condition reads V",
            Compare("s->R[13]", "0x0000002c", "\tif (s->Z) \t{\n\t}\n\tif (s->VSC) \t{\n"),
            "({ sint32 cmp_v_; __builtin_sub_overflow((sint32)(s->R[13]), (sint32)(0x0000002c), &cmp_v_); })",
            "((uint32)(s->R[13]) < (uint32)(0x0000002c))"},
        Fold{"a signed budget", Compare("left", "t2", ""), "", ""},
        Fold{"a wide operand", Compare("data64", "t2", ""), "", ""},
        Fold{"a literal of more than 32 bits", Compare("R2_", "0x100000000", ""), "", ""},
        Fold{"a line between",
             "\tdata64 = (uint64)R2_ - t2;\n\tR2_ = 0;\n\ts->Z = (!(uint32)data64);\n"
             "\ts->N = ((sint32)data64<0);\n\ts->V = (((data64)^(R2_))&((data64)^~(t2))&(1U<<31))!=0;\n"
             "\ts->C = ((data64>>32)!=0);\n",
             "", ""},
        Fold{"V of other operands",
             "\tdata64 = (uint64)R2_ - t2;\n\ts->Z = (!(uint32)data64);\n\ts->N = ((sint32)data64<0);\n"
             "\ts->V = (((data64)^(R3_))&((data64)^~(t2))&(1U<<31))!=0;\n\ts->C = ((data64>>32)!=0);\n",
             "", ""}),
    [](const ::testing::TestParamInfo<Fold>& info) { return "Case" + std::to_string(info.index); });

} // namespace
} // namespace kestro::translate
