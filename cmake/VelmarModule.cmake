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
  if(arg_LABELS)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${arg_LABELS}")
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
  endif()
  if("threads" IN_LIST arg_LABELS)
    add_dependencies(velmar_threaded_tests ${target})
  endif()
endfunction()
