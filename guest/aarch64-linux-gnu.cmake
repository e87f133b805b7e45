# Cross-building for arm64 with Debian's cross compilers, the target's
# libraries (GoogleTest among them) from Debian's arm64 packages (multiarch).
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=guest/aarch64-linux-gnu.cmake [-DCROSS_CLANG=ON] ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
option(CROSS_CLANG "clang++ for the target instead of g++" OFF)
if(CROSS_CLANG)
  set(CMAKE_CXX_COMPILER clang++)
  set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
else()
  set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
endif()
# The target's files only: arm64's, where multiarch puts them.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
