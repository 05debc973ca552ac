set(FOLDER_SOURCES
  driver_state.cpp
  startup.cpp
  tpm_types.cpp
)
set(FOLDER_TESTS
  tpm_types_test.cpp
)
