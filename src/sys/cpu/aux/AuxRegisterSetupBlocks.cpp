// The option blocks of the auxiliary-register set-up: registers of optional units that several
// families share, run by the family set-ups at fixed places.
#include "AuxRegisterSetup.h"
#include "arch/conf/IsaOptions.h"
#include "log/Logger.h"

namespace kestro::sys::cpu::aux {

using arch::CacheArch;
using arch::MmuArch;
using arch::SpadArch;
using namespace setup;

// The blocks turn the options of optional units into register contents: they mark registers
// present and fill in their values and write masks, in three arrays indexed by register number.
// Several blocks change registers that other steps also touch, some by adding bits and some by
// assigning the whole word, so the order in which the family set-ups run them affects the result.
// A block that returns false has logged an error and stops the set-up. This one describes the MMU
// and needs a configured memory unit, since it dereferences it unchecked.
bool AuxRegisterSetup::InitAuxRegistersMmu() {
    const MmuArch& mmu = *MemoryUnit();
    const uint32_t version = mmu.version;
    const uint32_t itlb = mmu.micro_itlb_entries;
    const uint32_t dtlb = mmu.micro_dtlb_entries;
    const uint32_t ways_log2 = mmu.GetJTLBWaysLog2();
    const uint32_t sets_log2 = mmu.GetJTLBSetsLog2();
    const CacheArch* icache = Cache(CacheArch::kInstructionCache);
    const CacheArch* dcache = Cache(CacheArch::kDataCache);
    const bool wren = Is(kWren10) || Is(kWren11);
    uint32_t build = 0;
    if (version == 3) {
        // Two-way with 128 sets, page code 1, 4 instruction and 8 data micro-TLB entries gives
        // ways_log2 = 1 and sets_log2 = 7, hence 0x03170148.
        build = 0x3000000 | (ways_log2 & 0xF) << 20 | (sets_log2 & 0xF) << 16 |
                (mmu.GetPageSizeBcrEncoding() & 0xF) << 8 | (itlb & 0xF) << 4 | (dtlb & 0xF);
        if (icache != nullptr) {
            // Bits are added to the value already there, so a later step that assigns the whole
            // cache build register would lose them.
            values_[I_CACHE_BUILD] |= 3;
            Present(AUX_01E);
        }
        if (dcache != nullptr) {
            values_[D_CACHE_BUILD] |= 3;
            Present(AUX_05C);
        }
        masks_[TLB_PD0] = 0xFFFFFFFF;
        masks_[TLB_PD1] = 0xFFFFFFFF;
        Present(AUX_40E);
    } else if (version == 4) {
        // Both micro-TLB sizes are encoded in units of four entries.
        build = 0x4800000 | ((dtlb >> 2) & 7) | ((itlb << 1) & 0x38) |
                (mmu.GetSuperPageEntryCountBcrEncoding() & 3) << 6 | ((sets_log2 - 6) & 3) << 8 |
                (ways_log2 & 3) << 10 | (mmu.pae ? 1u : 0) << 12 |
                (mmu.GetPageSizeBcrEncoding() & 0xF) << 15 | (mmu.GetSuperPageSizeBcrEncoding() & 0xF) << 19;
        // A cache way larger than a page can hold aliases of one physical line, which the
        // aliasing registers let software resolve.
        const uint32_t page_log2 = mmu.GetPageSizeLog2();
        // A 16 KB way with 8 KB pages compares 14 with 13 and needs the register; a way no larger
        // than a page does not.
        if (icache != nullptr && icache->GetWaySizeLog2() > page_log2) {
            Present(AUX_01E);
            if (mmu.pae) {
                // Define replaces attributes, mask and value together, so whatever the loaded
                // table held for this number is gone; only the low eight bits are in the new mask.
                Define(MULHI, 0x8F, 0xFF, 0);
                Define(AUX_01F, 0x8F, 0xFF, 0);
            }
        }
        if (wren && dcache != nullptr && dcache->GetWaySizeLog2() > page_log2) {
            Present(AUX_05C);
            if (mmu.pae) {
                Define(AUX_05E, 0x8F, 0xFF, 0);
                Define(AUX_05F, 0x8F, 0xFF, 0);
            }
        }
        // Without super-page TLB entries, bit 10 of this register leaves the mask.
        if (mmu.GetSTLBEntries() == 0) {
            masks_[AUX_460] &= ~(1u << 10);
        }
        Present(AUX_46C);
        if (wren) {
            masks_[AUX_460] &= ~(1u << 31);
        } else {
            Present(AUX_46A);
            Present(AUX_46B);
        }
    } else {
        // The remaining versions have eight bits for each micro-TLB size, where version 3 has
        // four.
        build = version << 24 | (ways_log2 & 0xF) << 20 | (sets_log2 & 0xF) << 16 | (itlb & 0xFF) << 8 |
                (dtlb & 0xFF);
        if (version == 2) {
            if (icache != nullptr) {
                // Unlike version 3, the low byte is replaced and not merely extended, so an
                // earlier version code cannot mix with the 2.
                values_[I_CACHE_BUILD] = (values_[I_CACHE_BUILD] & ~0xFFu) | 2;
            }
            if (dcache != nullptr) {
                values_[D_CACHE_BUILD] = (values_[D_CACHE_BUILD] & ~0xFFu) | 2;
            }
        }
    }
    // The register sets are split by version: those below 4 use the run from TLB_PD0 to PID, and
    // from 4 on the registers listed in the other branch take its place.
    if (version < 4) {
        PresentRange(TLB_PD0, PID);
        Present(SCRATCH_DATA0);
    } else {
        for (uint32_t number : {AUX_460, AUX_461, AUX_464, AUX_465, AUX_468, AUX_46C}) {
            Present(number);
        }
        if (wren) {
            masks_[AUX_468] &= ~(1u << 29);
        }
        if (mmu.pae) {
            Present(AUX_463);
            Present(AUX_007);
            Present(AUX_411);
        }
    }
    Present(MMU_BUILD);
    values_[MMU_BUILD] = build;
    Present(EFA);
    Present(DATA_UNCACHED);
    return true;
}

void AuxRegisterSetup::InitAuxRegistersXmac() {
    // A dsp_version above 3 is used as it stands; otherwise the base code is 6 with dmulpf and 4
    // without. With dsp_version 0, xmac_24 and dmulpf, the register becomes 6 | 0x100 | 0x800 =
    // 0x906.
    uint32_t dsp_build = isa_.dsp_version > 3 ? isa_.dsp_version : isa_.dmulpf ? 6 : 4;
    uint32_t dsp_bits = 0;
    if (isa_.dsp_packa) {
        PresentRange(AUX_0A4, AUX_0A7);
        Present(EA_BUILD);
        values_[EA_BUILD] |= 1u << 8;
        masks_[EA_BUILD] |= 1u << 8;
        // The options share AUX_MACMODE, so each one ORs in its own mask bits and keeps those of
        // the others.
        masks_[AUX_MACMODE] |= 0x212;
    }
    if (isa_.xmac_24) {
        PresentRange(AUX_02C, AUX_02E);
        masks_[AUX_MACMODE] |= 0x701F0;
        dsp_bits |= 1u << 8;
    }
    if (isa_.xmac_d16) {
        for (uint32_t number : {AUX_02F, AUX_044, AUX_045, AUX_046}) {
            Present(number);
        }
        masks_[AUX_MACMODE] |= 0xFFFF;
        dsp_bits |= 1u << 9;
    }
    if (isa_.vbfdw) {
        PresentRange(AUX_026, AUX_02B);
        Present(AUX_064);
    }
    if (isa_.crc) {
        Present(AUX_062);
        values_[AUX_062] = 1;
        Present(AUX_032);
        Present(AUX_033);
    }
    if (isa_.mul32x16) {
        Present(AUX_09F);
        Present(AUX_0A0);
        masks_[AUX_MACMODE] |= 0xFFFF;
        dsp_bits |= 1u << 10;
    }
    if (isa_.dmulpf) {
        // xmac_d16 may already have made these two registers present; setting the bit again
        // changes nothing.
        Present(AUX_045);
        Present(AUX_046);
        PresentRange(AUX_800, AUX_803);
        masks_[AUX_MACMODE] |= 0xFFFF;
        dsp_bits |= 1u << 11;
    }
    dsp_build |= dsp_bits;
    values_[AUX_07A] = dsp_build;
    // Only xmac_24, xmac_d16, mul32x16 and dmulpf set a bit in dsp_bits. With packa, vbfdw or crc
    // alone the value is stored but this block does not make AUX_07A present.
    if (dsp_bits != 0) {
        Present(AUX_07A);
        attributes_[AUX_MACMODE] = 0x8F;
    }
}

// A configuration without the option succeeds and changes nothing. Wren11 takes the AGU form, the
// first generation takes the older XY form, and other families are left alone.
bool AuxRegisterSetup::InitAuxRegistersXy() {
    if (!isa_.xy_option) {
        return true;
    }
    if (Is(kWren11)) {
        KLOG_DEBUG(0, "Initializing AGU auxiliary registers");
        uint32_t size_code = 0;
        // Only the five sizes listed can be encoded; the code is already shifted to its place at
        // bit 12, so 32 KB is 0x3000.
        switch (isa_.xy_size) {
        case 4 * 1024:
            size_code = 0;
            break;
        case 8 * 1024:
            size_code = 0x1000;
            break;
        case 16 * 1024:
            size_code = 0x2000;
            break;
        case 32 * 1024:
            size_code = 0x3000;
            break;
        case 64 * 1024:
            size_code = 0x4000;
            break;
        default:
            KLOG_ERROR("[OPTIONS] XY memory of %u bytes has no AGU build encoding: no auxiliary registers",
                       isa_.xy_size);
            return false;
        }
        const arch::conf::IsaOptions::AguConfiguration& agu = isa_.GetAguConfiguration();
        for (uint32_t i = 0; i < agu.address_pointers; ++i) {
            Present(AUX_5C0 + i);
        }
        for (uint32_t i = 0; i < agu.offsets; ++i) {
            Present(AUX_5D0 + i);
        }
        for (uint32_t i = 0; i < agu.modifiers; ++i) {
            Present(AUX_5E0 + i);
        }
        Present(AUX_0CC);
        // Four address pointers, two offsets and four modifiers, with no write-back depth and no
        // accord flag, give 1 | 0x400 | 0x2000 | 0x40000 = 0x42401.
        values_[AUX_0CC] = 1 | agu.address_pointers << 8 | agu.offsets << 12 | agu.modifiers << 16 |
                           (isa_.agu_wb_depth & 7) << 21 | (isa_.agu_accord ? 1u : 0) << 24;
        // Configuration 2 has both base registers, configuration 1 only the Y base, and the others
        // have neither.
        if (isa_.xy_config == 2) {
            Present(AUX_5F8);
            values_[AUX_5F8] = isa_.xy_x_base;
        }
        if (isa_.xy_config == 1 || isa_.xy_config == 2) {
            Present(AUX_5F9);
            values_[AUX_5F9] = isa_.xy_y_base;
        }
        // In the AGU form the XY build register is kernel-only.
        attributes_[AUX_079] ^= kAuxUserRead;
        Present(AUX_079);
        // 32 KB in configuration 2 without interleaving gives 0x20 | 0x200 | 0x3000 = 0x3220.
        values_[AUX_079] = 0x20 | (isa_.xy_config & 3) << 8 | (isa_.xy_interleave ? 1u : 0) << 10 | size_code;
        return true;
    }
    if (!IsFirstGeneration()) {
        return true; // the families without XY memory never ask for it
    }
    KLOG_DEBUG(0, "Initializing auxiliary registers for XY");
    PresentList(aux_regs_xy_extension);
    const uint32_t encoding = isa_.GetDspRamMemoryEncoding();
    masks_[AUX_099] = LowBits(isa_.addr_size);
    if (isa_.xy_modulo_addr) {
        for (uint32_t number = AUX_088; number <= AUX_097; ++number) {
            masks_[number] = 0xFFFFFFFF;
        }
    }
    // The size minus one serves as an offset mask, which is gapless only for a power of two: 8 KB
    // gives 0x1FFF here and 0x7FF for the word count in the next mask.
    masks_[AUX_09B] |= (isa_.xy_size - 1) | (isa_.xy_pack_34 ? 1u << 19 : 0);
    masks_[AUX_09A] |= isa_.xy_size / 4 - 1;
    // The shift is done in 64 bits and the cast drops what leaves the word. With encoding 2 the
    // result is 0xFFFFF800, so the base addresses are held to 2 KB steps.
    const uint32_t base_mask = static_cast<uint32_t>(0xFFFFFE00ull << encoding);
    masks_[AUX_09D] &= base_mask;
    masks_[AUX_09E] &= base_mask;
    for (uint32_t number = AUX_080; number <= AUX_087; ++number) {
        // The width follows the same encoding: with 2 these registers keep ten bits, a mask of
        // 0x3FF.
        masks_[number] = LowBits(8 + encoding);
    }
    uint32_t build = (encoding & 0xF) << 8 | (isa_.xy_banks & 0xF) << 12 | (isa_.xy_ports & 7) << 16 |
                     (isa_.xy_pack_34 ? 1u : 0) << 19;
    values_[AUX_09D] = isa_.xy_x_base;
    values_[AUX_09E] = isa_.xy_y_base;
    if (Is(kFinch)) {
        build |= 3 | (isa_.xy_modulo_addr ? 1u : 0) << 18 | (isa_.xy_pack_34 ? 1u : 0) << 19;
        // Finch drops the two lowest bits from the address mask set above, so this has to come
        // after that assignment.
        masks_[AUX_099] &= ~3u;
    } else {
        build |= 5;
    }
    values_[AUX_079] = build;
    return true;
}

void AuxRegisterSetup::InitAuxRegistersPct() {
    // The number of counters only decides whether the registers exist; it is not written to any of
    // them here.
    if (isa_.pm_counters == 0) {
        return;
    }
    KLOG_DEBUG(0, "Enabling HW performance Counters");
    Present(AUX_0F5);
    Present(AUX_0F6);
    PresentRange(AUX_240, AUX_242);
    PresentRange(AUX_250, AUX_25D);
    if (isa_.pm_interrupts) {
        Present(AUX_25E);
        Present(AUX_25F);
    }
}

void AuxRegisterSetup::InitAuxRegistersConnect() {
    if (in_.module == nullptr || in_.module->connects.empty()) {
        return;
    }
    // Only the first entry of the module's collection is described; further ones have no effect on
    // the registers.
    const arch::ConnectArch& connect = *in_.module->connects.begin()->second;
    Present(AUX_0D0);
    PresentRange(AUX_600, AUX_602);
    // One build register per feature: semaphores, message SRAM, power management, local
    // memory and interrupt distribution.
    const bool features[] = {connect.ics, connect.mps, connect.pmu, connect.llm, connect.idu};
    // The position in the array selects the register, so its order must match the register
    // numbers: pmu at index 2 maps to AUX_0D1 + 2.
    for (uint32_t i = 0; i < 5; ++i) {
        if (features[i]) {
            Present(AUX_0D1 + i);
        }
    }
}

bool AuxRegisterSetup::InitAuxRegistersDMA() {
    if (!isa_.dmac_option) {
        return true;
    }
    KLOG_DEBUG(0, "Initializing DMA Controller auxiliary registers");
    // 0x690 to 0x6BF hold three registers for each of at most 16 channel register sets.
    if (isa_.dmac_registers > 16) {
        KLOG_ERROR("[OPTIONS] %u DMA register sets exceed the 16 the auxiliary registers hold: no auxiliary "
                   "registers",
                   isa_.dmac_registers);
        return false;
    }
    PresentList(aux_regs_general_dmac_extension);
    // Four register sets make 12 registers present, counted from AUX_690.
    for (uint32_t i = 0; i < 3 * isa_.dmac_registers; ++i) {
        Present(AUX_690 + i);
    }
    // Channel count and FIFO depth are stored minus one, the number of register sets as it is.
    // Four channels, four sets, a depth of 2 and interrupt configuration 0 give 1 | 0x300 | 0x4000
    // | 0x20000 = 0x24301.
    values_[AUX_0CD] = 1 | ((isa_.dmac_channels - 1) & 0xFF) << 8 | (isa_.dmac_registers & 0x1F) << 12 |
                       ((isa_.dmac_fifo_depth - 1) & 3) << 17 | (isa_.dmac_int_config & 0x1F) << 19;
    return true;
}

void AuxRegisterSetup::InitAuxRegistersBitstream() {
    if (!isa_.bitstream_option) {
        return;
    }
    KLOG_DEBUG(0, "Initializing bitstream auxiliary registers");
    PresentList(aux_regs_bitstream);
    values_[AUX_0CB] = 1;
}

void AuxRegisterSetup::InitAuxRegistersNVM() {
    if (isa_.key_store_size > 0) {
        Present(AUX_0D8);
        // A key store size of 256 with user version 2 gives 1 | 0x10000 | 0x2000000 = 0x2010001.
        values_[AUX_0D8] =
            1 | (isa_.key_store_size & 0xFFFF) << 8 | (isa_.key_store_user_version & 0xFF) << 24;
        PresentRange(AUX_350, AUX_353);
    }
    if (isa_.cal_store_size > 0) {
        Present(AUX_0D9);
        values_[AUX_0D9] =
            1 | (isa_.cal_store_size & 0xFFFF) << 8 | (isa_.cal_store_user_version & 0xFF) << 24;
        PresentRange(AUX_358, AUX_35A);
    }
    // These registers depend on the non-volatile ICCM alone and appear even when neither store is
    // configured.
    if (Ccm(SpadArch::kNvIccm) != nullptr) {
        PresentRange(AUX_354, AUX_357);
    }
}

void AuxRegisterSetup::InitAuxRegistersDsp() {
    const uint32_t version = isa_.dsp_option;
    if (version != 1 && version != 2) {
        return;
    }
    KLOG_DEBUG(0, "Initializing auxiliary registers for V2 DSP");
    Present(AUX_07A);
    PresentRange(AUX_580, AUX_583);
    Present(AUX_59F);
    // The low byte is 0x20 for version 1 and 0x21 for version 2. Version 2 with divsqrt 1, complex
    // on, accshift 2 and no ITU gives 0x21 | 0x100 | 0x400 | 0x1000 = 0x1521. The assignment
    // replaces anything InitAuxRegistersXmac stored here.
    values_[AUX_07A] = (version + 31) | (isa_.dsp_divsqrt_option & 3u) << 8 |
                       (isa_.dsp_complex_option ? 1u : 0) << 10 | (isa_.dsp_accshift_option & 3u) << 11 |
                       (isa_.dsp_itu_option ? 1u : 0) << 13;
    masks_[AUX_07A] = version == 2 ? 0x3FFF : 0x4FF;
    if (isa_.dsp_complex_option) {
        Present(AUX_59E);
        Present(version == 1 ? AUX_59D : AUX_598);
    }
    values_[AUX_59F] = version == 1 ? 15 : 22;
    if (isa_.dsp_itu_option) {
        masks_[AUX_59F] |= 1u << 3;
    }
    if (version == 2) {
        masks_[AUX_59F] |= 1u << 4;
        if (isa_.dsp_accshift_option == 1) {
            masks_[AUX_59F] &= ~1u;
        }
    }
    // Mask and value are assigned outright, so an earlier description of the multiplier is
    // overridden.
    masks_[MULTIPLY_BUILD] = 0xFFFFFF;
    values_[MULTIPLY_BUILD] = 0x22A06;
}

void AuxRegisterSetup::InitAuxRegistersErrorProt() {
    // The watchdog does not depend on error protection, so its registers are handled before the
    // early return for level 0.
    if (isa_.watchdog) {
        PresentRange(WDT_PASSWD, WDT_COUNT);
    }
    const uint32_t level = isa_.error_prot;
    if (level == 0) {
        return;
    }
    Present(ERP_BUILD);
    Present(AUX_03F);
    uint32_t build = level & 0xFF;
    // Starts from the table's mask, which stays in force for level 2 without ECC and for levels
    // above 3.
    uint32_t mask = masks_[AUX_03F];
    if (level == 2) {
        build |= (isa_.error_prot_ecc & 7) << 8;
        if (isa_.error_prot_ecc != 0) {
            mask = 0x33EA003F;
        }
    } else if (level == 1 || level == 3) {
        // The size is encoded in units of 16 bits: 16 gives 1 and 32 gives 2.
        const uint32_t watchdog_code = isa_.watchdog ? isa_.watchdog_size / 16 : 0;
        build |= (isa_.error_prot_dccm & 7) << 8 | (isa_.error_prot_iccm0 & 7) << 11 |
                 (watchdog_code & 3) << 29 | (isa_.has_lockstep ? 1u : 0) << 31;
        // The mask is built up from the memories that are protected, so only their bits are added
        // to the fixed top bit; level 3 extends it below for the MMU and the caches.
        mask = 0x80000000 | (isa_.error_prot_iccm0 != 0 ? 0x02060022 : 0) |
               (isa_.error_prot_dccm != 0 ? 0x01010011 : 0);
        if (level == 3) {
            build |= (isa_.error_prot_dcache & 7) << 14 | (isa_.error_prot_icache & 7) << 17 |
                     (isa_.error_prot_pc & 3) << 20 | (isa_.error_prot_rf & 3) << 22 |
                     (isa_.error_prot_ccm_wb ? 1u : 0) << 28;
            if (HasMmu()) {
                mask |= 0x30001100;
            }
            if (isa_.error_prot_icache != 0) {
                mask |= 0x08280088;
            }
            if (isa_.error_prot_dcache != 0) {
                mask |= 0x04500044;
            }
            Present(AUX_040);
            masks_[AUX_040] = 0x7FFFFFFF;
            Present(AUX_MACMODE);
            // At level 3 this replaces the AUX_MACMODE mask, including bits that the DSP options
            // may have added.
            masks_[AUX_MACMODE] = 0x1FF;
        }
    }
    values_[ERP_BUILD] = build;
    masks_[AUX_03F] = mask;
}

bool AuxRegisterSetup::InitAuxRegistersVdsp() {
    if (!isa_.vec_option) {
        return true;
    }
    // The option is in bytes. Widening before the multiplication keeps a large value from wrapping
    // and passing the check below.
    const uint64_t width_bits = uint64_t{isa_.vec_rf_width} * 8;
    const SpadArch* vecmem = Ccm(SpadArch::kVecmem);
    // The lower limit of 32 bits also keeps Log2(width_bits) - 5 from going below zero in the
    // build value. A missing vector memory is accepted.
    if (!IsPowerOfTwo(width_bits) || width_bits < 32 || (vecmem != nullptr && !IsPowerOfTwo(vecmem->size))) {
        KLOG_ERROR(
            "[OPTIONS] Vector width of %llu bits or vector memory of %u bytes is not a power of two: no "
            "auxiliary registers",
            static_cast<unsigned long long>(width_bits), vecmem != nullptr ? vecmem->size : 0);
        return false;
    }
    Present(AUX_0DA);
    values_[AUX_0DA] = 1;
    PresentRange(AUX_540, AUX_543);
    for (uint32_t number : {AUX_545, AUX_546, AUX_547, AUX_549, AUX_54A, AUX_54B}) {
        Present(number);
    }
    if (isa_.vec_fpu_option != 0) {
        Present(AUX_548);
    }
    if (isa_.vec_has_stack_check) {
        PresentRange(AUX_54C, AUX_54F);
    }
    // The width is stored as its logarithm above 32 bits: 64 bytes are 512 bits, so 9 - 5 = 4 goes
    // to bits 1 to 3. The register count is stored halved.
    uint32_t info = 1 | ((Log2(width_bits) - 5) & 7) << 1 | (isa_.vec_max_fetch_size & 1) << 21 |
                    (isa_.vec_num_vec_slots & 7) << 22 | (isa_.vec_has_super_with_scalar & 1) << 25 |
                    (isa_.vec_rf_regs / 2) << 27;
    if (vecmem != nullptr) {
        Present(AUX_544);
        values_[AUX_544] = RegionBase(vecmem->start);
        const uint32_t size_log2 = Log2(vecmem->size);
        // A 64 KB vector memory gives 16 - 8 = 8 in bits 4 to 7; sizes below 256 bytes are stored
        // as 0 because the subtraction would wrap.
        info |= ((size_log2 >= 8 ? size_log2 - 8 : 0) & 0xF) << 4 | (isa_.vec_mem_banks & 0xF) << 8 |
                (isa_.vec_mem_bank_width & 7) << 18;
    }
    values_[AUX_540] = info;
    values_[AUX_541] = isa_.vec_rf_local_regs * 2 | (isa_.vec_rf_num_rd_ports & 0xFF) << 8 |
                       (isa_.vec_has_stack_check ? 1u : 0) << 19 | (isa_.vec_fpu_option & 0xFF) << 24;
    return true;
}

} // namespace kestro::sys::cpu::aux
