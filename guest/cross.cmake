# Cross-building with Debian's cross compilers, the target's libraries
# (GoogleTest among them) from Debian's packages of that architecture
# (multiarch), for any target Debian has a cross g++ for:
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=guest/cross.cmake -DCROSS_TRIPLET=aarch64-linux-gnu [-DCROSS_CLANG=ON] ...
set(CROSS_TRIPLET "" CACHE STRING "the target's GNU triplet, such as aarch64-linux-gnu or riscv64-linux-gnu")
option(CROSS_CLANG "clang++ for the target instead of g++" OFF)
# CMake's test projects read this file again: the choices go with them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CROSS_TRIPLET CROSS_CLANG)
if(NOT CROSS_TRIPLET)
  message(FATAL_ERROR "guest/cross.cmake: name the target with -DCROSS_TRIPLET=TRIPLET")
endif()
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${CROSS_TRIPLET}")
set(CMAKE_LIBRARY_ARCHITECTURE ${CROSS_TRIPLET})
if(CROSS_CLANG)
  set(CMAKE_CXX_COMPILER clang++)
  set(CMAKE_CXX_COMPILER_TARGET ${CROSS_TRIPLET})
else()
  set(CMAKE_CXX_COMPILER ${CROSS_TRIPLET}-g++)
endif()
# The target's files only: its architecture's, where multiarch puts them.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
