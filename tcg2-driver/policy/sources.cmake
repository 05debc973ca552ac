set(FOLDER_SOURCES
  acpi_patch.cpp
  memory_overwrite.cpp
  own_variables.cpp
  pcr_bank_protocol.cpp
  pcr_banks.cpp
)
