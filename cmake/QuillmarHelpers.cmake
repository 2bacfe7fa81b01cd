# quillmar_test(NAME <target> LABEL <unit|integration|e2e> SOURCES ... LIBS ... [TIMEOUT s]
#               [RUN_AS_USER])
# Builds one GoogleTest binary and registers each of its tests with CTest under the label.
# RUN_AS_USER runs the binary through scripts/run-unprivileged, for tests whose children
# (initdb, postgres) refuse to run as root.
function(quillmar_test)
  cmake_parse_arguments(T "RUN_AS_USER" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT QUILLMAR_BUILD_TESTS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(launcher "${PROJECT_SOURCE_DIR}/scripts/run-unprivileged")
  if(T_RUN_AS_USER)
    # gtest_discover_tests has no launcher of its own in CMake 3.25: wrap through the
    # emulator property, which it honours for both discovery and runs.
    set_property(TARGET ${T_NAME} PROPERTY CROSSCOMPILING_EMULATOR "${launcher}")
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "QUILLMAR_SOURCE_DIR=${PROJECT_SOURCE_DIR};QUILLMAR_BINARY_DIR=${PROJECT_BINARY_DIR}"
    TEST_PREFIX "${T_NAME}.")
endfunction()

# quillmar_module(NAME <lib> SOURCES ... DEPS ...): one directory, one static library.
function(quillmar_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${M_NAME} STATIC ${M_SOURCES})
  target_include_directories(${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
endfunction()

# quillmar_require_archives(<what turns this off> <archive> ...): stops the configuration with
# a clear message when one of the static archives a program is to carry is not installed.
function(quillmar_require_archives instead)
  foreach(archive ${ARGN})
    if(NOT EXISTS ${archive})
      message(FATAL_ERROR "${archive} is missing (scripts/install-deps installs it; ${instead})")
    endif()
  endforeach()
endfunction()
