set(FOLDER_SOURCES
  authority.cpp
  event_log.cpp
  image_measure.cpp
  pe_digest.cpp
  tcg2_protocol.cpp
)
