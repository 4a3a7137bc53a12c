// The jumps of one set of libraries loaded on demand (see OnDemandLibraries.h). A set's source
// defines, then includes this file once:
//   KALVO_ON_DEMAND_SET         the set's name, an identifier: ffmpeg
//   KALVO_ON_DEMAND_LIST        its list of functions, a file name in quotes; each line of the list
//                               reads KALVO_ON_DEMAND_FUNCTION(library, name), library being the
//                               index of the function's library in the array below
//   KALVO_ON_DEMAND_LOADER      the name of its function in platform that loads it: loadCallLibraries
//   kalvo_<set>_libraries       an array of the libraries' sonames, in the order to load them
// and gets, hidden in the program or library it is linked into:
//   - every listed function, as a jump through its slot;
//   - the slots, in the list's order, between kalvo_<set>_slots and kalvo_<set>_slots_end;
//   - kalvo_<set>_fill(), which loads the set's libraries and fills the slots, once;
//   - platform::KALVO_ON_DEMAND_LOADER(), which calls it.
// A slot first holds the address of a stub that puts the slot's address in r11 (free at a call)
// and goes on to kalvo_<set>_fill_and_jump: that one keeps every register a call may pass
// arguments in, calls kalvo_<set>_fill and jumps through the slot. The function then runs as if
// called directly, with the caller's arguments, stack and return address.
//
// No include guard: each set includes it once, in its own source.

#include "platform/ondemand/OnDemandLibraries.h"

#include <mutex>

#define KALVO_ON_DEMAND_STRING_INNER(x) #x
#define KALVO_ON_DEMAND_STRING(x) KALVO_ON_DEMAND_STRING_INNER(x)
#define KALVO_ON_DEMAND_JOIN_INNER(a, b, c) a##b##c
#define KALVO_ON_DEMAND_JOIN(a, b, c) KALVO_ON_DEMAND_JOIN_INNER(a, b, c)
#define KALVO_ON_DEMAND_NAME(suffix) KALVO_ON_DEMAND_JOIN(kalvo_, KALVO_ON_DEMAND_SET, suffix)
#define KALVO_ON_DEMAND_LABEL(suffix) KALVO_ON_DEMAND_STRING(KALVO_ON_DEMAND_NAME(suffix))
#define KALVO_ON_DEMAND_SECTION "  .pushsection .data." KALVO_ON_DEMAND_LABEL(_slots) ",\"aw\",@progbits\n"

#if KALVO_ON_DEMAND

// clang-format off
#define KALVO_ON_DEMAND_FUNCTION(library, name) \
    KALVO_ON_DEMAND_SECTION \
    "  .balign 8\n" \
    ".Lkalvo_slot_" #name ":\n" \
    "  .quad .Lkalvo_stub_" #name "\n" \
    "  .popsection\n" \
    "  .globl " #name "\n" \
    "  .hidden " #name "\n" \
    "  .type " #name ", @function\n" \
    "  .p2align 4\n" \
    #name ":\n" \
    "  jmp *.Lkalvo_slot_" #name "(%rip)\n" \
    ".Lkalvo_stub_" #name ":\n" \
    "  leaq .Lkalvo_slot_" #name "(%rip), %r11\n" \
    "  jmp " KALVO_ON_DEMAND_LABEL(_fill_and_jump) "\n" \
    "  .size " #name ", . - " #name "\n"

