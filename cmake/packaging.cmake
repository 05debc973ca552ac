# The drivers packaged for a firmware integrator, next to their images in the build's top
# directory: <driver>.ffs, the volume drivers.fv holding both, and <driver>.inf with
# <driver>.depex for a platform build that takes INF files. All of it is written by fv-pack from
# its own table of the drivers' packaging data. Included before vm/, whose ROM starts with
# DRIVERS_FV (made by the target driver-packages).
if(NOT BUILD_EFI_IMAGES)
  return()
endif()

set(PACKAGED_DRIVERS tcg2-driver board-config-driver)
set(DRIVERS_FV "${CMAKE_BINARY_DIR}/drivers.fv")
set(DRIVERS_FV_SIZE 0x20000)

set(ffs_files)
set(inf_files)
foreach(driver IN LISTS PACKAGED_DRIVERS)
  set(ffs "${CMAKE_BINARY_DIR}/${driver}.ffs")
  add_custom_command(
    OUTPUT "${ffs}"
    COMMAND fv-pack ffs ${driver} "${CMAKE_BINARY_DIR}/${driver}.efi" "${ffs}"
    DEPENDS fv-pack ${driver}-image "${CMAKE_BINARY_DIR}/${driver}.efi"
    COMMENT "FFS  ${driver}.ffs"
    VERBATIM)
  add_custom_command(
    OUTPUT "${CMAKE_BINARY_DIR}/${driver}.inf" "${CMAKE_BINARY_DIR}/${driver}.depex"
    COMMAND fv-pack inf ${driver} "${CMAKE_BINARY_DIR}"
    DEPENDS fv-pack
    COMMENT "INF  ${driver}.inf"
    VERBATIM)
  list(APPEND ffs_files "${ffs}")
  list(APPEND inf_files "${CMAKE_BINARY_DIR}/${driver}.inf" "${CMAKE_BINARY_DIR}/${driver}.depex")
endforeach()

add_custom_command(
  OUTPUT "${DRIVERS_FV}"
  COMMAND fv-pack volume ${DRIVERS_FV_SIZE} "${DRIVERS_FV}" ${ffs_files}
  DEPENDS fv-pack ${ffs_files}
  COMMENT "FV   drivers.fv"
  VERBATIM)
add_custom_target(driver-packages ALL DEPENDS "${DRIVERS_FV}" ${ffs_files} ${inf_files})

# UEFIExtract reads the packages (and a volume with an image that runs in place, which needs a
# pad file and an aligned PE32 section); fv-pack's command line on unusable inputs.
if(BUILD_TESTING)
  find_program(UEFIEXTRACT UEFIExtract REQUIRED)
  set(in_place_dir "${CMAKE_BINARY_DIR}/packaging")
  set(in_place_obj "${in_place_dir}/in_place_driver.obj")
  set(in_place_image "${in_place_dir}/in-place-driver.efi")
  file(MAKE_DIRECTORY "${in_place_dir}")
  add_custom_command(
    OUTPUT "${in_place_obj}"
    COMMAND "${EFI_CLANGXX}" ${EFI_CXX_FLAGS} "-I${PROJECT_SOURCE_DIR}" -c
            "${PROJECT_SOURCE_DIR}/tests/packaging/in_place_driver.cpp" -o "${in_place_obj}"
    DEPENDS "${PROJECT_SOURCE_DIR}/tests/packaging/in_place_driver.cpp"
    COMMENT "EFI  tests/packaging/in_place_driver.cpp"
    VERBATIM)
  add_custom_command(
    OUTPUT "${in_place_image}"
    COMMAND "${EFI_LLD_LINK}" /subsystem:efi_boot_service_driver /entry:InPlaceDriverEntryPoint /nodefaultlib /dll
            /Brepro /machine:x64 /filealign:4096 /debug:none "/out:${in_place_image}" "${in_place_obj}"
    DEPENDS "${in_place_obj}"
    COMMENT "LINK in-place-driver.efi"
    VERBATIM)
  add_custom_target(packaging-test-image ALL DEPENDS "${in_place_image}")

  add_test(NAME packaging.uefiextract
    COMMAND bash "${PROJECT_SOURCE_DIR}/tests/packaging/check_uefiextract.sh" "${UEFIEXTRACT}"
            $<TARGET_FILE:fv-pack> "${CMAKE_BINARY_DIR}" "${in_place_image}")
  add_test(NAME packaging.fv_pack_cli
    COMMAND bash "${PROJECT_SOURCE_DIR}/tests/packaging/check_fv_pack_cli.sh" $<TARGET_FILE:fv-pack> "${CMAKE_BINARY_DIR}")
endif()
