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

# launcher_tests(NAME DEPS... [TIMEOUT SECONDS]): one GoogleTest binary per
# library, made of every *_test.cc in the folder. TIMEOUT replaces ctest's
# default limit for each of its tests.
function(launcher_tests name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "")
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc")
  add_executable(${name}_tests ${sources})
  target_link_libraries(${name}_tests PRIVATE ${arg_UNPARSED_ARGUMENTS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(properties LABELS ${name})
  if(arg_TIMEOUT)
    list(APPEND properties TIMEOUT ${arg_TIMEOUT})
  endif()
  gtest_discover_tests(${name}_tests
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    PROPERTIES ${properties}
    DISCOVERY_TIMEOUT 60)
endfunction()

# launcher_executable(NAME BUNDLE path [PAGE path]): the launcher program
# with the deployment bundle at `path` built in (and, for a window test, the
# page document at PAGE's path in the place of the one the program carries).
# Everything but the bundle's own small object is shared between such
# programs, so another bundle costs one compile of that object and one link.
# The object defines the bundle text that launcher_core otherwise takes from
# launcher_default_bundle, and the page that launcher_gui otherwise takes
# from launcher_default_page.
function(launcher_executable name)
  cmake_parse_arguments(arg "" "BUNDLE;PAGE" "" ${ARGN})
  if(NOT arg_BUNDLE)
    message(FATAL_ERROR "launcher_executable(${name}): BUNDLE is required")
  endif()
  add_library(${name}_bundle OBJECT)
  launcher_embed(${name}_bundle bundle_toml "${arg_BUNDLE}")
  if(arg_PAGE)
    launcher_embed(${name}_bundle user_index_html "${arg_PAGE}")
  endif()
  add_executable(${name})
  target_link_libraries(${name} PRIVATE launcher_main ${name}_bundle)
endfunction()
