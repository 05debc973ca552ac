# Builds freestanding PE32+ images (EFI boot-service drivers and applications) with clang++ and
# lld-link inside the same build as the host targets, whatever the host compiler is.

find_program(EFI_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(EFI_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)

set(EFI_CXX_FLAGS
  --target=x86_64-unknown-windows -std=c++20
  -ffreestanding -fno-exceptions -fno-rtti -mno-red-zone -fno-stack-protector -mno-stack-arg-probe
  -fshort-wchar -ffunction-sections -fdata-sections
  ${PROJECT_WARNINGS}
  -DEFI_IMAGE_BUILD=1)
if(TCG2_STATUS_CODE_ENABLED)
  list(APPEND EFI_CXX_FLAGS -DTCG2_STATUS_CODE_ENABLED=1)
endif()

# Images are built for size (-Oz); a source whose EFI_OPTIMIZE property is set (the digest
# engines, which hash whole images during boot) is built with that level instead.
#
# add_efi_image(<name> SUBSYSTEM <efi_boot_service_driver|efi_application> ENTRY <symbol>
#               SOURCES <files>...)
# produces <name>.efi in the build's top directory with its link map <name>.map (every symbol and
# its address in the image; the image's bytes do not depend on it), and a target <name>-image that
# is part of the default build. cmake --install installs both to IMAGE_INSTALL_DIR.
function(add_efi_image name)
  if(NOT BUILD_EFI_IMAGES)
    return()
  endif()
  cmake_parse_arguments(IMG "" "SUBSYSTEM;ENTRY" "SOURCES" ${ARGN})
  if(NOT IMG_SUBSYSTEM MATCHES "^(efi_boot_service_driver|efi_application)$")
    message(FATAL_ERROR "add_efi_image(${name}): SUBSYSTEM is efi_boot_service_driver or efi_application")
  endif()
  set(objects)
  foreach(src IN LISTS IMG_SOURCES)
    get_filename_component(abs "${src}" ABSOLUTE)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${abs}")
    set(obj "${CMAKE_BINARY_DIR}/efi/${name}/${rel}.obj")
    get_filename_component(objdir "${obj}" DIRECTORY)
    get_source_file_property(optimize "${abs}" EFI_OPTIMIZE)
    if(NOT optimize)
      set(optimize -Oz)
    endif()
    file(MAKE_DIRECTORY "${objdir}")
    add_custom_command(
      OUTPUT "${obj}"
      COMMAND "${EFI_CLANGXX}" ${EFI_CXX_FLAGS} ${optimize} "-I${PROJECT_SOURCE_DIR}" -MD -MF "${obj}.d"
              -c "${abs}" -o "${obj}"
      DEPENDS "${abs}"
      DEPFILE "${obj}.d"
      COMMENT "EFI  ${rel}"
      VERBATIM)
    list(APPEND objects "${obj}")
  endforeach()
  set(image "${CMAKE_BINARY_DIR}/${name}.efi")
  set(map "${CMAKE_BINARY_DIR}/${name}.map")
  add_custom_command(
    OUTPUT "${image}" "${map}"
    COMMAND "${EFI_LLD_LINK}" "/subsystem:${IMG_SUBSYSTEM}" "/entry:${IMG_ENTRY}" /nodefaultlib /dll
            /Brepro /machine:x64 /opt:ref /opt:icf /debug:none "/map:${map}" "/out:${image}" ${objects}
    DEPENDS ${objects}
    COMMENT "LINK ${name}.efi"
    VERBATIM)
  add_custom_target(${name}-image ALL DEPENDS "${image}" "${map}")
  install(FILES "${image}" "${map}" DESTINATION "${IMAGE_INSTALL_DIR}")
endfunction()
