set(FOLDER_SOURCES
  cpu_features.cpp
  hash_service.cpp
  multi_bank_digest.cpp
  sha1.cpp
  sha256.cpp
  sha512.cpp
  sha_accelerated.cpp
  sha_bank_engine.cpp
  sha_bank_set.cpp
)
# The engines hash every image loaded during boot: all but the processor probe and the service.
set(FOLDER_SPEED_SOURCES ${FOLDER_SOURCES})
list(REMOVE_ITEM FOLDER_SPEED_SOURCES cpu_features.cpp hash_service.cpp)
set(FOLDER_TESTS
  cpu_features_test.cpp
  hash_service_test.cpp
  multi_bank_digest_test.cpp
  sha1_test.cpp
  sha256_test.cpp
  sha512_test.cpp
  sha_bank_set_test.cpp
)

# OpenSSL is the tests' reference only; no driver links it. SM3-256 comes from the simulator's TPM
# model on a simulated platform.
if(BUILD_TESTING)
  find_package(OpenSSL REQUIRED)
  set(TCG2_TEST_LIBS_digest OpenSSL::Crypto sim_firmware sim_tpm)
endif()
