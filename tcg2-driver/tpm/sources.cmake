set(FOLDER_SOURCES
  submit.cpp
)
