# velmar_module(<target> [LIBS <libs>...])
# A static library of every .cpp in the calling folder (found again when files
# are added), rooted at src/ for includes.
function(velmar_module target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LIBS")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${VELMAR_SRC})
    target_link_libraries(${target} PUBLIC ${arg_LIBS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${VELMAR_SRC})
    target_link_libraries(${target} INTERFACE ${arg_LIBS})
  endif()
endfunction()

# velmar_test(<target> [LIBS <libs>...] [LABELS <label>])
# A GoogleTest executable of every .cpp in the calling folder. Its tests carry
# the given label ("threads": also run under
# ThreadSanitizer by scripts/test, which builds them through the target
# velmar_threaded_tests).
function(velmar_test target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LIBS;LABELS")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${arg_LIBS} velmar_test_support GTest::gmock GTest::gtest_main)
  velmar_add_gtests(${target} LABELS ${arg_LABELS})
  if("threads" IN_LIST arg_LABELS)
    add_dependencies(velmar_threaded_tests ${target})
  endif()
endfunction()

# velmar_add_gtests(<target> [LABELS <label>...])
# Registers a GoogleTest program with CTest: each test an entry of its own, or,
# with VELMAR_TEST_PER_PROGRAM, the program as one entry. The sanitizer builds
# use the latter: a program linked with the desktop libraries takes a third of a
# second to start under a sanitizer, which one process per test paid 900 times.
option(VELMAR_TEST_PER_PROGRAM "Run each test program as one CTest entry" OFF)
function(velmar_add_gtests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LABELS")
  if(VELMAR_TEST_PER_PROGRAM)
    add_test(NAME ${target} COMMAND ${target})
    if(arg_LABELS)
      set_tests_properties(${target} PROPERTIES LABELS "${arg_LABELS}")
    endif()
  elseif(arg_LABELS)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${arg_LABELS}")
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
