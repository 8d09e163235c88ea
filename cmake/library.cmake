# launcher_library(NAME DEPS...): one static library per folder of src/, made of
# every .cc in the folder. Platform variants live in suffixed files
# (name_linux.cc) and only the ones for this platform are compiled.
function(launcher_library name)
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  list(FILTER sources EXCLUDE REGEX "_(windows|macos)\\.cc$")
  add_library(launcher_${name} STATIC ${sources})
  target_include_directories(launcher_${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(launcher_${name} PUBLIC ${ARGN})
endfunction()

# launcher_tests(NAME DEPS...): one GoogleTest binary per library, made of every
# *_test.cc in the folder.
function(launcher_tests name)
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc")
  add_executable(${name}_tests ${sources})
  target_link_libraries(${name}_tests PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_tests
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    PROPERTIES LABELS ${name}
    DISCOVERY_TIMEOUT 60)
endfunction()
