# The fuzz target bodies: one list for the libFuzzer build and for the tests that replay them.
set(CAF_FUZZ_BODY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/fuzz_chunks.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz_rocache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fuzz_utils.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz_rwcache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fuzz_queries.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz_support.cpp)
