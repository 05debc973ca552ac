# The VM's ACPI support, included from vm/CMakeLists.txt so that the generated DSDT source lives
# in the same directory as the ROM that compiles it. iasl compiles vm/acpi/dsdt.asl with every
# optimisation off (-oa), so that each integer keeps the encoding its source gives it and the TPM
# driver can overwrite it in place, and with warnings as errors.
find_program(IASL iasl REQUIRED)
set(VM_DSDT_AML ${CMAKE_CURRENT_BINARY_DIR}/acpi/dsdt.aml)
set(VM_DSDT_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/acpi/dsdt_aml.cpp)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/acpi)
add_custom_command(
  OUTPUT ${VM_DSDT_AML} ${VM_DSDT_SOURCE}
  COMMAND ${IASL} -oa -we -vs -p ${CMAKE_CURRENT_BINARY_DIR}/acpi/dsdt ${CMAKE_CURRENT_LIST_DIR}/dsdt.asl
  COMMAND ${CMAKE_COMMAND} -DAML=${VM_DSDT_AML} -DOUTPUT=${VM_DSDT_SOURCE} -P ${CMAKE_CURRENT_LIST_DIR}/embed_aml.cmake
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/dsdt.asl ${CMAKE_CURRENT_LIST_DIR}/embed_aml.cmake
  COMMENT "IASL vm/acpi/dsdt.asl"
  VERBATIM)

# Host build of the tables, tested on the simulated firmware's boot services.
add_library(vm_acpi STATIC ${CMAKE_CURRENT_LIST_DIR}/acpi_tables.cpp ${VM_DSDT_SOURCE})
target_link_libraries(vm_acpi PUBLIC tcg2_driver)
target_compile_options(vm_acpi PRIVATE ${PROJECT_WARNINGS})

add_module_tests(vm_acpi_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/acpi_tables_test.cpp LIBS vm_acpi sim_firmware test_iasl)
