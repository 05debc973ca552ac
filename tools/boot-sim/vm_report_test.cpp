// The VM firmware's console report read back: a whole report over a reset, and lines that break
// the format, each named by its line number.
#include "tools/boot-sim/vm_report.h"

#include <gtest/gtest.h>

#include <string>

namespace bootsim {
namespace {

using Bytes = std::vector<uint8_t>;

// Boot 1 resets, so its image line is dropped. Console-wide fields such as Images, Calls, Log and
// Pcrs come only from the last boot.
TEST(VmConsole, ReadsABankAllocationResetAndTheReportOfTheBootAfterIt) {
  const VmConsole c = ParseVmConsole(
      "vm-report 1\n"
      "ram 0x10000000\n"  // lines the format does not know are passed over
      "boot 1\n"
      "banks 0x2\n"
      "previous-shutdown orderly\n"
      "pm-timer 0xfff004\n"
      "image stale.efi 0x1000 16\n"  // dropped with the boot that reset
      "reset 0\n"
      "\n"
      "vm-report 1\n"
      "boot 2\n"
      "banks 0x3\n"
      "previous-shutdown none\n"
      "pm-timer 0x1A2B\n"
      "dispatch 872ADE14-BD7F-4AF6-AF8D-A8DC73CA1FBE 0x0 Tcg2Driver\n"
      "undispatched 5D6140C0-50BF-4518-8C97-C4E330C8E4C4 4FC0733F-6FD2-491B-A890-5374521BF48F Board Config\n"
      "acpi TCMF 0x1\n"
      "acpi PPIV 0x10\n"
      "dsdt-checksum valid\n"
      "image boot option.efi 0x7F65000 2048\n"
      "call 0x0 0-7 HashLogExtendEvent EV_SEPARATOR\n"
      "call 0x8000000000000002 - GetEventLog (by the loader)\n"
      "handed-out 3\n"
      "log 0102\n"
      "log 03FFab\n"
      "log-truncated 1\n"
      "final 0100\n"
      "final-count 1\n"
      "pcr 0xb 7 00ff\n"
      "pcr 0x4 0 10\n"
      "reset 0\n"
      "previous-shutdown orderly\n"  // the TPM's start-up after the final reset
      "end\n");
  // An empty Malformed with Ended set shows the unknown "ram" line was passed over rather than
  // stopping the reading.
  EXPECT_EQ(c.Malformed, "");
  ASSERT_EQ(c.Boots.size(), 2u);
  EXPECT_EQ(c.Boots[0].Number, 1u);
  EXPECT_EQ(c.Boots[0].Banks, 0x2u);
  EXPECT_EQ(c.Boots[0].PmTimer, 0xFFF004u);
  EXPECT_TRUE(c.Boots[0].Dispatched.empty());
  EXPECT_EQ(c.Boots[0].Reset, 0u);
  EXPECT_EQ(c.Boots[1].Number, 2u);
  EXPECT_EQ(c.Boots[1].Banks, 0x3u);
  // An undispatched line keeps the protocol GUID as WaitsFor and the rest of the line, spaces
  // included, as the name, e.g. "Board Config".
  ASSERT_EQ(c.Boots[1].Dispatched.size(), 2u);
  EXPECT_EQ(c.Boots[1].Dispatched[0].File, "872ADE14-BD7F-4AF6-AF8D-A8DC73CA1FBE");
  EXPECT_TRUE(c.Boots[1].Dispatched[0].Started);
  EXPECT_EQ(c.Boots[1].Dispatched[0].Status, 0u);
  EXPECT_EQ(c.Boots[1].Dispatched[0].Name, "Tcg2Driver");
  EXPECT_FALSE(c.Boots[1].Dispatched[1].Started);
  EXPECT_EQ(c.Boots[1].Dispatched[1].WaitsFor, "4FC0733F-6FD2-491B-A890-5374521BF48F");
  EXPECT_EQ(c.Boots[1].Dispatched[1].Name, "Board Config");
  EXPECT_EQ(c.Boots[1].Reset, 0u);
  // "orderly" reads as true and "none" as false. The "previous-shutdown" line after boot 2's final
  // reset fills ShutdownBeforeFinalReset and leaves Boots[1] as it was.
  EXPECT_EQ(c.Boots[0].PreviousShutdown, true);
  EXPECT_EQ(c.Boots[1].PreviousShutdown, false);
  EXPECT_EQ(c.ShutdownBeforeFinalReset, true);

  ASSERT_EQ(c.Images.size(), 1u);
  // The address and size are the last two fields, so a name with a space such as "boot option.efi"
  // survives whole.
  EXPECT_EQ(c.Images[0].Name, "boot option.efi");
  EXPECT_EQ(c.Images[0].Address, 0x7F65000u);
  EXPECT_EQ(c.Images[0].Size, 2048u);
  ASSERT_EQ(c.Calls.size(), 2u);
  // "-" in the PCR field gives an empty Pcr. The text keeps every remaining word, parentheses
  // included.
  EXPECT_EQ(c.Calls[0].Pcr, "0-7");
  EXPECT_EQ(c.Calls[0].Text, "HashLogExtendEvent EV_SEPARATOR");
  EXPECT_EQ(c.Calls[1].Status, 0x8000000000000002u);
  EXPECT_EQ(c.Calls[1].Pcr, "");
  EXPECT_EQ(c.Calls[1].Text, "GetEventLog (by the loader)");
  EXPECT_EQ(c.HandedOut, 3u);
  // Log lines are concatenated in order, 0102 then 03FFab giving five bytes, and hex digits of
  // either case are accepted.
  EXPECT_EQ(c.Log, (Bytes{0x01, 0x02, 0x03, 0xFF, 0xAB}));
  EXPECT_TRUE(c.Truncated);
  EXPECT_EQ(c.FinalEvents, (Bytes{0x01, 0x00}));
  EXPECT_EQ(c.FinalCount, 1u);
  // PCR values are keyed by the algorithm number from the line and then by PCR index.
  EXPECT_EQ(c.Pcrs.at(0x000B).at(7), (Bytes{0x00, 0xFF}));
  EXPECT_EQ(c.Pcrs.at(0x0004).at(0), Bytes{0x10});
  const std::vector<std::pair<std::string, uint64_t>> acpi = {{"TCMF", 1}, {"PPIV", 0x10}};
  // ACPI objects keep their line order, with values read as 0x hex.
  EXPECT_EQ(c.AcpiObjects, acpi);
  EXPECT_EQ(c.DsdtChecksumValid, true);
  EXPECT_FALSE(c.Error);
  EXPECT_TRUE(c.Ended);
}

// An error line keeps its whole text. Without an end line, Ended stays false, yet the missing end
// is not reported as malformed.
TEST(VmConsole, KeepsWhyTheFirmwareStopped) {
  const VmConsole c =
      ParseVmConsole("vm-report 1\nboot 1\nerror the driver installed no EFI_TCG2_PROTOCOL\n");
  EXPECT_EQ(c.Malformed, "");
  EXPECT_EQ(c.Error, "the driver installed no EFI_TCG2_PROTOCOL");
  EXPECT_FALSE(c.Ended);
}

TEST(VmConsole, NamesTheFirstLineThatBreaksTheFormat) {
  // Range checks follow each field's width: banks over 32 bits, the algorithm over 16 bits and
  // handed-out over 64 bits are out of range. A 17-digit status is instead rejected as no hex
  // number.
  const struct {
    std::string Line;  // after a "vm-report 1" line, so line 2
    std::string Why;
  } cases[] = {
      {"vm-report 2", "it names a report format other than 1"},
      {"boot", "it has an empty field"},
      {"boot 1 2", "it needs 1 field"},
      {"boot x1", "the boot number is no decimal number"},
      {"banks 3", "the banks is no 0x hex number"},
      {"banks 0x1FFFFFFFF", "the banks is out of range"},
      {"pm-timer 0x", "the PM timer is no 0x hex number"},
      {"dispatch 872ADE14-BD7F-4AF6-AF8D-A8DC73CA1FBE 0x00000000000000000 A", "the status is no 0x hex number"},
      {"dispatch 872ADE14 0x0 A", "the file is no GUID"},
      {"undispatched 872ADE14-BD7F-4AF6-AF8D-A8DC73CA1FBE 4FC0733F A", "the protocol waited for is no GUID"},
      {"undispatched 872ADE14-BD7F-4AF6-AF8D-A8DC73CA1FBE -", "it needs 3 fields"},
      {"reset -1", "the reset type is no decimal number"},
      {"acpi TCMF", "it needs 2 fields"},
      {"acpi TCMF 1", "the value is no 0x hex number"},
      {"dsdt-checksum ok", "the checksum is neither valid nor invalid"},
      {"previous-shutdown clear", "the shutdown is neither orderly nor none"},
      {"image a.efi 0x1000", "it needs 3 fields"},
      {"image a.efi 1000 4096", "the address is no 0x hex number"},
      {"image a.efi 0x1000 4k", "the size is no decimal number"},
      {"call 0x0 7", "it needs 3 fields"},
      {"call 0xZ 7 HashLogExtendEvent", "the status is no 0x hex number"},
      {"handed-out 18446744073709551616", "the size is out of range"},
      {"log abc", "the log bytes are no hex pairs"},
      {"log 0g", "the log bytes are no hex pairs"},
      {"log-truncated 2", "the flag is out of range"},
      {"final", "it has an empty field"},
      {"final-count 1.0", "the count is no decimal number"},
      {"pcr 0x10000 0 00", "the algorithm is out of range"},
      {"pcr 0xb 7", "it needs 3 fields"},
      {"pcr 0xb 7 0", "the PCR value's bytes are no hex pairs"},
      {"end now", "it takes no field"},
      {"mor 1", "the request is no 0x hex number"},
      {"marker-after many", "the pages is no decimal number"},
      {"loader-log 00", "it comes before loader-handed-out"},
      {"exception 0xe 0x0 0x1000", "it needs 4 fields"},
  };
  for (const auto& c : cases) {
    // The trailing end line proves reading stops at the broken line, since Ended would otherwise
    // be set.
    const VmConsole console = ParseVmConsole("vm-report 1\n" + c.Line + "\nend\n");
    EXPECT_EQ(console.Malformed, "console line 2 '" + c.Line + "': " + c.Why) << c.Line;
    EXPECT_FALSE(console.Ended) << "reading stops at the malformed line: " << c.Line;
  }
  EXPECT_EQ(ParseVmConsole("boot 1\n").Malformed, "console line 1 'boot 1': it comes before the first vm-report line");
}

// An OS loader's boot and the boot after the OS's own reset: the loader's boot stays the report,
// the boot after it adds its memory check.
TEST(VmConsole, KeepsTheLoadersBootAcrossTheOsReset) {
  // Boot 2 follows the loader's handover, so it adds only its own memory check and dispatch and
  // keeps the loader boot's images, calls and PCRs.
  const VmConsole c = ParseVmConsole(
      "vm-report 1\nboot 1\nmor none\nmarker-before 0\n"
      "dispatch 872ADE14-BD7F-4AF6-AF8D-A8DC73CA1FBE 0x0 Tcg2Driver\nmarker-after 0\n"
      "image vmlinuz 0x1000 4096\n"
      "call 0x0 4 MeasureLoadedImage vmlinuz (app)\n"
      "start-loader vmlinuz\n"
      "call 0x0 - GetEventLog (by the loader)\n"
      "loader-handed-out 3\nloader-log 0102\nloader-log 03\nloader-log-truncated 0\n"
      "exit-boot-services\nfinal 0100\nfinal-count 0\npcr 0xb 9 00ff\nhandover\n"
      "vm-report 1\nboot 2\nmor 0x1\nmarker-before 8000\n"
      "dispatch 872ADE14-BD7F-4AF6-AF8D-A8DC73CA1FBE 0x0 Tcg2Driver\nmarker-after 0\nend\n");
  EXPECT_EQ(c.Malformed, "");
  EXPECT_TRUE(c.Ended);
  EXPECT_EQ(c.LoaderStarted, "vmlinuz");
  // "loader-handed-out" opens a loader log with its size, and the "loader-log" lines after it
  // append bytes.
  ASSERT_EQ(c.LoaderLogs.size(), 1u);
  EXPECT_EQ(c.LoaderLogs[0].Size, 3u);
  EXPECT_EQ(c.LoaderLogs[0].Bytes, (Bytes{1, 2, 3}));
  EXPECT_TRUE(c.ExitBootServices);
  EXPECT_TRUE(c.HandedOver);
  ASSERT_EQ(c.Images.size(), 1u) << "the loader's boot is kept";
  EXPECT_EQ(c.Calls.size(), 2u);
  EXPECT_EQ(c.Pcrs.at(0xB).at(9), (Bytes{0, 0xFF}));
  ASSERT_EQ(c.Boots.size(), 2u);
  // The MOR value is kept as its text, "none" or "0x1", not as a number.
  EXPECT_EQ(c.Boots[0].MemoryOverwriteRequest, "none");
  EXPECT_EQ(c.Boots[1].MemoryOverwriteRequest, "0x1");
  EXPECT_EQ(c.Boots[1].MarkerBefore, 8000u);
  EXPECT_EQ(c.Boots[1].MarkerAfter, 0u);
  EXPECT_EQ(c.Boots[1].Dispatched.size(), 1u);
}

// Linux's report among the firmware's console output and kernel messages on the serial port,
// with its CR LF line ends.
TEST(LinuxConsole, ReadsTheInitsReportOffTheSerialPort) {
  // CR LF line ends are removed. Lines without the "bootsim-linux" prefix, before begin or after
  // end, are passed over.
  const LinuxConsole l = ParseLinuxConsole(
      "EFI stub: Loaded initrd from LINUX_EFI_INITRD_MEDIA_GUID device path\r\n"
      "[    0.000000] Linux version 6.1.0\r\n"
      "bootsim-linux begin\r\n"
      "bootsim-linux tpm-major 2\r\n"
      "bootsim-linux tpm-driver tpm_crb\r\n"
      "bootsim-linux log-size 3\r\n"
      "bootsim-linux log 0102\r\n"
      "bootsim-linux log 03\r\n"
      "bootsim-linux pcr sha256 9 00FF\r\n"
      "bootsim-linux pcr sha1 10 aa\r\n"
      "bootsim-linux cmdline console=ttyS0 quiet\r\n"
      "bootsim-linux kmsg [    1.29] tpm_crb MSFT0101:00: a line\r\n"
      "bootsim-linux marker 82000\r\n"
      "bootsim-linux end reboot\r\n"
      "[    3.1] reboot: Restarting system\r\n");
  EXPECT_EQ(l.Malformed, "");
  EXPECT_EQ(l.End, "reboot");
  EXPECT_EQ(l.TpmMajor, "2");
  EXPECT_EQ(l.TpmDriver, "tpm_crb");
  EXPECT_EQ(l.Log, (Bytes{1, 2, 3}));
  // Bank names map to algorithm numbers, sha256 to 0x000B and sha1 to 0x0004, and lowercase hex is
  // accepted.
  EXPECT_EQ(l.Pcrs.at(0x000B).at(9), (Bytes{0, 0xFF}));
  EXPECT_EQ(l.Pcrs.at(0x0004).at(10), (Bytes{0xAA}));
  EXPECT_EQ(l.Cmdline, "console=ttyS0 quiet");
  // Each kmsg line keeps the rest of the line verbatim.
  EXPECT_EQ(l.Kernel, (std::vector<std::string>{"[    1.29] tpm_crb MSFT0101:00: a line"}));
  EXPECT_EQ(l.Marker, 82000u);

  // "log-size none" leaves LogSize empty rather than zero.
  const LinuxConsole none = ParseLinuxConsole("bootsim-linux begin\nbootsim-linux log-size none\nbootsim-linux end poweroff\n");
  EXPECT_FALSE(none.LogSize);
  EXPECT_EQ(none.End, "poweroff");
  // Output without a begin line is no error; Begun just stays false.
  EXPECT_FALSE(ParseLinuxConsole("[ 9.9] Kernel panic - not syncing\n").Begun);

  const struct {
    std::string Lines;
    std::string Why;
  } cases[] = {
      {"bootsim-linux log-size 4\nbootsim-linux log 0102\nbootsim-linux end reboot",
       "serial line 4 'bootsim-linux end reboot': the log lines hold 2 bytes, not the log's size"},
      {"bootsim-linux pcr sha3 0 00", "serial line 2 'bootsim-linux pcr sha3 0 00': the bank 'sha3' is none boot-sim knows"},
      {"bootsim-linux pcr sha1 24 00", "serial line 2 'bootsim-linux pcr sha1 24 00': the PCR index is out of range"},
      {"bootsim-linux end halt", "serial line 2 'bootsim-linux end halt': the end is neither reboot nor poweroff"},
  };
  for (const auto& c : cases) {
    const LinuxConsole malformed = ParseLinuxConsole("bootsim-linux begin\n" + c.Lines + "\n");
    EXPECT_EQ(malformed.Malformed, c.Why);
    // A malformed report never records its end.
    EXPECT_FALSE(malformed.End);
  }
  // A prefixed line before the begin line is malformed.
  EXPECT_EQ(ParseLinuxConsole("bootsim-linux tpm-major 2\n").Malformed,
            "serial line 1 'bootsim-linux tpm-major 2': it comes before the begin line");
}

}  // namespace
}  // namespace bootsim
