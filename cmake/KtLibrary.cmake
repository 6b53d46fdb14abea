# One static library per subsystem folder; sources are the folder's .cpp files (recursively).
function(kt_subsystem_library name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# One GoogleTest binary per subsystem test folder, registered with CTest.
function(kt_unit_tests name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE kt_test_support ${ARGN} GTest::gtest GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS unit
                       ENVIRONMENT "TSAN_OPTIONS=${KT_TSAN_OPTIONS}")
endfunction()

# Suppressions for races that ThreadSanitizer reports inside uninstrumented libraries.
set(KT_TSAN_OPTIONS "suppressions=${PROJECT_SOURCE_DIR}/tests/support/tsan.supp")
