# The routines themselves are DRIVER_LIB_SOURCES (../CMakeLists.txt): board-config-driver and the
# VM firmware build them too.
set(FOLDER_TESTS
  mem_test.cpp
)
