set(FOLDER_SOURCES
  cpu_features.cpp
  hash_service.cpp
  multi_bank_digest.cpp
  sha1.cpp
  sha256.cpp
  sha512.cpp
  sha_accelerated.cpp
  sha_bank_engine.cpp
)
set(FOLDER_TESTS
  cpu_features_test.cpp
  hash_service_test.cpp
  multi_bank_digest_test.cpp
  sha1_test.cpp
  sha256_test.cpp
  sha512_test.cpp
)

# OpenSSL is the reference of the tests and the benchmark only; no driver links it. SM3-256 comes
# from the simulator's TPM model on a simulated platform.
if(BUILD_TESTING)
  find_package(OpenSSL REQUIRED)
  set(TCG2_TEST_LIBS_digest OpenSSL::Crypto sim_firmware sim_tpm)

  # Engines against OpenSSL's digests and the image digest over several banks; run by hand (or
  # by scripts/bench.sh), never by the tests.
  find_package(benchmark REQUIRED)
  add_executable(tcg2_digest_bench ${CMAKE_CURRENT_LIST_DIR}/sha_bench.cpp)
  target_link_libraries(tcg2_digest_bench PRIVATE tcg2_driver sim_firmware OpenSSL::Crypto benchmark::benchmark)
  target_compile_options(tcg2_digest_bench PRIVATE ${PROJECT_WARNINGS})
endif()