asm(KALVO_ON_DEMAND_SECTION
    "  .balign 8\n"
    "  .globl " KALVO_ON_DEMAND_LABEL(_slots) "\n"
    "  .hidden " KALVO_ON_DEMAND_LABEL(_slots) "\n"
    KALVO_ON_DEMAND_LABEL(_slots) ":\n"
    "  .popsection\n"
    "  .pushsection .text\n"
#include KALVO_ON_DEMAND_LIST
    KALVO_ON_DEMAND_SECTION
    "  .globl " KALVO_ON_DEMAND_LABEL(_slots_end) "\n"
    "  .hidden " KALVO_ON_DEMAND_LABEL(_slots_end) "\n"
    KALVO_ON_DEMAND_LABEL(_slots_end) ":\n"
    "  .popsection\n"
    // On entry the stack is the called function's: the caller's return address on top.
    "  .p2align 4\n"
    "  .type " KALVO_ON_DEMAND_LABEL(_fill_and_jump) ", @function\n"
    KALVO_ON_DEMAND_LABEL(_fill_and_jump) ":\n"
    "  .cfi_startproc\n"
    "  pushq %rbp\n"
    "  .cfi_def_cfa_offset 16\n"
    "  .cfi_offset %rbp, -16\n"
    "  movq %rsp, %rbp\n"
    "  .cfi_def_cfa_register %rbp\n"
    "  subq $192, %rsp\n"
    "  movq %rdi, 0(%rsp)\n"
    "  movq %rsi, 8(%rsp)\n"
    "  movq %rdx, 16(%rsp)\n"
    "  movq %rcx, 24(%rsp)\n"
    "  movq %r8, 32(%rsp)\n"
    "  movq %r9, 40(%rsp)\n"
    "  movq %rax, 48(%rsp)\n" // a variadic call's count of vector registers
    "  movq %r11, 56(%rsp)\n"
    "  movaps %xmm0, 64(%rsp)\n"
    "  movaps %xmm1, 80(%rsp)\n"
    "  movaps %xmm2, 96(%rsp)\n"
    "  movaps %xmm3, 112(%rsp)\n"
    "  movaps %xmm4, 128(%rsp)\n"
    "  movaps %xmm5, 144(%rsp)\n"
    "  movaps %xmm6, 160(%rsp)\n"
    "  movaps %xmm7, 176(%rsp)\n"
    "  call " KALVO_ON_DEMAND_LABEL(_fill) "\n"
    "  movaps 176(%rsp), %xmm7\n"
    "  movaps 160(%rsp), %xmm6\n"
    "  movaps 144(%rsp), %xmm5\n"
    "  movaps 128(%rsp), %xmm4\n"
    "  movaps 112(%rsp), %xmm3\n"
    "  movaps 96(%rsp), %xmm2\n"
    "  movaps 80(%rsp), %xmm1\n"
    "  movaps 64(%rsp), %xmm0\n"
    "  movq 56(%rsp), %r11\n"
    "  movq 48(%rsp), %rax\n"
    "  movq 40(%rsp), %r9\n"
    "  movq 32(%rsp), %r8\n"
    "  movq 24(%rsp), %rcx\n"
    "  movq 16(%rsp), %rdx\n"
    "  movq 8(%rsp), %rsi\n"
    "  movq 0(%rsp), %rdi\n"
    "  leave\n"
    "  .cfi_def_cfa %rsp, 8\n"
    "  jmp *(%r11)\n"
    "  .cfi_endproc\n"
    "  .size " KALVO_ON_DEMAND_LABEL(_fill_and_jump) ", . - " KALVO_ON_DEMAND_LABEL(_fill_and_jump) "\n"
    "  .popsection\n");
// clang-format on

#undef KALVO_ON_DEMAND_FUNCTION

extern "C" {
extern void* KALVO_ON_DEMAND_NAME(_slots)[];
extern void* KALVO_ON_DEMAND_NAME(_slots_end)[];
__attribute__((used)) void KALVO_ON_DEMAND_NAME(_fill)() noexcept;
}

namespace {

constexpr platform::OnDemandFunction KALVO_ON_DEMAND_NAME(_functions)[] = {
#define KALVO_ON_DEMAND_FUNCTION(library, name) { library, #name },
#include KALVO_ON_DEMAND_LIST
#undef KALVO_ON_DEMAND_FUNCTION
};

} // namespace

extern "C" void KALVO_ON_DEMAND_NAME(_fill)() noexcept
{
    static std::once_flag filled;
    std::call_once(filled, [] {
        platform::fillOnDemandSlots(KALVO_ON_DEMAND_NAME(_libraries), KALVO_ON_DEMAND_NAME(_functions),
            { KALVO_ON_DEMAND_NAME(_slots), KALVO_ON_DEMAND_NAME(_slots_end) });
    });
}

void platform::KALVO_ON_DEMAND_LOADER()
{
    KALVO_ON_DEMAND_NAME(_fill)();
}

#else

// Linked as usual: nothing to load.
void platform::KALVO_ON_DEMAND_LOADER() { }

#endif
