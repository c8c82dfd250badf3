# korvid_library(NAME SOURCES... [DEPS ...]) declares one subsystem library.
function(korvid_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${KORVID_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# korvid_test(foo_test [LABEL unit|system|smoke] [LIBS ...] [SOURCES ...])
# builds <folder>/foo_test.cpp and registers it with ctest as
# "<folder>/foo_test", labelled LABEL (default unit): `ctest -L unit` is the
# quick round, `system` marks tests that run whole programs, a window or long
# pipelines (see docs/development.md, "Tests").
set(KORVID_TEST_LABELS unit system smoke)
function(korvid_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL" "LIBS;SOURCES" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_LABEL IN_LIST KORVID_TEST_LABELS)
    message(FATAL_ERROR "korvid_test(${name}): LABEL ${ARG_LABEL} is none of ${KORVID_TEST_LABELS}")
  endif()
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(target ${folder}_${name})
  add_executable(${target} ${name}.cpp ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${KORVID_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} testing GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${folder}/${name} COMMAND ${target})
  set_tests_properties(${folder}/${name} PROPERTIES
    LABELS ${ARG_LABEL}
    ENVIRONMENT "KORVID_BINARY_DIR=${PROJECT_BINARY_DIR};KORVID_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# korvid_tool(TARGET NAME korvid-foo SOURCES ... LIBS ...) builds a
# command-line tool named NAME that `cmake --install` puts into bin/.
include(GNUInstallDirs)
function(korvid_tool target)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${ARG_NAME})
  target_compile_options(${target} PRIVATE ${KORVID_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set_property(GLOBAL APPEND PROPERTY KORVID_TOOLS ${ARG_NAME})
endfunction()
