/*
 * From the reset vector to 64-bit C++: the processor starts in real mode at 0xFFFFFFF0 with CS
 * based at 0xFFFF0000. This block sits in the last 4 KiB of the ROM; it loads a flat GDT, enters
 * protected mode, builds identity paging for the low 4 GiB with 2 MiB pages (RAM, the chipset
 * windows, the TPM window and the ROM itself), enters long mode with SSE enabled, copies the
 * firmware's payload from the ROM to RAM, clears its zero-initialised data and calls VmMain.
 */
#define PAGE_TABLES 0x400000  /* PML4, PDPT, then four page directories (PAGE_TABLES_BASE) */
#define STACK_TOP   0x480000  /* 480 KiB of stack above them (STACK_TOP) */

  .section .resetblock, "ax"
  .code16
real_start:
  cli
  cld
  lgdtl %cs:(gdt_pointer - real_start + 0xF000)
  movl %cr0, %eax
  orl $1, %eax
  movl %eax, %cr0
  ljmpl $0x08, $protected_start

  .code32
protected_start:
  movw $0x10, %ax
  movw %ax, %ds
  movw %ax, %es
  movw %ax, %ss
  movw %ax, %fs
  movw %ax, %gs

  /* Six zeroed tables, then PML4[0] -> PDPT, PDPT[0..3] -> PD0..PD3, 2048 entries of 2 MiB. */
  movl $PAGE_TABLES, %edi
  xorl %eax, %eax
  movl $(6 * 4096 / 4), %ecx
  rep stosl
  movl $(PAGE_TABLES + 0x1000 + 3), PAGE_TABLES
  movl $(PAGE_TABLES + 0x2000 + 3), PAGE_TABLES + 0x1000
  movl $(PAGE_TABLES + 0x3000 + 3), PAGE_TABLES + 0x1008
  movl $(PAGE_TABLES + 0x4000 + 3), PAGE_TABLES + 0x1010
  movl $(PAGE_TABLES + 0x5000 + 3), PAGE_TABLES + 0x1018
  movl $(PAGE_TABLES + 0x2000), %edi
  movl $0x83, %eax                   /* present, writable, 2 MiB page */
  movl $2048, %ecx
1:
  movl %eax, (%edi)
  addl $0x200000, %eax
  addl $8, %edi
  loop 1b

  movl %cr4, %eax
  orl $0x620, %eax                   /* PAE, OSFXSR, OSXMMEXCPT */
  movl %eax, %cr4
  movl $PAGE_TABLES, %eax
  movl %eax, %cr3
  movl $0xC0000080, %ecx             /* EFER.LME */
  rdmsr
  orl $0x100, %eax
  wrmsr
  movl %cr0, %eax
  andl $~0x4, %eax                   /* no FPU emulation */
  orl $0x80000002, %eax              /* paging, monitor coprocessor */
  movl %eax, %cr0
  ljmp $0x18, $long_start

  .code64
long_start:
  movl $STACK_TOP, %esp
  movabs $__payload_lma, %rsi
  movabs $__payload_start, %rdi
  movabs $__payload_size, %rcx
  rep movsb
  movabs $__bss_start, %rdi
  movabs $__bss_size, %rcx
  xorl %eax, %eax
  rep stosb
  movabs $VmMain, %rax
  call *%rax
2:
  hlt
  jmp 2b

  .balign 8
gdt:
  .quad 0
  .quad 0x00CF9B000000FFFF           /* 0x08: 32-bit code */
  .quad 0x00CF93000000FFFF           /* 0x10: data */
  .quad 0x00AF9B000000FFFF           /* 0x18: 64-bit code */
gdt_end:
gdt_pointer:
  .word gdt_end - gdt - 1
  .long gdt

  .code16
  .org 0xFF0
  .globl reset_vector
reset_vector:
  jmp real_start
  .org 0x1000, 0xF4
