/* The firmware ROM: the payload runs from RAM at 1 MiB and is stored at the start of the ROM;
 * the reset block fills the ROM's last 4 KiB. llvm-objcopy -O binary turns this into the ROM
 * image, from the payload's load address to the end of the 4 GiB space. */
OUTPUT_FORMAT(elf64-x86-64)
ENTRY(reset_vector)

MEMORY {
  RAM (rwx)  : ORIGIN = 0x100000, LENGTH = 0x200000
  ROM (rx)   : ORIGIN = 0xFFFC0000, LENGTH = 0x3F000
  RESET (rx) : ORIGIN = 0xFFFFF000, LENGTH = 0x1000
}

SECTIONS {
  .text : {
    __payload_start = .;
    *(.text .text.*)
  } > RAM AT> ROM
  .rodata : { *(.rodata .rodata.*) } > RAM AT> ROM
  .data : { *(.data .data.*) . = ALIGN(16); __payload_end = .; } > RAM AT> ROM
  .bss (NOLOAD) : { __bss_start = .; *(.bss .bss.*) *(COMMON) . = ALIGN(16); __bss_end = .; } > RAM
  __payload_lma = LOADADDR(.text);
  __payload_size = __payload_end - __payload_start;
  __bss_size = __bss_end - __bss_start;
  __firmware_end = .;

  .resetblock : { KEEP(*(.resetblock)) } > RESET AT> RESET

  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame*) *(.gnu*) }
}
