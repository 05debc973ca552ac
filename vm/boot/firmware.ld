/* The firmware ROM: the drivers' firmware volume at its start, then the payload, which runs from
 * RAM at 1 MiB, then the reset block in the ROM's last 4 KiB. llvm-objcopy -O binary turns this
 * into the ROM image, from the volume to the end of the 4 GiB space. */
OUTPUT_FORMAT(elf64-x86-64)
ENTRY(reset_vector)

MEMORY {
  RAM (rwx)  : ORIGIN = 0x100000, LENGTH = 0x200000
  VOLUME (r) : ORIGIN = 0xFFFC0000, LENGTH = 0x20000
  ROM (rx)   : ORIGIN = 0xFFFE0000, LENGTH = 0x1F000
  RESET (rx) : ORIGIN = 0xFFFFF000, LENGTH = 0x1000
}

SECTIONS {
  .volume : { KEEP(*(.volume)) } > VOLUME AT> VOLUME
  ASSERT(SIZEOF(.volume) == 0x20000, "the drivers' firmware volume must fill its 128 KiB")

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
