// What the host and the VM firmware say to each other.
//
// Host to firmware, through QEMU's fw_cfg files:
//   opt/vm/config        text, one "key value" per line:
//                          interface fifo|crb        the TPM device QEMU was given
//                          banks 0xN                 banks the platform asks for (PcrBanks of the
//                                                    device-information record; 0x01 SHA-1,
//                                                    0x02 SHA-256, 0x04 SHA-384, 0x08 SHA-512,
//                                                    0x10 SM3-256)
//                          mode agile|sha1           crypto-agile or SHA-1-only log
//                          pm-timer-start 0xN        start the drivers when the 24-bit PM timer
//                                                    reads N (waits then span its wrap); absent:
//                                                    at once
//                          withhold tpm-device-info  leave the TPM device-information protocol
//                                                    out, so that tcg2-driver's dependencies
//                                                    never hold
//                          image KIND FILE OFFSET SIZE NAME
//                                                    an image the boot manager measures, in order:
//                                                    KIND app|driver|runtime, FILE its fw_cfg name,
//                                                    OFFSET/SIZE the "db" entry that admits it
//                                                    (0 0: none), NAME its file name
//                          loader FILE INITRD        an OS loader the boot manager loads with
//                                                    LoadImage (measured there) and starts after
//                                                    the images: FILE its fw_cfg name, whose last
//                                                    component names it; INITRD the file served
//                                                    under the Linux initrd media device path,
//                                                    or -
//                          cmdline TEXT              the loader's load options, to the end of
//                                                    the line
//                          ramdisk FILE              a disk image served to the loader as a
//                                                    read-only block device (512-byte blocks)
//                                                    under a RAM disk device path
//                          get-event-log early       the boot manager takes the log before it
//                                                    starts the loader
//   opt/vm/db                optional: the "db" variable's data, seeded at the first boot
//   the files named by image lines
//
// Firmware to host, on the debug console (port 0xE9), one record per line, fields separated by
// single spaces, numbers in 0x hexadecimal unless said otherwise, byte strings as hex pairs:
//   vm-report 1                     a boot begins (again after every reset)
//   boot N                          boot number, decimal, counted across resets
//   banks 0xN                       the banks the TPM had active at the pre-DXE phase
//   previous-shutdown orderly|none  whether the TPM's start-up followed a TPM2_Shutdown
//                                   (TPMA_STARTUP_CLEAR.orderly)
//   pm-timer 0xN                    the PM timer when the dispatcher started
//   dispatch FILE 0xSTATUS NAME     the dispatcher started the driver of file GUID FILE (in
//                                   registry form) from the ROM's firmware volume; its entry
//                                   point returned STATUS; NAME its user-interface name
//   undispatched FILE WAITS NAME    a driver whose dependencies never held; WAITS the GUID of
//                                   the first protocol it waits for, or "-"
//   acpi NAME 0xVALUE               an integer of the DSDT (TCMF, TTDP, TTPF, PPIV) after the
//                                   driver's start-up patched it
//   dsdt-checksum valid|invalid     whether the DSDT's bytes still sum to 0
//   reset N                         ResetSystem(N) was called (N decimal: 0 cold, 1 warm,
//                                   2 shutdown); the reset-system notifications have run; the
//                                   platform resets next. After the final reset (the one that
//                                   follows the PCRs) the firmware starts the TPM once more and
//                                   reports only previous-shutdown, then end
//   platform-hierarchy-off 0xRC     at ready-to-boot, the response code of TPM2_HierarchyControl
//                                   turning the platform hierarchy off (0xFFFFFFFF: no response)
//   allocate-after-lock 0xRC        then that of a TPM2_PCR_Allocate with the platform's empty
//                                   authorization, as a boot application would send it
//   image NAME 0xADDRESS SIZE       an image was measured from memory at ADDRESS (SIZE decimal)
//   call 0xSTATUS PCR TEXT          a boot-manager call and its result; PCR "-" when none;
//                                   TEXT to the end of the line
//   handed-out N                    the log's size in bytes when the loader took it (decimal)
//   log HEX                         event-log bytes as handed out by GetEventLog, in pieces of
//                                   up to 64 bytes per line, in order
//   log-truncated 0|1               GetEventLog's EventLogTruncated
//   final HEX                       the final-events table (header and entries), in pieces
//   final-count N                   its NumberOfEvents (decimal)
//   pcr 0xALG N HEX                 PCR N (decimal) of bank ALG, read with TPM2_PCR_Read through
//                                   the driver's SubmitCommand
//   mor 0xN|none                    with a loader: MemoryOverwriteRequestControl before the
//                                   drivers start ("none": absent, and created as 0)
//   marker-before N                 with a loader: pages of free memory that begin with the OS's
//   marker-after N                  marker (VM_MEMORY_MARKER), before and after the drivers
//                                   started (decimal); a boot after the loader's start ends here
//                                   with "end"
//   start-loader NAME               the boot manager starts the OS loader
//   loader-handed-out N             a GetEventLog call of the loader: the log's size (decimal),
//   loader-log HEX                  then its bytes in pieces, then
//   loader-log-truncated 0|1        its EventLogTruncated
//   exit-boot-services              ExitBootServices accepted the map key; final, final-count
//                                   and pcr lines follow, as the OS finds them, then
//   handover                        the firmware's last line before the OS owns the machine
//   exception V E RIP CR2           a processor exception (vector, error code, address, CR2)
//   error TEXT                      the firmware stopped: TEXT says why
//   end                             the report is complete; QEMU exits with status 1
// A run that stops with "error" exits QEMU with status 3.
#pragma once

namespace vm {

inline constexpr char VM_CONFIG_FILE[] = "opt/vm/config";
inline constexpr char VM_DB_FILE[] = "opt/vm/db";
// What the OS side writes at the start of every page of the memory it fills before a reset.
inline constexpr char VM_MEMORY_MARKER[] = "BOOTSIM-MOR-MARK";
inline constexpr int VM_EXIT_COMPLETE = 1;  // QEMU's status for ExitVm(0)
inline constexpr int VM_EXIT_ERROR = 3;     // ExitVm(1)

}  // namespace vm
