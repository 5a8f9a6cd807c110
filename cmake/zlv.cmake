# zlv_library(<target> DEPS <libs...> [TEST_DEPS <libs...>])
# A static library from the *.cpp files of the current folder, and, when the folder has
# tests/*_test.cpp, one GoogleTest binary <target>_tests whose cases CTest lists one by one.
function(zlv_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/pack)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  zlv_tests(${target} ${ARG_TEST_DEPS})
endfunction()

function(zlv_tests target)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(NOT BUILD_TESTING OR NOT tests)
    return()
  endif()
  add_executable(${target}_tests ${tests})
  target_link_libraries(${target}_tests PRIVATE ${target} zlv_testing ${ARGN} GTest::gtest_main)
  gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT 120 ENVIRONMENT "ZLV_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}/tests")
endfunction()
