set(FOLDER_SOURCES
  mem.cpp
)
set(FOLDER_TESTS
  mem_test.cpp
)
