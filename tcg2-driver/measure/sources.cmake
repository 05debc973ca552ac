set(FOLDER_SOURCES
  event_log.cpp
  image_measure.cpp
  tcg2_protocol.cpp
)
