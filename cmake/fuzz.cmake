# The fuzzing build (-DLAUNCHER_FUZZ=ON, clang only, its own build folder):
# every library compiled with libFuzzer's coverage and with AddressSanitizer
# and UndefinedBehaviorSanitizer, any undefined behaviour fatal. Only the
# fuzz targets under tests/fuzz are meant to be built from it.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "LAUNCHER_FUZZ needs clang (e.g. -DCMAKE_CXX_COMPILER=clang++-14)")
endif()
set(LAUNCHER_TESTS OFF CACHE BOOL "" FORCE)
set(LAUNCHER_BENCH OFF CACHE BOOL "" FORCE)

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer -gline-tables-only)
add_link_options(-fsanitize=address,undefined)
# GCC 12's standard library hides <expected> from clang 14; a stand-in fills it.
include_directories(BEFORE "${CMAKE_SOURCE_DIR}/tests/fuzz/compat")

# toml++ compiled here from its headers, so the parser itself carries
# coverage and sanitizer checks; find_package then keeps this target.
add_library(launcher_tomlplusplus STATIC "${CMAKE_SOURCE_DIR}/tests/fuzz/toml_implementation.cc")
target_compile_definitions(launcher_tomlplusplus PUBLIC TOML_HEADER_ONLY=0)
add_library(tomlplusplus::tomlplusplus ALIAS launcher_tomlplusplus)
