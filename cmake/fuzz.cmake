# Fuzzing. The harness entry functions (fuzz/entries.cpp) serve two builds:
# - the normal test build replays every saved input of fuzz/seeds and fuzz/regressions through
#   them (the fuzz_regressions test; no fuzzer needed);
# - with KELVARA_FUZZ (clang, flags from `make fuzz`) one libFuzzer program per entry.
option(KELVARA_FUZZ "Build the libFuzzer harnesses (clang with -fsanitize=fuzzer)" OFF)
set(KELVARA_FUZZ_SOURCE_DIR ${CMAKE_SOURCE_DIR}/fuzz)

if(KELVARA_TESTS AND NOT SKBUILD AND NOT KELVARA_FUZZ)
  find_package(GTest REQUIRED)
  add_executable(fuzz_regressions ${KELVARA_FUZZ_SOURCE_DIR}/entries.cpp
                 ${KELVARA_FUZZ_SOURCE_DIR}/replay_test.cpp)
  target_link_libraries(fuzz_regressions PRIVATE ${KELVARA_WHOLE_CORE} GTest::gtest GTest::gtest_main)
  target_compile_definitions(fuzz_regressions PRIVATE KELVARA_FUZZ_DIR="${KELVARA_FUZZ_SOURCE_DIR}")
  target_compile_options(fuzz_regressions PRIVATE ${KELVARA_TEST_COMPILE_OPTIONS})
  kelvara_add_sharded_test(fuzz_regressions 4)
endif()

if(KELVARA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KELVARA_FUZZ needs clang (libFuzzer)")
  endif()
  set(KELVARA_FUZZ_HARNESSES kvx_stream kvx6_stream store_document path_outline mask_expression boolean offset
      heal intersection_test gdsii_reader oasis_reader viewport_layout_stream viewport_sidecar viewport_direct_field touchstone_reader
      kvx6_shapes time_records time_domain_model_records verification_results
      calibre_results_database)
  add_library(kelvara_fuzz_entries STATIC ${KELVARA_FUZZ_SOURCE_DIR}/entries.cpp)
  target_link_libraries(kelvara_fuzz_entries PUBLIC ${KELVARA_CORE_LIBRARIES})
  add_custom_target(fuzz_harnesses)
  foreach(harness IN LISTS KELVARA_FUZZ_HARNESSES)
    add_executable(fuzz_${harness} ${KELVARA_FUZZ_SOURCE_DIR}/harness.cpp)
    target_compile_definitions(fuzz_${harness} PRIVATE FUZZ_ENTRY=${harness})
    target_include_directories(fuzz_${harness} PRIVATE ${KELVARA_FUZZ_SOURCE_DIR})
    target_link_libraries(fuzz_${harness} PRIVATE kelvara_fuzz_entries ${KELVARA_WHOLE_CORE})
    target_link_options(fuzz_${harness} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_harnesses fuzz_${harness})
  endforeach()
endif()
