/*
 * The drivers' firmware volume, built by fv-pack, at the start of the ROM, where the DXE
 * dispatcher finds it (vm/platform/memory_layout.h VOLUME_BASE).
 */
  .section .volume, "a"
  .incbin VM_VOLUME_FILE
