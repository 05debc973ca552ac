#include "tools/fv-pack/driver_package.h"

#include <string>

#include "board-config-driver/sio_policy.h"
#include "tcg2-driver/core/platform_records.h"
#include "tools/fv-pack/input_error.h"
#include "tools/fv-pack/pe_image.h"

namespace fvpack {

namespace {

// Both drivers read and write variables at their entry points.
constexpr DepexProtocol kVariableArch{"gEfiVariableArchProtocolGuid", EFI_VARIABLE_ARCH_PROTOCOL_GUID};
constexpr DepexProtocol kVariableWriteArch{"gEfiVariableWriteArchProtocolGuid", EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID};

}  // namespace

const std::vector<DriverPackage>& DriverPackages() {
  // tcg2-driver locates the TPM device-information protocol at entry and stops without it; the
  // reset architectural protocol, the ACPI SDT protocol and the status-code protocol it reaches
  // later through notifications, or goes on without, so they are not waited for.
  // board-config-driver reads the Super I/O description at entry.
  static const std::vector<DriverPackage> kDrivers = {
      {"tcg2-driver",
       {0x872ADE14, 0xBD7F, 0x4AF6, {0xAF, 0x8D, 0xA8, 0xDC, 0x73, 0xCA, 0x1F, 0xBE}},
       "Tcg2Driver",
       "1.0",
       1,
       {kVariableArch, kVariableWriteArch, {"gTpmDeviceInfoProtocolGuid", TPM_DEVICE_INFO_PROTOCOL_GUID}}},
      {"board-config-driver",
       {0x5D6140C0, 0x50BF, 0x4518, {0x8C, 0x97, 0xC4, 0xE3, 0x30, 0xC8, 0xE4, 0xC4}},
       "BoardConfigDriver",
       "1.0",
       1,
       {kVariableArch, kVariableWriteArch, {"gSuperIoInfoProtocolGuid", SUPER_IO_INFO_PROTOCOL_GUID}}},
  };
  return kDrivers;
}

const DriverPackage& FindDriverPackage(std::string_view Name) {
  std::string known;
  for (const DriverPackage& driver : DriverPackages()) {
    if (Name == driver.Name) return driver;
    known += known.empty() ? driver.Name : std::string(", ") + driver.Name;
  }
  throw InputError("unknown driver '" + std::string(Name) + "'; the drivers are " + known);
}

Bytes DriverDepex(const DriverPackage& Driver) {
  std::vector<EFI_GUID> guids;
  for (const DepexProtocol& p : Driver.Depex) guids.push_back(p.Guid);
  return ConjunctionDepex(guids);
}

Bytes BuildDriverFile(const DriverPackage& Driver, const Bytes& Image, std::string_view Source) {
  const DriverImage image = ReadDriverImage(Image, Source);
  return BuildFfsFile(Driver.FileGuid, EFI_FV_FILETYPE_DRIVER,
                      {{EFI_SECTION_DXE_DEPEX, DriverDepex(Driver)},
                       {EFI_SECTION_PE32, Image, image.DataAlignment},
                       {EFI_SECTION_USER_INTERFACE, Ucs2String(Driver.UiName)},
                       {EFI_SECTION_VERSION, VersionSectionData(Driver.BuildNumber, Driver.Version)}});
}

}  // namespace fvpack
