/*
 * The processor exception vectors 0 to 31 while the firmware owns the machine: each stub pushes
 * a zero where the processor pushes no error code, then its vector, and the common path hands
 * the frame to ReportException (platform/exceptions.cpp), which does not return.
 */
  .text
  .code64

.macro VECTOR n, haserror
  .balign 16
vector_\n:
  .if \haserror == 0
  pushq $0
  .endif
  pushq $\n
  jmp exception_common
.endm

  .balign 16
  .globl exception_vectors
exception_vectors:
  VECTOR 0, 0
  VECTOR 1, 0
  VECTOR 2, 0
  VECTOR 3, 0
  VECTOR 4, 0
  VECTOR 5, 0
  VECTOR 6, 0
  VECTOR 7, 0
  VECTOR 8, 1
  VECTOR 9, 0
  VECTOR 10, 1
  VECTOR 11, 1
  VECTOR 12, 1
  VECTOR 13, 1
  VECTOR 14, 1
  VECTOR 15, 0
  VECTOR 16, 0
  VECTOR 17, 1
  VECTOR 18, 0
  VECTOR 19, 0
  VECTOR 20, 0
  VECTOR 21, 1
  VECTOR 22, 0
  VECTOR 23, 0
  VECTOR 24, 0
  VECTOR 25, 0
  VECTOR 26, 0
  VECTOR 27, 0
  VECTOR 28, 0
  VECTOR 29, 1
  VECTOR 30, 1
  VECTOR 31, 0

/* Stack now: vector, error code, RIP, CS, RFLAGS, RSP, SS. */
exception_common:
  movq %rsp, %rdi
  andq $-16, %rsp
  call ReportException
1:
  hlt
  jmp 1b
