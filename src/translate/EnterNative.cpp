// The one way from C++ into translated code.
#include "translate/TranslationCache.h"

#if defined(__x86_64__)

// The in-process compiler's units keep only rsp and rbp and tail-call each other, so the whole
// chain may clobber rbx and r12-r15, which are the caller's here: saved and restored around it.
// rbp is kept as the frame's base so that a stack walk through translated code finds this
// caller. The State goes in rdi for a unit that takes the C convention and in r12 for one of
// the in-process compiler's; the call is made with rsp 16-byte aligned, as both expect.
asm(R"(
    .pushsection .text
    .p2align 4
    .globl kestro_enter_native
    .hidden kestro_enter_native
    .type kestro_enter_native, @function
kestro_enter_native:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    .cfi_offset %rbx, -24
    .cfi_offset %r12, -32
    .cfi_offset %r13, -40
    .cfi_offset %r14, -48
    .cfi_offset %r15, -56
    subq $8, %rsp
    movq %rdi, %rax
    movq %rsi, %rdi
    movq %rsi, %r12
    callq *%rax
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    .cfi_def_cfa %rsp, 8
    retq
    .cfi_endproc
    .size kestro_enter_native, .-kestro_enter_native
    .popsection
)");

#else

namespace kestro::translate {

// Elsewhere every unit takes the C convention.
void kestro_enter_native(NativeFunction function, sys::cpu::State* state) {
    function(state);
}

} // namespace kestro::translate

#endif
